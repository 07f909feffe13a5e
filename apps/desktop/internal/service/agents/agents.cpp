/*
 * Stores the user's choices about agent access and carries out the skill and link installs asked
 * for on the settings page. Reads go to the cached copy first and to the store when there is none;
 * writes go to the store first and reach the cache only once it has accepted them. The installers
 * are made on first need from the home folder and then shared by later calls. Failures are logged
 * by class and handed back to the caller, except in the refresh, which only logs.
 */
#include "internal/service/agents/agents.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "internal/base/format.h"
#include "internal/logging/logging.h"
#include "internal/paths/paths.h"

namespace varlo::service {
namespace {

base::Error NoFolderDialog() { return base::Error::New("no folder dialog in this program"); }

}  // namespace

base::Result<std::string> userHome() {
  auto home = paths::HomeDirectory();
  if (home) return home;
  // The password entry is tried only when the first lookup fails. Its text is copied into a string
  // because getpwuid returns storage that a later call may overwrite.
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return std::string(pw->pw_dir);
  }
  return base::Errorf("the home folder is unknown: %w", home.error());
}

Agents::Agents(db::DB& rw, CtxFn ctx, AgentsPlatform platform)
    : settings_(rw),
      accounts_(rw),
      activities_(rw),
      ledger_(rw),
      ctx_(std::move(ctx)),
      platform_(std::move(platform)) {
  // Only members left unset are filled in. chooseFolder gets no default here, so CopyAgentSkill
  // has to check it before use.
  if (!platform_.home) platform_.home = userHome;
  if (!platform_.newTool) platform_.newTool = agentskill::CommandLineTool::New;
  if (!platform_.clock) platform_.clock = base::SystemClock();
}

void Agents::setOnDisable(std::function<void()> onDisable) {
  std::lock_guard lock(mu_);
  onDisable_ = std::move(onDisable);
}

base::Result<bool> Agents::AgentAccessEnabled() {
  std::lock_guard lock(mu_);
  if (enabledKnown_) return enabled_;
  // A failed read returns from here with enabledKnown_ still false, so the next call asks the
  // store again instead of caching a wrong answer.
  std::string stored = TRY(settings_.Get(ctx(), kAgentAccessEnabledKey, "false"));
  enabled_ = stored == "true";
  enabledKnown_ = true;
  return enabled_;
}

base::Status Agents::SetAgentAccessEnabled(bool on) {
  base::Context c = ctx();
  // The hook is copied under the lock and run after it is released. mu_ is not recursive, so a
  // hook that called AgentAccessEnabled while it was held would deadlock.
  std::function<void()> onDisable;
  {
    std::lock_guard lock(mu_);
    if (on) {
      std::string initialized = TRY(settings_.Get(c, kAgentAccessInitializedKey, "false"));
      if (initialized != "true") {
        // The marker is written after the levels are raised. If raising them fails, the marker
        // stays unset and the next enabling tries again.
        TRY(accounts_.SetAgentAccessForAll(c, "act"));
        TRY(settings_.Set(c, kAgentAccessInitializedKey, "true"));
        // The bulk update went past the cached levels, so they are dropped and the next
        // AgentAccessLevels call loads them anew.
        levels_.reset();
        logging::Print("agent access initialized: existing accounts set to act");
      }
    }
    // A failed write returns before the cached switch changes, so the cache does not claim a state
    // the store refused.
    TRY(settings_.Set(c, kAgentAccessEnabledKey, on ? "true" : "false"));
    enabled_ = on;
    enabledKnown_ = true;
    onDisable = onDisable_;
  }
  logging::Printf("agent access set: enabled=%t", on);
  if (!on && onDisable) onDisable();
  return base::Ok();
}

base::Result<std::map<std::string, std::string>> Agents::AgentAccessLevels() {
  std::lock_guard lock(mu_);
  if (!levels_) levels_ = TRY(accounts_.AgentAccessLevels(ctx()));
  return *levels_;
}

base::Result<std::string> Agents::AgentAccessLevel(const std::string& account_id) {
  std::map<std::string, std::string> levels = TRY(AgentAccessLevels());
  auto it = levels.find(account_id);
  return it == levels.end() ? std::string("none") : it->second;
}

base::Status Agents::SetAgentAccessLevel(const std::string& account_id, const std::string& level) {
  if (level != "none" && level != "read" && level != "act") {
    return base::Error::New("agent access level must be none, read or act");
  }
  std::lock_guard lock(mu_);
  TRY(accounts_.SetAgentAccess(ctx(), account_id, level));
  // Without a loaded cache nothing is added: a map holding just this account would pass for the
  // full list, and the other accounts would read as "none".
  if (levels_) (*levels_)[account_id] = level;
  logging::Printf("agent access level set: level=%s", level);
  return base::Ok();
}

base::Result<std::vector<repo::AgentActivity>> Agents::AgentActivity() {
  return activities_.List(ctx());
}

base::Status Agents::ClearAgentActivity() {
  TRY(activities_.Clear(ctx()));
  logging::Print("agent activity cleared");
  return base::Ok();
}

base::Result<std::map<std::string, int64_t>> Agents::AgentSendsToday() {
  base::Context c = ctx();
  // This is a rolling day, not a calendar day. At 12:00:00.7 the time is cut to 12:00:00, and
  // counting starts at 12:00:00 the day before.
  auto since_time =
      std::chrono::floor<std::chrono::seconds>(platform_.clock()) - std::chrono::hours(24);
  std::string since = base::FormatRFC3339(since_time);
  std::vector<model::Account> accounts = TRY(accounts_.List(c));
  std::map<std::string, int64_t> out;
  // Going through the accounts rather than the ledger gives an account without sends an entry of
  // 0. One failed count fails the whole call.
  for (const model::Account& a : accounts) {
    repo::QueuedCount n = TRY(ledger_.QueuedSince(c, a.ID, since));
    out[a.ID] = n.count;
  }
  return out;
}

base::Result<std::shared_ptr<const agentskill::Installer>> Agents::skillInstaller() {
  std::lock_guard lock(mu_);
  // Only a successfully made installer is kept, so a failed home lookup is tried again next time.
  // The shared pointer lets callers work with it after the lock is released.
  if (!installer_) {
    std::string home = TRY(platform_.home());
    agentskill::Installer made = TRY(agentskill::Installer::New(home));
    installer_ = std::make_shared<const agentskill::Installer>(std::move(made));
  }
  return installer_;
}

base::Result<std::shared_ptr<const agentskill::CommandLineTool>> Agents::commandLineTool() {
  std::lock_guard lock(mu_);
  if (!tool_) {
    std::string home = TRY(platform_.home());
    agentskill::CommandLineTool made = TRY(platform_.newTool(home));
    tool_ = std::make_shared<const agentskill::CommandLineTool>(std::move(made));
  }
  return tool_;
}

base::Result<std::vector<agentskill::AgentStatus>> Agents::AgentSkillStatuses() {
  auto installer = TRY(skillInstaller());
  return installer->Statuses();
}

base::Status Agents::InstallAgentSkill(const std::string& agent_id) {
  auto installer = TRY(skillInstaller());
  if (base::Status st = installer->Install(agent_id); !st) {
    logging::Printf("agent skill install failed: agent=%s %s", agent_id,
                    logging::classifyError(st.error()));
    return st;
  }
  logging::Printf("agent skill installed: agent=%s", agent_id);
  return base::Ok();
}

base::Status Agents::RemoveAgentSkill(const std::string& agent_id) {
  auto installer = TRY(skillInstaller());
  if (base::Status st = installer->Remove(agent_id); !st) {
    logging::Printf("agent skill removal failed: agent=%s %s", agent_id,
                    logging::classifyError(st.error()));
    return st;
  }
  logging::Printf("agent skill removed: agent=%s", agent_id);
  return base::Ok();
}

base::Result<std::string> Agents::CopyAgentSkill() {
  auto installer = TRY(skillInstaller());
  // The installer is fetched before this point, so an unknown home folder is reported without a
  // dialog being shown first.
  if (!platform_.chooseFolder) return NoFolderDialog();
  std::string folder = TRY(platform_.chooseFolder(ctx(), kCopySkillDialogTitle));
  if (folder.empty()) return std::string();
  auto [path, st] = installer->CopyTo(folder);
  if (!st) {
    logging::Printf("agent skill copy failed: %s", logging::classifyError(st.error()));
    return st.error();
  }
  logging::Print("agent skill copied to a chosen folder");
  return path;
}

void Agents::RefreshAgentSkills() {
  auto installer = skillInstaller();
  if (!installer) {
    logging::Error("prepare agent skill refresh", installer.error());
    return;
  }
  auto [count, st] = (*installer)->RefreshInstalled();
  if (!st) logging::Error("refresh agent skills", st.error());
  // The count is logged even after an error, since some copies may have been rewritten before or
  // despite the failure.
  if (count > 0) logging::Printf("agent skills refreshed: count=%d", count);
}

base::Result<agentskill::ToolStatus> Agents::CommandLineToolStatus() {
  auto tool = TRY(commandLineTool());
  return tool->Status();
}

std::pair<agentskill::ToolStatus, base::Status> Agents::InstallCommandLineTool() {
  auto tool = commandLineTool();
  // Without a tool there is no link to ask about, so the status is an empty one beside the error.
  if (!tool) return {{}, tool.error()};
  base::Status st = (*tool)->Install();
  if (!st) {
    logging::Printf("command line tool install failed: %s", logging::classifyError(st.error()));
  } else {
    logging::Print("command line tool installed");
  }
  return {(*tool)->Status(), st};
}

}  // namespace varlo::service

namespace varlo::agentskill {
namespace {

template <class J>
void write(J& j, const AgentStatus& v) {
  j = J{{"id", v.ID},
        {"name", v.Name},
        {"detected", v.Detected},
        {"state", v.State},
        {"path", v.Path}};
}

template <class J>
void write(J& j, const ToolStatus& v) {
  j = J{{"state", v.State}, {"path", v.Path}, {"target", v.Target}};
  // "current" is left out when empty, so readers of this JSON must treat it as optional.
  if (!v.Current.empty()) j["current"] = v.Current;
}

}  // namespace

VARLO_SERVICE_JSON_WRITE(AgentStatus)
VARLO_SERVICE_JSON_WRITE(ToolStatus)

}  // namespace varlo::agentskill
