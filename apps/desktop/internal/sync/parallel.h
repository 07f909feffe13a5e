// Running one pure step over every item of a batch on several cores.
//
// A WorkerPool keeps a fixed number of threads for the life of its owner.
// A batch handed to it is worked on by every idle worker and by the thread
// that waits for it, which takes the items no worker has taken yet: a
// worker that the system schedules late finds nothing left instead of
// holding the batch up, and a pool whose threads could not be started
// still finishes every batch on the waiting thread.
//
// Thread-safety: batches may be submitted and finished from several threads
// at once. `fn` is called from several threads at once, each item at most
// once; it must be safe for that.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace varlo::sync {

// The most threads that preparing messages uses: the cores, at most 8.
int DefaultPrepareWorkers();

class WorkerPool {
 public:
  struct Job;

  // `workers` threads in all, the waiting one included: workers - 1 are
  // started, on the first batch.
  explicit WorkerPool(int workers);
  // Stops the workers; each finishes the item in hand first.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Hands fn(0) ... fn(n-1) to the workers. `fn` and what it touches must
  // stay alive until Finish returns.
  std::shared_ptr<Job> Submit(const base::Context& ctx, size_t n, std::function<void(size_t)> fn);
  // Works on the batch's remaining items, waits for those in other hands,
  // and returns the context's error when it ended before every item ran.
  // An exception from fn is thrown again here. Call once per batch.
  base::Status Finish(const std::shared_ptr<Job>& job);
  // Submit and Finish.
  base::Status Run(const base::Context& ctx, size_t n, std::function<void(size_t)> fn) {
    return Finish(Submit(ctx, n, std::move(fn)));
  }

 private:
  void StartWorkers();
  void Loop();

  const int workers_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> jobs_;
  bool stop_ = false;
  bool started_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace varlo::sync
