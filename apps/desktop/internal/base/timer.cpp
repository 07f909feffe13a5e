#include "internal/base/timer.h"

namespace varlo::base {

TimerService::TimerService() : thread_([this] { Run(); }) {}

TimerService::~TimerService() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

TimerService::Id TimerService::At(Clock::time_point when, std::function<void()> fn) {
  Id id;
  bool earliest;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
    auto it = queue_.emplace(when, std::make_pair(id, std::move(fn)));
    index_.emplace(id, when);
    earliest = it == queue_.begin();
  }
  // The timer thread sleeps until the earliest entry; a later one cannot
  // change that, so only a new earliest entry wakes it (every request's
  // deadline lands here, nearly always behind an earlier one).
  if (earliest) cv_.notify_all();
  return id;
}

bool TimerService::Cancel(Id id) {
  std::lock_guard lock(mu_);
  auto it = index_.find(id);
  if (it == index_.end()) return false;
  auto [lo, hi] = queue_.equal_range(it->second);
  for (auto q = lo; q != hi; ++q) {
    if (q->second.first == id) {
      queue_.erase(q);
      break;
    }
  }
  index_.erase(it);
  return true;
}

void TimerService::Run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (queue_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = queue_.begin();
    if (first->first > Clock::now()) {
      // Copy the time: a Cancel() during the wait erases the entry.
      const Clock::time_point when = first->first;
      cv_.wait_until(lock, when);
      continue;
    }
    auto fn = std::move(first->second.second);
    index_.erase(first->second.first);
    queue_.erase(first);
    lock.unlock();
    fn();
    lock.lock();
  }
}

}  // namespace varlo::base
