// Fixture of the draft and send method tests: the compose world (a real
// database file, the real compose, settings and sync engine, scripted mail
// servers) with accounts a1 "act", a2 "read" and a3 "none" (each with a
// Drafts folder), the agents service, a Backend over the real services whose
// clock is the world's, and the socket server over its method table.
//
// The server starts with Start(), so a test can change the Backend first.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/agentserver/backend.h"
#include "internal/agentserver/handlers.h"
#include "internal/agentserver/server.h"
#include "internal/agentserver/sockettest.h"
#include "internal/repo/agent_activities.h"
#include "internal/repo/agent_drafts.h"
#include "internal/service/compose/composetest.h"

namespace varlo::agentserver::testing {

class AgentComposeWorld : public service::testing::ComposeWorld {
 public:
  // Account id and agent access level, in order.
  using Levels = std::vector<std::pair<std::string, std::string>>;

  explicit AgentComposeWorld(const Levels& levels = {
                                 {"a1", "act"}, {"a2", "read"}, {"a3", "none"}}) {
    for (const auto& [id, level] : levels) {
      auto fake = Account(id, "imap", {{"drafts", "Drafts"}});
      fake->AddFolder({"Drafts", "Drafts", "", "drafts"});
      fakes[id] = fake;
    }
    BuildCompose();
    agents = std::make_unique<service::Agents>(db(), service::CtxFn());
    EXPECT_TRUE(agents->SetAgentAccessEnabled(true));
    for (const auto& [id, level] : levels) EXPECT_TRUE(agents->SetAgentAccessLevel(id, level));
    backend = newAgentBackend(
        {.ro = &db(),
         .rw = &db(),
         .runner = h.runner.get(),
         .accounts = [this] { return repo::Accounts(db()).List(repo::testing::Bg()); },
         .agents = agents.get(),
         .actions = actions.get(),
         .compose = compose.get()});
    backend.Clock = [this] { return h.clockNow(); };
    // Limiter time stands still and its waits return at once.
    backend.Limiter = std::make_shared<Limiter>(
        [this] { return h.clockNow(); },
        [](const base::Context&, std::chrono::nanoseconds) { return base::Ok(); });
  }
  ~AgentComposeWorld() { server.reset(); }

  db::DB& db() { return h.t.db(); }

  // Serves MakeHandlers(backend); `timeout` 0 is the server's default. The
  // connection cap is raised: the limiter's tests send hundreds at once.
  void Start(std::chrono::nanoseconds timeout = {}) {
    Config config{dir.Socket(), "1.0", MakeHandlers(backend),
                  NewGate({[this] { return agents->AgentAccessEnabled(); }}), timeout};
    config.MaxConnections = 1024;
    auto s = Server::Start(std::move(config));
    ASSERT_TRUE(s) << s.error().text();
    server = std::move(*s);
  }

  static_assert(kReplyGuard > kDefaultRequestTimeout,
                "a client must wait for the reply the server gives at its deadline");

  // One exchange; the whole answer, or {"unanswered": true}.
  agentapi::Json Call(std::string method, std::optional<agentapi::Json> params,
                      std::string agent = "claude") {
    std::string line = agentapi::EncodeLine(
        agentapi::Request{1, std::move(method), std::move(params), std::move(agent), ""});
    std::string answer = Exchange(dir.Socket(), line);
    if (answer.empty()) return agentapi::Json{{"unanswered", true}};
    return agentapi::Json::parse(answer);
  }
  // "code: message" of an answer's error, "unanswered" when none came, or
  // "ok".
  static std::string Outcome(const agentapi::Json& r) {
    if (r.contains("unanswered")) return "unanswered";
    if (!r.contains("error")) return "ok";
    return r["error"]["code"].get<std::string>() + ": " + r["error"]["message"].get<std::string>();
  }

  std::string LedgerStatus(const std::string& id) {
    return h.t.Text("SELECT status FROM agent_drafts WHERE draft_id = ?", id);
  }
  std::vector<repo::AgentActivity> Activities() {
    auto list = repo::AgentActivities(db()).List(repo::testing::Bg());
    EXPECT_TRUE(list);
    return list ? *list : std::vector<repo::AgentActivity>{};
  }

  std::map<std::string, std::shared_ptr<providertest::FakeProvider>> fakes;
  std::unique_ptr<service::Agents> agents;
  repo::AgentDrafts ledger{h.t.db()};
  Backend backend;
  TempDir dir;
  std::unique_ptr<Server> server;
};

}  // namespace varlo::agentserver::testing
