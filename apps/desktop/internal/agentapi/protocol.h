// The agent protocol: what travels over the agent socket between the desktop
// program and varlo-cli (or any agent's script).
//
// One connection carries one exchange: the client writes one Request line,
// the server answers with one Response line and closes. Lines are compact
// JSON objects with their keys in the order below, ended by a line feed
// (line.h reads and writes them).
//
// The agent Error and its codes live in errors.h.
//
// Thread-safety: values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/agentapi/errors.h"
#include "internal/base/error.h"

namespace varlo::agentapi {

// The protocol number the tool sends and the server accepts.
inline constexpr int64_t ProtocolVersion = 1;
// The longest line content, in bytes, a reader accepts (48 MiB).
inline constexpr size_t MaxMessageBytes = 48 * 1024 * 1024;
// The longest socket path, in bytes; the platform's address holds a little
// more, but both programs keep to the same limit.
inline constexpr size_t maxSocketPathLength = 103;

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

// The socket's path in `data_dir`: the directory and "agent.sock" joined and
// cleaned. Fails with "agent socket path is %d bytes, over the %d-byte
// limit" when the result is longer than maxSocketPathLength. Touches
// nothing on disk.
base::Result<std::string> SocketPath(std::string_view data_dir);

}  // namespace varlo::agentapi
