// A set of background tasks that can be waited for at shutdown.
//
// Spawn() starts a task on a thread of its own; Wait() blocks until every
// task started so far has finished. The destructor waits too, so nothing the
// tasks point to is destroyed under them.
//
// Thread-safety: Spawn and Wait may be called from any thread; a task may
// Spawn further tasks but must not Wait on its own set.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace varlo::base {

class TaskSet {
 public:
  TaskSet() = default;
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  void Spawn(std::function<void()> fn);
  void Wait();
  // Wait, giving up after `d`; true when every task finished.
  bool WaitFor(std::chrono::steady_clock::duration d);
  size_t Running() const;

 private:
  struct Task {
    std::thread thread;
    bool finished = false;
  };
  void ReapLocked(std::list<std::thread>& out);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::list<Task> tasks_;
  size_t running_ = 0;
};

}  // namespace varlo::base
