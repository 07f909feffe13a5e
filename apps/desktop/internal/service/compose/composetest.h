// Fixture of the compose tests: the thread-action world (a migrated
// database file, the real engine, fake providers behind the runner, a clock
// the test sets) with the settings and compose services over it, a data
// directory of its own, and helpers that read drafts and outbox rows back.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "internal/repo/agent_drafts.h"
#include "internal/repo/drafts.h"
#include "internal/repo/testdb.h"
#include "internal/service/actions/actionstest.h"
#include "internal/service/compose/compose.h"
#include "internal/service/settings/settings.h"

namespace varlo::service::testing {

class ComposeWorld : public ActionsWorld {
 public:
  Compose& BuildCompose() {
    Build();
    settings = std::make_unique<Settings>(h.t.db(), nullptr, CtxFn());
    ComposeEnv env;
    env.clock = [this] { return h.clockNow(); };
    env.zoneOffset = [](base::Time) { return std::chrono::seconds(0); };
    compose = std::make_unique<Compose>(h.t.db(), *h.runner, *settings, data.path(), CtxFn(),
                                        std::move(env));
    return *compose;
  }

  // Holds the account's dispatch lock, so that rows the service queues stay
  // in the outbox for the test to read.
  std::unique_lock<std::mutex> HoldDispatch(const std::string& account) {
    return std::unique_lock<std::mutex>(h.runner->dispatchLockFor(account));
  }

  model::Draft Draft(const std::string& id) {
    auto d = repo::Drafts(h.t.db()).Get(Bg(), id);
    EXPECT_TRUE(d) << d.error().text();
    return d ? *d : model::Draft{};
  }
  bool DraftExists(const std::string& id) {
    return h.t.Int("SELECT COUNT(*) FROM drafts WHERE id = ?", id) == 1;
  }
  // Marks the draft uploaded as the engine would.
  void MarkUploaded(const std::string& id, const std::string& provider_draft_id,
                    const std::string& provider_message_id) {
    auto d = Draft(id);
    EXPECT_TRUE(repo::Drafts(h.t.db())
                    .MarkPushed(Bg(), id, provider_draft_id, provider_message_id, d.UpdatedAt));
  }
  int64_t MessagesWithProviderID(const std::string& pid) {
    return h.t.Int("SELECT COUNT(*) FROM messages WHERE provider_id = ?", pid);
  }

  repo::testing::internal::TempDir data;
  std::unique_ptr<Settings> settings;
  std::unique_ptr<Compose> compose;
};

}  // namespace varlo::service::testing
