// One thread that runs callbacks at given times: undo windows, coalescing,
// back-off and context deadlines all use it.
//
// Callbacks run on the service's own thread, one at a time, so they must be
// short and must not block; anything longer should start a task. Cancel()
// tells whether the callback was stopped before it ran. The destructor drops
// pending callbacks and joins the thread.
//
// Thread-safety: every method may be called from any thread, including from
// inside a callback.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace varlo::base {

// Runs a callback once after a delay; the function it returns cancels the
// callback and tells whether it stopped it before it ran. Code that arms
// timers takes one, so tests can fire them by hand.
using AfterFunc = std::function<std::function<bool()>(std::chrono::steady_clock::duration,
                                                      std::function<void()>)>;

class TimerService {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = uint64_t;

  TimerService();
  ~TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  Id At(Clock::time_point when, std::function<void()> fn);
  Id After(Clock::duration delay, std::function<void()> fn) {
    return At(Clock::now() + delay, std::move(fn));
  }

  // True when the callback had not started and now never will.
  bool Cancel(Id id);

  // This service as an AfterFunc; the service must outlive it.
  AfterFunc AsAfterFunc() {
    return [this](Clock::duration delay, std::function<void()> fn) {
      Id id = After(delay, std::move(fn));
      return std::function<bool()>([this, id] { return Cancel(id); });
    };
  }

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  Id next_id_ = 1;
  std::multimap<Clock::time_point, std::pair<Id, std::function<void()>>> queue_;
  std::map<Id, Clock::time_point> index_;
  std::thread thread_;
};

}  // namespace varlo::base
