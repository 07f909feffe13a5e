// The threads that serve connections. Every job starts at once: on a
// worker that is idle, else on a new one, so no connection ever waits for
// another's handler (which may wait up to the request time-out). A worker
// that stays idle for a while ends, so the pool follows the load. Reusing
// threads spares each connection a thread's creation and its stack's
// mapping, which cost more than serving a short request.
//
// Thread-safety: every method may be called from any thread but a worker
// (which must not Wait on its own pool).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace varlo::agentserver {

// Starts a thread running `fn`; throws as std::thread's constructor does
// (std::system_error when the system refuses a thread, std::bad_alloc when
// its state cannot be allocated).
using ThreadStarter = std::function<std::thread(std::function<void()> fn)>;

class Workers {
 public:
  // An empty `start` starts plain std::threads.
  explicit Workers(std::chrono::steady_clock::duration idle_exit = std::chrono::seconds(10),
                   ThreadStarter start = nullptr);
  // Waits for every job, then ends every worker.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // False, with nothing run, when a new worker was needed and its thread
  // could not start (out of memory or of threads): the caller turns the
  // job away instead of the program ending.
  [[nodiscard]] bool Run(std::function<void()> job);
  // Blocks until every job run so far has finished.
  void Wait();
  // The same, for at most `limit`; false when some are still running.
  bool WaitFor(std::chrono::steady_clock::duration limit);
  size_t Threads() const;

 private:
  void work(std::function<void()> job, std::list<std::thread>::iterator self);
  void reapLocked(std::list<std::thread>& out);

  const std::chrono::steady_clock::duration idle_exit_;
  const ThreadStarter start_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;  // idle workers not yet promised a queued job
  size_t jobs_ = 0;  // queued or running
  bool stopping_ = false;
  std::list<std::thread> threads_;
  std::list<std::thread> ended_;  // workers that returned, to be joined
};

}  // namespace varlo::agentserver
