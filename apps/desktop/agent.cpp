/*
 * Adapts the desktop program's services to the agent server. newAgentBackend copies the borrowed
 * pointers and getters into the backend's dependencies and wraps accounts, search and attachments
 * as callbacks or an adapter. startAgentServer then puts the finished Backend's handlers behind an
 * access gate. Nothing here owns a service, so each must outlive what is built over it.
 */
#include "agent.h"

#include "internal/agentserver/backend.h"
#include "internal/agentserver/handlers.h"
#include "internal/service/accounts/accounts.h"
#include "internal/service/agents/agents.h"
#include "internal/service/attachments/attachments.h"
#include "internal/service/reading/search.h"

namespace varlo::desktop {
namespace {

class attachmentDownloader final : public agentserver::AttachmentDownloader {
 public:
  explicit attachmentDownloader(service::Attachments& attachments) : attachments_(&attachments) {}
  base::Result<std::string> Download(const std::string& attachment_id) override {
    return attachments_->Download(service::DownloadInput{attachment_id});
  }

 private:
  service::Attachments* attachments_;
};

}  // namespace

agentserver::Backend newAgentBackend(const AgentBackendServices& s) {
  agentserver::AgentBackendDeps deps{.ro = s.ro,
                                     .rw = s.rw,
                                     .ctx = s.ctx,
                                     .shell = s.shell,
                                     .runner = s.runner,
                                     .agents = s.agents,
                                     .actions = s.actions,
                                     .compose = s.compose};
  // A null accounts, search or attachments service leaves its dependency unset, so no wrapper is
  // ever made around a null pointer.
  if (s.accounts != nullptr) {
    deps.accounts = [accounts = s.accounts] { return accounts->List(); };
  }
  if (s.search != nullptr) {
    deps.serverSearch = [search = s.search](const agentserver::ServerSearchInput& in) {
      // The fields go by position, so their order here must stay that of
      // service::ServerSearchInput; swapped neighbours of one type would still compile.
      return search->Server(service::ServerSearchInput{
          in.AccountID, in.Query, in.FolderID, in.AllInboxes, in.Field, in.Person, in.Limit});
    };
  }
  if (s.attachments != nullptr) {
    deps.attachments = std::make_shared<attachmentDownloader>(*s.attachments);
  }
  return agentserver::newAgentBackend(deps);
}

std::unique_ptr<agentserver::Server> startAgentServer(const std::string& data_dir,
                                                      const agentserver::Backend& backend,
                                                      service::Agents& agents) {
  // The gate asks agents through a captured reference instead of keeping a value read at the
  // start.
  return agentserver::startAgentServer(
      data_dir, agentserver::MakeHandlers(backend),
      agentserver::NewGate({[&agents] { return agents.AgentAccessEnabled(); }}));
}

}  // namespace varlo::desktop
