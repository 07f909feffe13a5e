// Fetched mail is stored without a disk sync per commit (it can be fetched
// again); what the user does afterwards is synced as before.

#include <gtest/gtest.h>

#include "internal/db/synccount_testutil.h"
#include "internal/repo/outbox.h"
#include "internal/sync/synctest.h"

namespace varlo::sync {
namespace {

using testing::Bg;
using testing::Harness;
using testing::kAccount;
using testing::Minute;
using testing::Msg;

TEST(Durability, StoringFetchedMailSkipsTheSyncThatUserActionsKeep) {
  const db::dbtest::SyncCounts& syncs = db::dbtest::InstallSyncCounter();
  Harness h;
  // The program's own setting (the fixture turns syncing off for speed).
  h.t.Exec("PRAGMA synchronous = FULL");
  for (int i = 0; i < 3; ++i) h.p->PutMessage(Msg("m" + std::to_string(i), {"INBOX"}, Minute(i)));

  int64_t before = syncs.log.load();
  ASSERT_TRUE(h.e->FetchAndStore(Bg(), kAccount, *h.p, {"m0", "m1", "m2"}));
  EXPECT_EQ(h.Messages(), 3);
  EXPECT_EQ(syncs.log.load(), before) << "storing fetched mail";

  before = syncs.log.load();
  auto id = repo::NewOutbox(h.db()).Enqueue(Bg(), {.AccountID = kAccount,
                                                   .Kind = std::string(repo::kOutboxArchive),
                                                   .Payload = R"({"message_provider_ids":["m0"]})",
                                                   .NextAttemptAt = Minute(10)});
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_GT(syncs.log.load(), before) << "an outbox row after the store";
}

}  // namespace
}  // namespace varlo::sync
