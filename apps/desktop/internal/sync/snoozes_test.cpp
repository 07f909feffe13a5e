/*
 * Drives WakeDueSnoozes against a real store holding one snoozed thread, with the current time
 * passed in as a string so no test waits on a clock. A wake-up has a local side, read back from
 * folders, unread flags and the snooze row, and a server side, read back as two outbox rows. The
 * tests cover the due boundary, rollback when queueing fails, an account with no snoozed folder on
 * record, and a snooze that has lost its thread.
 */
#include <gtest/gtest.h>

#include "internal/repo/snoozes.h"
#include "internal/sync/outboxtest.h"

namespace varlo::sync {
namespace {

using testing::Bg;
using testing::kAccount;
using testing::Msg;
using testing::OutboxHarness;

// Two read messages of one thread in the Snoozed folder, snoozed until
// 10:00.
class SnoozeHarness : public OutboxHarness {
 public:
  // The folders are a parameter so a test can start the thread somewhere other than Snoozed. Both
  // messages share one provider thread, and the snooze is keyed by that provider id, th-s1, not by
  // the local thread id.
  explicit SnoozeHarness(std::vector<std::string> folders = {"Snoozed"}) {
    auto a = Msg("s1", folders, "2024-05-01T09:00:00Z", false);
    auto b = Msg("s2", folders, "2024-05-01T09:30:00Z", false);
    b.ThreadProviderID = a.ThreadProviderID;
    p->PutMessage(a);
    p->PutMessage(b);
    EXPECT_TRUE(e->FetchAndStore(Bg(), kAccount, *p, {"s1", "s2"}));
    EXPECT_TRUE(repo::Snoozes(db()).Upsert(Bg(), {kAccount, "th-s1", "2024-05-02T10:00:00Z"}));
  }
  std::string WokeAt() { return (*repo::Snoozes(db()).Get(Bg(), kAccount, "th-s1"))->WokeAt; }
};

TEST(WakeDueSnoozes, ReturnsTheThreadToTheInboxUnreadAndQueuesTheServersSide) {
  SnoozeHarness h;
  // One second before the snooze is due nothing wakes, while the exact second does: the comparison
  // includes the due time itself.
  auto early = h.e->WakeDueSnoozes(Bg(), kAccount, "2024-05-02T09:59:59Z");
  ASSERT_TRUE(early.second);
  EXPECT_TRUE(early.first.empty());

  auto [woken, st] = h.e->WakeDueSnoozes(Bg(), kAccount, "2024-05-02T10:00:00Z");
  ASSERT_TRUE(st) << st.error().text();
  std::string thread = h.Text("SELECT id FROM threads WHERE provider_id = 'th-s1'");
  std::string subject = h.Text("SELECT subject FROM threads WHERE provider_id = 'th-s1'");
  EXPECT_EQ(woken, (std::vector<WokenThread>{{thread, subject, "Ann Sender"}}));
  EXPECT_EQ(h.FoldersOf("s1"), "INBOX");
  EXPECT_EQ(h.FoldersOf("s2"), "INBOX");
  EXPECT_EQ(h.Unread("s1"), 1);
  EXPECT_EQ(h.Unread("s2"), 1);
  EXPECT_NE(h.Int("SELECT unread FROM threads WHERE provider_id = 'th-s1'"), 0);
  // A woken snooze keeps its row, stamped with the time passed in. That stamp is what tells it
  // from one still due.
  EXPECT_EQ(h.WokeAt(), "2024-05-02T10:00:00Z");

  auto rows = h.Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Kind, "unsnooze");
  EXPECT_EQ(rows[0].Payload,
            R"({"message_provider_ids":["s1","s2"],"add_folder_provider_id":"INBOX",)"
            R"("remove_folder_provider_ids":["Snoozed"]})");
  EXPECT_EQ(rows[1].Kind, "mark_unread");
  EXPECT_EQ(rows[1].Payload, R"({"message_provider_ids":["s1","s2"],"add_folder_provider_id":"",)"
                             R"("remove_folder_provider_ids":null})");
  // Both actions can be sent at once: their first attempt is set to the wake-up time, with no
  // delay added.
  for (const auto& r : rows) EXPECT_EQ(r.NextAttemptAt, "2024-05-02T10:00:00Z");

  // Woken once only.
  auto again = h.e->WakeDueSnoozes(Bg(), kAccount, "2024-05-02T11:00:00Z");
  EXPECT_TRUE(again.first.empty());
  EXPECT_EQ(h.Rows().size(), 2u);
}

TEST(WakeDueSnoozes, AFailedWakeUpLeavesTheSnoozeAsItWas) {
  SnoozeHarness h;
  // The trigger rejects the mark_unread row, which the first test shows is queued after the
  // unsnooze row. An empty outbox afterwards therefore proves the first row was rolled back
  // together with the folder and unread changes.
  ASSERT_TRUE(h.db().Exec(Bg(),
                          "CREATE TRIGGER no_rows BEFORE INSERT ON outbox_actions "
                          "WHEN NEW.kind = 'mark_unread' BEGIN SELECT RAISE(ABORT, 'disk full'); "
                          "END"));
  auto [woken, st] = h.e->WakeDueSnoozes(Bg(), kAccount, "2024-05-02T10:00:00Z");
  EXPECT_FALSE(st);
  EXPECT_TRUE(woken.empty());
  EXPECT_EQ(h.FoldersOf("s1"), "Snoozed");
  EXPECT_EQ(h.Unread("s1"), 0);
  EXPECT_EQ(h.WokeAt(), "");
  EXPECT_TRUE(h.Rows().empty());

  // Still due, so the next call wakes it.
  ASSERT_TRUE(h.db().Exec(Bg(), "DROP TRIGGER no_rows"));
  auto retry = h.e->WakeDueSnoozes(Bg(), kAccount, "2024-05-02T10:05:00Z");
  ASSERT_TRUE(retry.second);
  EXPECT_EQ(retry.first.size(), 1u);
  EXPECT_EQ(h.Rows().size(), 2u);
}

TEST(WakeDueSnoozes, WithoutASnoozedFolderNothingIsRemoved) {
  SnoozeHarness h({"Sent"});
  ASSERT_TRUE(h.db().Exec(Bg(), "UPDATE accounts SET snoozed_folder_provider_id = ''"));
  auto [woken, st] = h.e->WakeDueSnoozes(Bg(), kAccount, "2024-05-02T10:00:00Z");
  ASSERT_TRUE(st);
  EXPECT_EQ(woken.size(), 1u);
  // INBOX is added beside Sent: with no snoozed folder to leave, the existing membership stays,
  // and the queued payload carries null instead of a list of removals.
  EXPECT_EQ(h.FoldersOf("s1"), "INBOX,Sent");
  auto rows = h.Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Payload,
            R"({"message_provider_ids":["s1","s2"],"add_folder_provider_id":"INBOX",)"
            R"("remove_folder_provider_ids":null})");
}

TEST(WakeDueSnoozes, ASnoozeWhoseThreadIsGoneIsDeleted) {
  SnoozeHarness h;
  ASSERT_TRUE(repo::Snoozes(h.db()).Upsert(Bg(), {kAccount, "th-gone", "2024-05-02T09:00:00Z"}));
  auto [woken, st] = h.e->WakeDueSnoozes(Bg(), kAccount, "2024-05-02T10:00:00Z");
  ASSERT_TRUE(st);
  // Two snoozes were due but one thread is reported. The orphan's row is deleted outright, whereas
  // a woken thread's row stays with its stamp.
  EXPECT_EQ(woken.size(), 1u);
  EXPECT_FALSE(*repo::Snoozes(h.db()).Get(Bg(), kAccount, "th-gone"));
}

}  // namespace
}  // namespace varlo::sync
