// The agent protocol's error: both a record on the wire and an error value.
// MakeError and Errorf wrap it in a base::Error whose text is "<code>:
// <message>", and AsError finds it again through any wrapping, so agent
// errors pass unchanged through every layer. Kept apart from the messages so
// code that only raises or tests agent errors does without the JSON library.
//
// Thread-safety: values and pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/format.h"

namespace varlo::agentapi {

// Error codes.
inline constexpr std::string_view kCodeInvalidInput = "invalid_input";
inline constexpr std::string_view kCodeProtocolMismatch = "protocol_mismatch";
inline constexpr std::string_view kCodeUnknownMethod = "unknown_method";
inline constexpr std::string_view kCodeAgentAccessOff = "agent_access_off";
inline constexpr std::string_view kCodeAccessDenied = "access_denied";
inline constexpr std::string_view kCodeNotFound = "not_found";
inline constexpr std::string_view kCodeRateLimited = "rate_limited";
inline constexpr std::string_view kCodeInternal = "internal";
inline constexpr std::string_view kCodeAppNotRunning = "app_not_running";

// Keys: "code", "message", "retry_after_seconds" (absent when 0).
struct Error {
  std::string Code;
  std::string Message;
  int64_t RetryAfterSeconds = 0;

  // "<code>: <message>"
  std::string Text() const { return Code + ": " + Message; }
  bool operator==(const Error&) const = default;
};

// The agent error as an error value.
base::Error MakeError(agentapi::Error e);

// An agent error with the message filled in as base::Sprintf does;
// "retry_after_seconds" stays 0.
template <class... Args>
base::Error Errorf(std::string_view code, std::string_view format, const Args&... args) {
  return MakeError({std::string(code), base::Sprintf(format, args...), 0});
}

// The first agent error in the chain of `err`, or nullptr.
const Error* AsError(const base::Error& err);

// The tool's answer when no desktop program listens on the socket.
inline const base::Error ErrAppNotRunning =
    MakeError({std::string(kCodeAppNotRunning),
               "Varlo is not running. Ask the user to open Varlo, then try again.", 0});

}  // namespace varlo::agentapi
