// newAgentBackend: the Backend of the desktop program, filled with the
// services and stores through small adapters. The handlers see nothing of
// the program but this Backend.
//
// Reads go to the read-only handle; the activity log and the draft ledger
// are written on the read-write one. Thread lists, searches, folders and contacts get service
// instances of their own, so an agent's work never cancels the window's.
//
// Thread-safety: the Backend and its adapters are shared by every
// connection task; each adapter call is a service or store call that is
// safe for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "internal/agentserver/backend_api.h"
#include "internal/db/db.h"
#include "internal/service/actions/actions.h"
#include "internal/service/agents/agents.h"
#include "internal/service/common/ctx.h"
#include "internal/service/common/shell.h"

namespace varlo::service {
class SyncRunner;
}

namespace varlo::agentserver {

struct AgentBackendDeps {
  db::DB* ro = nullptr;  // the handle opened for reads
  db::DB* rw = nullptr;  // the handle opened for writes
  service::CtxFn ctx;
  service::ShellFn shell;
  service::SyncRunner* runner = nullptr;  // may be null: no provider is reached
  // The accounts in the Accounts service's order.
  std::function<base::Result<std::vector<model::Account>>()> accounts;
  service::Agents* agents = nullptr;
  service::Actions* actions = nullptr;
  service::Compose* compose = nullptr;  // may be null: every draft method fails
  // Server search of one account; empty: every server search fails.
  std::function<base::Result<std::vector<repo::ThreadListItem>>(const ServerSearchInput&)>
      serverSearch;
  std::shared_ptr<AttachmentDownloader> attachments;  // may be null
};

// Everything in `deps` must outlive the Backend.
Backend newAgentBackend(const AgentBackendDeps& deps);

}  // namespace varlo::agentserver
