// The client end of the agent socket, which only varlo-cli uses: one
// request, one answer, one connection.
//
// Thread-safety: Call may run on any thread; the context may be cancelled
// from another thread (an interrupt), which ends a blocked write or read at
// once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/agentapi/protocol.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace varlo::agentapi {

struct CallResult {
  // The method's result as the desktop program sent it (nullopt when the
  // answer had no "result").
  std::optional<Json> Result;
  std::string AppVersion;
};

// Sends `req` (its protocol set to ProtocolVersion) to the socket at `path`
// and reads the answer, within the context's deadline.
//
// Errors: ErrAppNotRunning when nothing accepts the connection; the agent
// error "invalid_input" when the encoded request is MaxMessageBytes or
// longer (nothing is sent) or the answer line is longer than that; the
// answer's own agent error; the context's error when it ended while
// waiting; otherwise "send request to Varlo: ...", "read response from
// Varlo: ..." or "decode response from Varlo: ...".
base::Result<CallResult> Call(const base::Context& ctx, std::string_view path, Request req);

}  // namespace varlo::agentapi
