/*
 * Builds the check that runs before every handler and turns stored access levels into ranks and
 * display labels.
 */
#include "internal/agentserver/gate.h"

namespace varlo::agentserver {

Gate NewGate(GateConfig config) {
  return [enabled = std::move(config.Enabled)](const base::Context&,
                                               std::string_view) -> base::Status {
    // Reads the switch on each call, so a change applies to the next request. A failed read
    // returns here with its own error.
    bool on = TRY(enabled());
    if (!on) {
      return agentapi::Errorf(agentapi::kCodeAgentAccessOff,
                              "Agent access is off. Ask the user to turn on \"Let AI agents use "
                              "Varlo\" in Varlo > Settings > AI.");
    }
    return base::Ok();
  };
}

int levelRank(std::string_view level) {
  if (level == kLevelRead) return 1;
  if (level == kLevelAct) return 2;
  return 0;
}

std::string_view levelLabel(std::string_view level) {
  switch (levelRank(level)) {
    case 1:
      return "Read only";
    case 2:
      return "Read and act";
    default:
      return "None";
  }
}

}  // namespace varlo::agentserver
