// What the services need of the desktop shell, so they can be built and
// tested before the shell exists: the events to the page.
//
// Thread-safety: Emit may be called from any thread and never waits on the
// page.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

namespace varlo::service {

class ShellContext {
 public:
  virtual ~ShellContext() = default;
  // Sends the named event with one JSON argument to the page.
  virtual void Emit(std::string_view event, const nlohmann::ordered_json& data) = 0;
};

// The shell's event facility, or none before the window exists (services
// then send nothing).
using ShellFn = std::function<std::shared_ptr<ShellContext>()>;

}  // namespace varlo::service
