// Printf-style formatting with the verbs our messages and logs are written in.
//
// Sprintf("imap: fetch %s: %w", name, err) understands:
//   %s  text (strings, errors' texts, numbers, bools, durations)
//   %q  a double-quoted string with escapes exactly as Go's strconv.Quote
//   %v  a value in its default form (bool as true/false, duration compact)
//   %d  integers, %x/%X hexadecimal, %f/%g floating point, %c a code point
//   %t  true or false
//   %w  an error's text; Errorf keeps it as a cause (see error.h)
//   %%  a percent sign
// with the flags '-', '+', '0', ' ' and '#', a width and a precision. A verb
// without an operand prints "%!v(MISSING)"; surplus operands are appended as
// "%!(EXTRA ...)", as Go does, so a bad format never crashes.
//
// Durations (std::chrono durations) print in Go's compact form: "850ms",
// "1.204s", "2m3.5s", "0s".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/base/error.h"

namespace varlo::base {

// Go's strconv.Quote.
std::string Quote(std::string_view s);

// Go's time.Duration.String().
std::string FormatDuration(std::chrono::nanoseconds d);

// A duration rounded to the millisecond, in the compact form above; the form
// every duration in a log line uses.
std::string FormatDurationMs(std::chrono::nanoseconds d);

namespace format_internal {

struct Arg {
  enum class Kind { kString, kInt, kUint, kDouble, kBool, kError, kDuration, kChar };
  Kind kind;
  std::string_view str;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  bool b = false;
  const Error* err = nullptr;
};

inline Arg MakeArg(std::string_view s) { return Arg{Arg::Kind::kString, s}; }
inline Arg MakeArg(const std::string& s) { return Arg{Arg::Kind::kString, s}; }
inline Arg MakeArg(const char* s) { return Arg{Arg::Kind::kString, s ? s : "<nil>"}; }
inline Arg MakeArg(bool b) {
  Arg a{Arg::Kind::kBool, {}};
  a.b = b;
  return a;
}
inline Arg MakeArg(char c) {
  Arg a{Arg::Kind::kChar, {}};
  a.i = static_cast<unsigned char>(c);
  return a;
}
inline Arg MakeArg(const Error& e) {
  Arg a{Arg::Kind::kError, {}};
  a.err = &e;
  return a;
}
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
Arg MakeArg(T v) {
  Arg a{std::is_signed_v<T> ? Arg::Kind::kInt : Arg::Kind::kUint, {}};
  if constexpr (std::is_signed_v<T>) {
    a.i = v;
  } else {
    a.u = v;
  }
  return a;
}
template <class T>
  requires std::is_enum_v<T>
Arg MakeArg(T v) {
  return MakeArg(static_cast<std::underlying_type_t<T>>(v));
}
template <class T>
  requires std::is_floating_point_v<T>
Arg MakeArg(T v) {
  Arg a{Arg::Kind::kDouble, {}};
  a.d = v;
  return a;
}
template <class Rep, class Period>
Arg MakeArg(std::chrono::duration<Rep, Period> d) {
  Arg a{Arg::Kind::kDuration, {}};
  a.i = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return a;
}

std::string Format(std::string_view fmt, const Arg* args, size_t n, std::vector<Error>* wrapped);

}  // namespace format_internal

template <class... Args>
std::string Sprintf(std::string_view fmt, const Args&... args) {
  const format_internal::Arg list[] = {format_internal::MakeArg(args)..., {}};
  return format_internal::Format(fmt, list, sizeof...(Args), nullptr);
}

// An Error with the formatted text; every %w operand becomes a cause, so Is()
// and As() see through it.
template <class... Args>
Error Errorf(std::string_view fmt, const Args&... args) {
  const format_internal::Arg list[] = {format_internal::MakeArg(args)..., {}};
  std::vector<Error> wrapped;
  std::string text = format_internal::Format(fmt, list, sizeof...(Args), &wrapped);
  return Error::Wrap(std::move(text), std::move(wrapped));
}

}  // namespace varlo::base
