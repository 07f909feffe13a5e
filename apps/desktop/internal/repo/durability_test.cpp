// What the user did is committed durably: every write of the stores that
// hold user actions reaches the disk before it returns (the write handle
// syncs its log at each commit).

#include <gtest/gtest.h>

#include <functional>

#include "internal/db/synccount_testutil.h"
#include "internal/repo/accounts.h"
#include "internal/repo/drafts.h"
#include "internal/repo/outbox.h"
#include "internal/repo/settings.h"
#include "internal/repo/snoozes.h"
#include "internal/repo/testdb.h"

namespace varlo::repo {
namespace {

using testing::Bg;
using testing::TestDB;

// Runs one write at a time and requires the count of log syncs to have risen by the time the call
// returns. A write whose sync came later would fail here even though its data could already be
// read back.
TEST(DurabilityTest, UserActionsReachTheDiskBeforeTheyReturn) {
  // The counter is installed before the database is opened, so it is in place for all of the
  // store's work.
  const db::dbtest::SyncCounts& syncs = db::dbtest::InstallSyncCounter();
  TestDB t(TestDB::kProgramSync);
  ASSERT_TRUE(t.ok());
  t.AddAccount("a_1", "ann@example.com");
  Outbox outbox = NewOutbox(t.db());
  Drafts drafts = NewDrafts(t.db());
  Settings settings = NewSettings(t.db());
  Accounts accounts = NewAccounts(t.db());
  Snoozes snoozes = NewSnoozes(t.db());

  model::Draft draft{.ID = "d_1", .AccountID = "a_1", .Subject = "Hello"};
  // The writes are held as functions so that each runs inside the loop, between two readings of
  // the counter. Their order matters: the edit needs the draft created before it, and the access
  // change needs account a_2.
  struct Case {
    const char* name;
    std::function<base::Status()> write;
  } cases[] = {
      {"outbox row",
       [&]() -> base::Status {
         TRY(outbox.Enqueue(Bg(), {.AccountID = "a_1",
                                   .Kind = std::string(kOutboxArchive),
                                   .Payload = R"({"message_provider_ids":["p1"]})",
                                   .NextAttemptAt = "2024-05-02T10:00:00Z"}));
         return base::Ok();
       }},
      {"new draft", [&] { return drafts.Create(Bg(), draft); }},
      {"draft edit",
       [&] {
         // The draft is captured by reference, so this changes the same record the earlier case
         // inserted.
         draft.Subject = "Hello again";
         return drafts.Update(Bg(), draft);
       }},
      {"setting", [&] { return settings.Set(Bg(), "theme", "dark"); }},
      {"account added",
       [&] {
         return accounts.Insert(
             Bg(), {.ID = "a_2", .Kind = "imap", .Email = "bob@example.com", .Status = "ok"});
       }},
      {"account changed", [&] { return accounts.SetAgentAccess(Bg(), "a_2", "read"); }},
      {"snooze",
       [&] {
         return snoozes.Upsert(Bg(), {.AccountID = "a_1",
                                      .ThreadProviderID = "th1",
                                      .WakeAt = "2024-05-03T08:00:00Z",
                                      .CreatedAt = "2024-05-02T10:00:00Z"});
       }},
  };
  for (const Case& c : cases) {
    // Set-up and earlier cases have synced too, so only the rise during this write counts, not the
    // total.
    int64_t before = syncs.log.load();
    auto st = c.write();
    ASSERT_TRUE(st) << c.name << ": " << st.error().text();
    EXPECT_GT(syncs.log.load(), before) << c.name;
  }
}

}  // namespace
}  // namespace varlo::repo
