// Errors as values.
//
// An Error is an immutable, cheaply copied value holding its text, the errors
// it wraps (its causes) and, optionally, a typed payload. Sentinels are Errors
// made once (usually `inline const Error kX = Error::New("...")`) and are
// recognised by identity with Is(), through any depth of wrapping and through
// joins of several errors. Typed errors carry a value of some record type that
// As<T>() finds anywhere in the chain.
//
// Result<T> is std::expected<T, Error> with an implicit conversion from Error,
// so functions simply `return err;` or `return value;`. TRY(expr) returns the
// error of a failed Result from the enclosing function and otherwise yields
// its value.
//
// Thread-safety: Error and Result are values; sharing them between threads is
// safe.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

namespace varlo::base {

class Error {
 public:
  // A new error with no causes. Every call makes a distinct identity.
  static Error New(std::string text);

  // An error whose text is `text` and whose causes are `causes`, in order
  // (what Errorf builds for its %w operands).
  static Error Wrap(std::string text, std::vector<Error> causes);

  // A typed error: `payload` is findable with As<T>() through wraps.
  template <class T>
  static Error Typed(std::string text, T payload) {
    return Error(std::make_shared<Rep>(
        Rep{std::move(text), {}, std::make_shared<const T>(std::move(payload)), typeid(T)}));
  }

  const std::string& text() const { return rep_->text; }
  const std::vector<Error>& causes() const { return rep_->causes; }

  // Identity comparison (not text comparison).
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

  // The payload when this very error (not its causes) holds a T.
  template <class T>
  const T* Payload() const {
    if (!rep_->payload || rep_->payload_type != typeid(T)) return nullptr;
    return static_cast<const T*>(rep_->payload.get());
  }

 private:
  struct Rep {
    std::string text;
    std::vector<Error> causes;
    std::shared_ptr<const void> payload;
    std::type_index payload_type = typeid(void);
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// True when `err` or anything it wraps is `target` itself.
bool Is(const Error& err, const Error& target);

// The first T payload found in a depth-first walk of `err` and its causes.
template <class T>
const T* As(const Error& err) {
  if (const T* p = err.Payload<T>()) return p;
  for (const Error& cause : err.causes()) {
    if (const T* p = As<T>(cause)) return p;
  }
  return nullptr;
}

// Joins several errors into one whose text is their texts separated by
// newlines and whose causes are all of them. `errs` must not be empty.
Error Join(std::vector<Error> errs);

template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Error& e) : Base(std::unexpect, e) {}  // NOLINT(google-explicit-constructor)
  Result(Error&& e) : Base(std::unexpect, std::move(e)) {}  // NOLINT
};

template <>
class [[nodiscard]] Result<void> : public std::expected<void, Error> {
  using Base = std::expected<void, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Error& e) : Base(std::unexpect, e) {}  // NOLINT
  Result(Error&& e) : Base(std::unexpect, std::move(e)) {}  // NOLINT
};

using Status = Result<void>;

inline Status Ok() { return {}; }

}  // namespace varlo::base

// Evaluates a Result; on error returns that error from the enclosing function
// (whose return type must accept an Error), otherwise yields the value.
#define TRY(expr)                                                        \
  ({                                                                     \
    auto&& varlo_try_result_ = (expr);                                   \
    if (!varlo_try_result_) return std::move(varlo_try_result_).error(); \
    std::move(varlo_try_result_).value();                                \
  })
