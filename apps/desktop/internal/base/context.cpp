/*
 * Keeps the tree of cancellable contexts behind the Context handles. A cancel function, the
 * deadline timer and the parent's end all go through Finish, and the first to get there fixes the
 * error and cause. A child hangs on its parent by an ordinary callback in the parent's list, so
 * ending a parent finishes its children one after another on the same thread. A live child holds
 * its parent strongly, while the parent reaches the child through a weak pointer, which avoids an
 * ownership cycle between them.
 */
#include "internal/base/context.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "internal/base/timer.h"

namespace varlo::base {

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  // Atomic so that Done() can poll it without mu. err and cause are set before it and don't change
  // afterwards.
  std::atomic<bool> done{false};
  std::optional<Error> err;
  std::optional<Error> cause;
  std::optional<Context::Clock::time_point> deadline;
  std::shared_ptr<ContextState> parent;
  uint64_t parent_callback = 0;
  // Ids start at 1, so 0 can mean that nothing is registered.
  uint64_t next_id = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
  TimerService::Id timer = 0;
};

namespace {

// The deadline timer is a runtime facility, like a clock: one per process.
TimerService& DeadlineTimers() {
  static TimerService timers;
  return timers;
}

uint64_t AddCallback(const std::shared_ptr<ContextState>& s, std::function<void()> fn, bool* ran_now) {
  std::unique_lock lock(s->mu);
  if (s->done) {
    // fn must run unlocked: it may use this same context, and mu is not recursive.
    lock.unlock();
    *ran_now = true;
    fn();
    return 0;
  }
  *ran_now = false;
  uint64_t id = s->next_id++;
  s->callbacks.emplace_back(id, std::move(fn));
  return id;
}

bool RemoveCallback(const std::shared_ptr<ContextState>& s, uint64_t id) {
  std::lock_guard lock(s->mu);
  for (auto it = s->callbacks.begin(); it != s->callbacks.end(); ++it) {
    if (it->first == id) {
      s->callbacks.erase(it);
      return true;
    }
  }
  return false;
}

void Finish(const std::shared_ptr<ContextState>& s, const Error& err, const Error& cause) {
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
  std::shared_ptr<ContextState> parent;
  uint64_t parent_callback;
  TimerService::Id timer;
  {
    std::lock_guard lock(s->mu);
    if (s->done) return;
    s->err = err;
    s->cause = cause;
    s->done = true;
    // Taking the list out under the lock means a callback is either removed by RemoveCallback or
    // run below, not both.
    callbacks.swap(s->callbacks);
    parent = std::move(s->parent);
    parent_callback = s->parent_callback;
    timer = s->timer;
  }
  s->cv.notify_all();
  if (timer) DeadlineTimers().Cancel(timer);
  // Takes the entry out of a parent that lives on, so finished children don't pile up in its list.
  // If the parent itself is finishing, its list is already empty and nothing is found. This
  // context's lock is released by now, so the two locks are not held together.
  if (parent && parent_callback) RemoveCallback(parent, parent_callback);
  for (auto& [id, fn] : callbacks) fn();
}

}  // namespace

Context Context::Background() { return Context(std::make_shared<ContextState>()); }

std::shared_ptr<ContextState> Context::NewChild(const Context& parent) {
  auto child = std::make_shared<ContextState>();
  child->deadline = parent.Deadline();
  std::weak_ptr<ContextState> weak = child;
  std::weak_ptr<ContextState> weak_parent = parent.state_;
  bool ran_now = false;
  uint64_t id = AddCallback(
      parent.state_,
      [weak, weak_parent] {
        auto c = weak.lock();
        auto p = weak_parent.lock();
        if (!c || !p) return;
        // Read without the parent's lock: this callback runs once the parent is done, when both
        // values are set and fixed.
        Error err = *p->err;
        Error cause = *p->cause;
        Finish(c, err, cause);
      },
      &ran_now);
  // When the parent was already done, the callback above has finished the
  // child.
  if (!ran_now) {
    std::lock_guard lock(child->mu);
    child->parent = parent.state_;
    child->parent_callback = id;
  }
  return child;
}

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  auto s = NewChild(parent);
  std::weak_ptr<ContextState> weak = s;
  return {Context(s), [weak] {
            if (auto c = weak.lock()) Finish(c, ErrCanceled, ErrCanceled);
          }};
}

std::pair<Context, CancelCauseFunc> Context::WithCancelCause(const Context& parent) {
  auto s = NewChild(parent);
  std::weak_ptr<ContextState> weak = s;
  return {Context(s), [weak](const Error& cause) {
            if (auto c = weak.lock()) Finish(c, ErrCanceled, cause);
          }};
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, Clock::time_point when) {
  auto [ctx, cancel] = WithCancel(parent);
  auto s = ctx.state_;
  // The parent's deadline is no later and its end also ends this context, so no timer of its own
  // is needed.
  if (s->deadline && *s->deadline <= when) return {ctx, cancel};
  {
    std::lock_guard lock(s->mu);
    s->deadline = when;
  }
  if (when <= Clock::now()) {
    Finish(s, ErrDeadlineExceeded, ErrDeadlineExceeded);
    return {ctx, cancel};
  }
  std::weak_ptr<ContextState> weak = s;
  TimerService::Id id = DeadlineTimers().At(when, [weak] {
    if (auto c = weak.lock()) Finish(c, ErrDeadlineExceeded, ErrDeadlineExceeded);
  });
  bool finished;
  {
    // The timer can fire before its id is stored, and Finish then has no id to cancel. Looking at
    // done under the lock decides who cleans up: Finish if the id was stored in time, otherwise
    // the Cancel below.
    std::lock_guard lock(s->mu);
    finished = s->done;
    if (!finished) s->timer = id;
  }
  if (finished) DeadlineTimers().Cancel(id);
  return {ctx, cancel};
}

bool Context::Done() const { return state_->done.load(std::memory_order_acquire); }

std::optional<Error> Context::Err() const {
  if (!Done()) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Error> Context::Cause() const {
  if (!Done()) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->cause;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

bool Context::WaitFor(Clock::duration d) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, d, [&] { return state_->done.load(); });
}

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done.load(); });
}

Context::AfterFuncHandle Context::AfterFunc(std::function<void()> fn) const {
  AfterFuncHandle h;
  bool ran_now = false;
  uint64_t id = AddCallback(state_, std::move(fn), &ran_now);
  if (!ran_now) {
    h.state_ = state_;
    h.id_ = id;
  }
  return h;
}

bool Context::AfterFuncHandle::Stop() {
  auto s = state_.lock();
  // A default handle, one whose callback ran at once and one already stopped all end here with
  // false.
  if (!s || id_ == 0) return false;
  bool removed = RemoveCallback(s, id_);
  id_ = 0;
  return removed;
}

}  // namespace varlo::base
