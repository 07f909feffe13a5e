// Agents: the user's side of agent access, bound to the AI settings page.
// The switch that lets agents in at all, each account's access level, the
// activity log and its clearing, the agent sends of the last day, and the
// installers of the agent skill and of the varlo-cli link. The agent server
// uses it too: its gate asks AgentAccessEnabled before every request, and
// its access checks read AgentAccessLevels.
//
// The switch and the levels are cached once read: the gate then costs no
// database read. The first enabling ever raises every existing account to
// "act" (recorded in "agent_access_initialized"); later enablings change no
// level. Turning the switch off runs the disable hook, which closes every
// open agent connection.
//
// Thread-safety: every method may be called from several threads at once.
// One mutex guards the cached switch, the cached levels and the two
// installers; it is held across the store reads and writes of the switch
// and the levels and across making the installers, and released before the
// disable hook runs and during every installer operation. AgentAccessLevels
// hands out copies.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/agentskill/command_line_tool.h"
#include "internal/agentskill/installer.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/db/db.h"
#include "internal/repo/accounts.h"
#include "internal/repo/agent_activities.h"
#include "internal/repo/agent_drafts.h"
#include "internal/repo/settings.h"
#include "internal/service/common/bound_json.h"
#include "internal/service/common/ctx.h"

namespace varlo::service {

inline constexpr std::string_view kAgentAccessEnabledKey = "agent_access_enabled";
inline constexpr std::string_view kAgentAccessInitializedKey = "agent_access_initialized";
inline constexpr std::string_view kCopySkillDialogTitle = "Choose your agent's skills folder";

// What the service needs of the desktop around it; tests replace each.
struct AgentsPlatform {
  // The user's home folder. Default: $HOME, else the password entry.
  std::function<base::Result<std::string>()> home;
  // Shows the folder dialog with the title (no preset folder, creating a
  // folder allowed); "" when the user cancelled. Default: no dialog, an
  // error.
  std::function<base::Result<std::string>(const base::Context& ctx, std::string_view title)>
      chooseFolder;
  // Makes the link installer for the home folder. Default: the link under
  // ~/.local/bin to the tool beside this program.
  std::function<base::Result<agentskill::CommandLineTool>(const std::string& home)> newTool;
  // The current time for the last day's sends. Default: the system's.
  base::Clock clock;
};

// The user's home folder: $HOME when set, else the password entry's.
base::Result<std::string> userHome();

class Agents {
 public:
  // NewAgents: the stores over the read-write handle `rw`, which must
  // outlive the service.
  Agents(db::DB& rw, CtxFn ctx, AgentsPlatform platform = {});

  // Runs after the switch was turned off (closes every open agent
  // connection). Set once the agent server runs; may be empty.
  void setOnDisable(std::function<void()> onDisable);

  base::Result<bool> AgentAccessEnabled();
  base::Status SetAgentAccessEnabled(bool on);

  // Account id to level text, a copy of the cache.
  base::Result<std::map<std::string, std::string>> AgentAccessLevels();
  // "none" for an account without an entry.
  base::Result<std::string> AgentAccessLevel(const std::string& account_id);
  // Errors: "agent access level must be none, read or act"; the store's
  // "set agent access: %w" for an unknown account.
  base::Status SetAgentAccessLevel(const std::string& account_id, const std::string& level);

  // Every row, newest first.
  base::Result<std::vector<repo::AgentActivity>> AgentActivity();
  base::Status ClearAgentActivity();
  // Account id to the agent sends queued in the last 24 hours, every
  // account present.
  base::Result<std::map<std::string, int64_t>> AgentSendsToday();

  base::Result<std::vector<agentskill::AgentStatus>> AgentSkillStatuses();
  base::Status InstallAgentSkill(const std::string& agent_id);
  base::Status RemoveAgentSkill(const std::string& agent_id);
  // The skill folder written, or "" when the user cancelled the dialog.
  base::Result<std::string> CopyAgentSkill();
  // Rewrites outdated copies; failures are logged, never returned.
  void RefreshAgentSkills();

  base::Result<agentskill::ToolStatus> CommandLineToolStatus();
  // The link's state after the attempt, with the attempt's failure (the
  // page shows both).
  std::pair<agentskill::ToolStatus, base::Status> InstallCommandLineTool();

  base::Result<std::shared_ptr<const agentskill::Installer>> skillInstaller();
  base::Result<std::shared_ptr<const agentskill::CommandLineTool>> commandLineTool();

 private:
  base::Context ctx() const { return shellContext(ctx_); }

  repo::Settings settings_;
  repo::Accounts accounts_;
  repo::AgentActivities activities_;
  repo::AgentDrafts ledger_;
  CtxFn ctx_;
  AgentsPlatform platform_;

  std::mutex mu_;
  std::function<void()> onDisable_;
  bool enabledKnown_ = false;
  bool enabled_ = false;
  std::optional<std::map<std::string, std::string>> levels_;
  std::shared_ptr<const agentskill::Installer> installer_;
  std::shared_ptr<const agentskill::CommandLineTool> tool_;
};

}  // namespace varlo::service

namespace varlo::agentskill {
VARLO_SERVICE_JSON_WRITE_DECL(AgentStatus);
VARLO_SERVICE_JSON_WRITE_DECL(ToolStatus);
}  // namespace varlo::agentskill
