// The recording shell of the runner fixture (runnertest.h).
#include <nlohmann/json.hpp>

#include "internal/service/runner/runnertest.h"

namespace varlo::service::testing {

void FakeShell::Emit(std::string_view event, const nlohmann::ordered_json& data) {
  std::lock_guard l(mu);
  events.push_back(std::string(event) + " " + data.dump());
}

}  // namespace varlo::service::testing
