// The agent server's side of the start-up: its Backend over the program's
// services, and its start for the profile.
//
// Thread-safety: called on the start-up path; the Backend is shared by the
// server's connection tasks as agentserver/backend.h says.
#pragma once

#include <memory>
#include <string>

#include "internal/agentserver/backend_api.h"
#include "internal/agentserver/server.h"
#include "internal/db/db.h"
#include "internal/service/common/ctx.h"
#include "internal/service/common/shell.h"

namespace varlo::service {
class Accounts;
class Actions;
class Agents;
class Attachments;
class Compose;
class Search;
class SyncRunner;
}  // namespace varlo::service

namespace varlo::desktop {

// Everything borrowed must outlive the Backend.
struct AgentBackendServices {
  db::DB* ro = nullptr;
  db::DB* rw = nullptr;
  service::CtxFn ctx;
  service::ShellFn shell;
  service::SyncRunner* runner = nullptr;
  service::Accounts* accounts = nullptr;
  service::Agents* agents = nullptr;
  service::Actions* actions = nullptr;
  service::Compose* compose = nullptr;
  // Its Server answers the agents' server searches.
  service::Search* search = nullptr;
  // Its Download is the agents' attachment downloader.
  service::Attachments* attachments = nullptr;
};

agentserver::Backend newAgentBackend(const AgentBackendServices& services);

// The profile's agent server over the Backend's method table, its gate the
// user's agent-access switch; nullptr (logged) when another process serves
// the profile or the start failed.
std::unique_ptr<agentserver::Server> startAgentServer(const std::string& data_dir,
                                                      const agentserver::Backend& backend,
                                                      service::Agents& agents);

}  // namespace varlo::desktop
