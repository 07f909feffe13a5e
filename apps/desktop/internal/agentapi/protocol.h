// The agent protocol: what travels over the agent socket between the desktop
// program and varlo-cli (or any agent's script).
//
// One connection carries one exchange: the client writes one Request line,
// the server answers with one Response line and closes. Lines are compact
// JSON objects with their keys in the order below, ended by a line feed
// (line.h reads and writes them).
//
// An agent Error is both a record on the wire and an error value: MakeError
// and Errorf wrap it in a base::Error whose text is "<code>: <message>", and
// AsError finds it again through any wrapping, so agent errors pass
// unchanged through every layer.
//
// Thread-safety: values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/base/format.h"

namespace varlo::agentapi {

// The protocol number the tool sends and the server accepts.
inline constexpr int64_t ProtocolVersion = 1;
// The longest line content, in bytes, a reader accepts (48 MiB).
inline constexpr size_t MaxMessageBytes = 48 * 1024 * 1024;
// The longest socket path, in bytes; the platform's address holds a little
// more, but both programs keep to the same limit.
inline constexpr size_t maxSocketPathLength = 103;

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

using Json = nlohmann::ordered_json;

// Keys: "protocol", "method", "params" (absent when unset), "agent" and
// "client_version" (absent when empty). Decoding ignores unknown keys; a
// missing or null "protocol" reads as 0.
struct Request {
  int64_t Protocol = 0;
  std::string Method;
  std::optional<Json> Params;  // the method decodes it
  std::string Agent;
  std::string ClientVersion;
};

// Keys: "code", "message", "retry_after_seconds" (absent when 0).
struct Error {
  std::string Code;
  std::string Message;
  int64_t RetryAfterSeconds = 0;

  // "<code>: <message>"
  std::string Text() const { return Code + ": " + Message; }
  bool operator==(const Error&) const = default;
};

// Keys: "protocol", "app_version" (absent when empty), "result" (present
// only on success; a method that returns nothing gives null) and "error"
// (present only on failure).
struct Response {
  int64_t Protocol = ProtocolVersion;
  std::string AppVersion;
  std::optional<Json> Result;
  std::optional<agentapi::Error> Error;
};

void to_json(Json& j, const Request& r);
void to_json(Json& j, const Response& r);
void to_json(Json& j, const Error& e);

// Strict readers: a key of the wrong type fails (as "The request is not
// valid JSON." on the server); unknown keys are ignored.
base::Result<Request> DecodeRequest(std::string_view line);
base::Result<Response> DecodeResponse(std::string_view line);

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

// The socket's path in `data_dir`: the directory and "agent.sock" joined and
// cleaned. Fails with "agent socket path is %d bytes, over the %d-byte
// limit" when the result is longer than maxSocketPathLength. Touches
// nothing on disk.
base::Result<std::string> SocketPath(std::string_view data_dir);

}  // namespace varlo::agentapi
