/*
 * Hands jobs to a pool of threads that grows on demand and shrinks when idle. Run queues a job
 * only when an idle worker can be reserved for it, and otherwise starts a thread with the job as
 * its first. One mutex guards the counters, the queue and both thread lists. A leaving worker
 * moves its own thread object to the ended list, and a later Run or the destructor joins it.
 */
#include "internal/agentserver/workers.h"

#include <new>
#include <system_error>

namespace varlo::agentserver {

Workers::Workers(std::chrono::steady_clock::duration idle_exit, ThreadStarter start)
    : idle_exit_(idle_exit),
      start_(start ? std::move(start) : ThreadStarter([](std::function<void()> fn) {
        return std::thread(std::move(fn));
      })) {}

Workers::~Workers() {
  Wait();
  std::list<std::thread> ended;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    work_cv_.notify_all();
    // Every worker is idle now and leaves at once, moving itself to ended_.
    done_cv_.wait(lock, [&] { return threads_.empty(); });
    ended.splice(ended.end(), ended_);
  }
  for (auto& t : ended) t.join();
}

void Workers::reapLocked(std::list<std::thread>& out) { out.splice(out.end(), ended_); }

bool Workers::Run(std::function<void()> job) {
  std::list<std::thread> ended;
  bool started = true;
  {
    std::lock_guard lock(mu_);
    reapLocked(ended);
    ++jobs_;
    if (idle_ > 0) {
      try {
        queue_.push_back(std::move(job));
        // The worker is reserved here, not when it wakes, so a second Run before then cannot count
        // it again.
        --idle_;
        work_cv_.notify_one();
      } catch (const std::bad_alloc&) {
        started = false;
      }
    } else {
      // Out of threads or of memory, the job is turned away: the program
      // goes on serving the others.
      std::list<std::thread>::iterator self = threads_.end();
      try {
        // The list node comes first because the worker needs its iterator to move itself out
        // later; mu_, held here, keeps it from doing so before the thread is assigned.
        self = threads_.emplace(threads_.end());
        *self =
            start_([this, job = std::move(job), self]() mutable { work(std::move(job), self); });
      } catch (const std::system_error&) {
        started = false;
      } catch (const std::bad_alloc&) {
        started = false;
      }
      if (!started && self != threads_.end()) threads_.erase(self);
    }
    if (!started && --jobs_ == 0) done_cv_.notify_all();
  }
  for (auto& t : ended) t.join();
  return started;
}

void Workers::work(std::function<void()> job, std::list<std::thread>::iterator self) {
  for (;;) {
    job();
    // Destroys the job's captures before it counts as finished, so Wait does not return while they
    // live.
    job = nullptr;
    std::unique_lock lock(mu_);
    if (--jobs_ == 0) done_cv_.notify_all();
    ++idle_;
    bool got = work_cv_.wait_for(lock, idle_exit_, [&] { return !queue_.empty() || stopping_; });
    if (got && !queue_.empty()) {
      // idle_ stays as it is: Run already took one off for this job, which balances the increment
      // above even if another worker was woken for it.
      job = std::move(queue_.front());
      queue_.pop_front();
      continue;
    }
    --idle_;
    // Leaving: hand the thread object over to be joined.
    ended_.splice(ended_.end(), threads_, self);
    done_cv_.notify_all();
    return;
  }
}

void Workers::Wait() {
  std::unique_lock lock(mu_);
  done_cv_.wait(lock, [&] { return jobs_ == 0; });
}

bool Workers::WaitFor(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(mu_);
  return done_cv_.wait_for(lock, limit, [&] { return jobs_ == 0; });
}

size_t Workers::Threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

}  // namespace varlo::agentserver
