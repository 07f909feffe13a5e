// What stands between the socket server and the method handlers: the
// agent-access gate, the handler and method-table types, and the access
// levels. The server needs nothing else; the Backend through which handlers
// reach the rest of the program is in backend_api.h.
//
// Thread-safety: the functions here keep no state.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/agentapi/protocol.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace varlo::agentserver {

// What a handler receives besides its context.
struct Call {
  std::string Agent;                     // the request's agent name, possibly empty
  std::optional<agentapi::Json> Params;  // the request's parameters, as sent
};

// A method's handler. Its result becomes the answer's "result"; an agent
// error is answered unchanged, any other error as "internal".
using Handler =
    std::function<base::Result<agentapi::Json>(const base::Context& ctx, const Call& call)>;
// The method table: method name to handler.
using Handlers = std::map<std::string, Handler, std::less<>>;
// Called before every handler, whatever the method.
using Gate = std::function<base::Status(const base::Context& ctx, std::string_view method)>;

struct GateConfig {
  // The user's agent-access switch.
  std::function<base::Result<bool>()> Enabled;
};

// A gate that refuses every request with "agent_access_off" while the
// switch is off; a switch that cannot be read fails the request with that
// error (answered as "internal").
Gate NewGate(GateConfig config);

// Access levels, ranked.
inline constexpr std::string_view kLevelNone = "none";
inline constexpr std::string_view kLevelRead = "read";
inline constexpr std::string_view kLevelAct = "act";

// The rank of a stored level text: 1 for "read", 2 for "act", 0 for
// anything else (an absent or unknown level counts as none).
int levelRank(std::string_view level);
// "None", "Read only" or "Read and act", by rank.
std::string_view levelLabel(std::string_view level);

}  // namespace varlo::agentserver
