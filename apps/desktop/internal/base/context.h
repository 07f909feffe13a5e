// Cancellation and deadlines for every blocking operation.
//
// A Context is a cheap, copyable handle. Contexts form a tree: cancelling one
// cancels everything derived from it. A context ends either because it was
// cancelled (Err() is ErrCanceled) or because its deadline passed (Err() is
// ErrDeadlineExceeded); Cause() additionally carries the reason a canceller
// gave (WithCancelCause), or Err() when none was given.
//
// Blocking code either polls Done(), waits with WaitFor(), or registers an
// AfterFunc callback that interrupts it (writes to a wake fd, interrupts a
// SQLite statement, ...). Callbacks run on the thread that ends the context,
// after the context is marked done, and must be short and non-blocking.
//
// Thread-safety: all methods may be called concurrently from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/base/error.h"

namespace varlo::base {

inline const Error ErrCanceled = Error::New("context canceled");
inline const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

class Context;
using CancelFunc = std::function<void()>;
using CancelCauseFunc = std::function<void(const Error& cause)>;

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never done.
  static Context Background();

  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  static std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point when);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration d) {
    return WithDeadline(parent, Clock::now() + d);
  }

  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done.
  std::optional<Error> Err() const;
  // The reason given to the canceller, else Err().
  std::optional<Error> Cause() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until done or until `d` has passed; true when done.
  bool WaitFor(Clock::duration d) const;
  void Wait() const;

  // Runs `fn` once the context is done (at once, on this thread, when it
  // already is). Stop() tells whether it prevented the call.
  class AfterFuncHandle {
   public:
    AfterFuncHandle() = default;
    bool Stop();

   private:
    friend class Context;
    std::weak_ptr<struct ContextState> state_;
    uint64_t id_ = 0;
  };
  AfterFuncHandle AfterFunc(std::function<void()> fn) const;

  // Status form of Err(): OK while live.
  Status Check() const {
    if (auto e = Err()) return *e;
    return {};
  }

 private:
  explicit Context(std::shared_ptr<struct ContextState> s) : state_(std::move(s)) {}
  static std::shared_ptr<ContextState> NewChild(const Context& parent);
  std::shared_ptr<ContextState> state_;
};

}  // namespace varlo::base
