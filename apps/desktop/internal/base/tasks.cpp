/*
 * Runs each task on its own thread and keeps the handle in a list until a later spawn or wait
 * joins it. A finishing task sets its flag and lowers the count under mu_, then wakes the waiters.
 */
#include "internal/base/tasks.h"

namespace varlo::base {

TaskSet::~TaskSet() { Wait(); }

void TaskSet::ReapLocked(std::list<std::thread>& out) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->finished) {
      out.push_back(std::move(it->thread));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskSet::Spawn(std::function<void()> fn) {
  std::list<std::thread> done;
  {
    std::lock_guard lock(mu_);
    ReapLocked(done);
    tasks_.emplace_back();
    // List nodes keep their address while others come and go, and holding mu_ until the handle is
    // stored stops an early finisher from being reaped without it.
    Task* task = &tasks_.back();
    ++running_;
    task->thread = std::thread([this, task, fn = std::move(fn)] {
      fn();
      std::lock_guard inner(mu_);
      task->finished = true;
      --running_;
      cv_.notify_all();
    });
  }
  for (auto& t : done) t.join();
}

void TaskSet::Wait() {
  std::list<std::thread> done;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_ == 0; });
    ReapLocked(done);
  }
  for (auto& t : done) t.join();
}

bool TaskSet::WaitFor(std::chrono::steady_clock::duration d) {
  std::list<std::thread> done;
  bool all;
  {
    std::unique_lock lock(mu_);
    all = cv_.wait_for(lock, d, [&] { return running_ == 0; });
    // After a time-out, unfinished tasks stay listed for a later wait.
    ReapLocked(done);
  }
  for (auto& t : done) t.join();
  return all;
}

size_t TaskSet::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace varlo::base
