/*
 * Starts each call on a detached thread and counts it in a State that the thread co-owns, so the
 * count outlives the pool. Start takes a slot under the lock, the thread gives it back, and Drain
 * waits for zero.
 */
#include "internal/shell/calls.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace varlo::shell {

struct CallPool::State {
  std::mutex mu;
  std::condition_variable idle;
  std::size_t in_flight = 0;
  bool closed = false;
};

CallPool::CallPool(std::size_t max_in_flight)
    : state_(std::make_shared<State>()), max_in_flight_(max_in_flight) {}

CallPool::~CallPool() {
  std::lock_guard lock(state_->mu);
  state_->closed = true;
}

base::Status CallPool::Start(std::function<void()> work) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return base::Error::New("the program is shutting down");
    if (state_->in_flight >= max_in_flight_) {
      return base::Error::New("too many calls in progress");
    }
    // Counted before the thread exists, so two callers cannot both take the last slot.
    ++state_->in_flight;
  }
  try {
    std::thread([state = state_, work = std::move(work)] {
      // `work` must not throw: an exception leaving a thread ends the program.
      work();
      std::lock_guard lock(state->mu);
      --state->in_flight;
      state->idle.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    // No thread will give the slot back, so it is returned here.
    std::lock_guard lock(state_->mu);
    --state_->in_flight;
    state_->idle.notify_all();
    return base::Error::New(std::string("start call thread: ") + e.what());
  }
  return base::Ok();
}

bool CallPool::Drain(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mu);
  state_->closed = true;
  return state_->idle.wait_for(lock, limit, [&] { return state_->in_flight == 0; });
}

std::size_t CallPool::InFlight() const {
  std::lock_guard lock(state_->mu);
  return state_->in_flight;
}

}  // namespace varlo::shell
