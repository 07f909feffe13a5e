// Runs the page's calls off the GTK thread, each on a thread of its own, so
// a call that blocks for minutes (a browser sign-in, a PDF export, a server
// search) never holds back a fast one. The number of calls in flight is
// bounded: a page, or anything driving it, cannot make the program take
// unbounded threads.
//
// Thread-safety: every method may be called from any thread. The threads
// are detached and share the pool's state, so destroying the pool while
// calls still run is safe (Drain first to wait for them).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "internal/base/error.h"

namespace varlo::shell {

class CallPool {
 public:
  // Calls the window lets run at once.
  static constexpr std::size_t kDefaultMaxInFlight = 128;

  explicit CallPool(std::size_t max_in_flight = kDefaultMaxInFlight);
  ~CallPool();
  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;

  // Runs `work` on a new thread and returns at once. Errors, with nothing
  // started: "too many calls in progress" over the bound, "the program is
  // shutting down" after Drain, "start call thread: %s" when the system
  // refuses a thread.
  base::Status Start(std::function<void()> work);

  // Refuses every later Start, then waits at most `limit` for the calls
  // under way to return. True when none is left.
  bool Drain(std::chrono::milliseconds limit);

  std::size_t InFlight() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::size_t max_in_flight_;
};

}  // namespace varlo::shell
