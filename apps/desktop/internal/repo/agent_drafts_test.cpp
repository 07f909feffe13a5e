/*
 * Walks drafts through their states, then checks the queue-time count and pruning. The first test
 * changes rows only through the ledger's own calls, and their order matters because each step
 * starts from the state the last one left. The second writes its rows with SQL to fix every status
 * and time directly, and counts before it prunes because pruning removes rows that the count
 * includes.
 */
#include "internal/repo/agent_drafts.h"

#include <gtest/gtest.h>

#include "internal/repo/testdb.h"

namespace varlo::repo {
namespace {

using testing::Bg;
using testing::TestDB;

class AgentDraftsTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests can rely on an open
  // database and both accounts.
  void SetUp() override {
    ASSERT_TRUE(t_.ok());
    t_.AddAccount("a_1", "amy@example.com");
    t_.AddAccount("a_2", "bob@example.com");
  }
  std::string Status(const std::string& id) { return ledger_.Get(Bg(), id).value().Status; }
  // Must stay declared before ledger_: members are initialised in declaration order, and ledger_
  // takes its querier from t_ and keeps a pointer to it.
  TestDB t_;
  AgentDrafts ledger_ = NewAgentDrafts(t_.db());
};

TEST_F(AgentDraftsTest, Transitions) {
  ASSERT_TRUE(ledger_.Record(Bg(), "d_1", "a_1", "claude-code", "2024-05-01T10:00:00Z"));
  // Only the draft id repeats, so the key alone causes the error; the next check shows that the
  // first row is unchanged.
  EXPECT_TRUE(db::IsConstraint(ledger_.Record(Bg(), "d_1", "a_1", "x", "t").error()));
  EXPECT_EQ(ledger_.Get(Bg(), "d_1").value(),
            (AgentDraft{"d_1", "a_1", "claude-code", "draft", "2024-05-01T10:00:00Z", "", ""}));
  EXPECT_TRUE(base::Is(ledger_.Get(Bg(), "d_none").error(), db::ErrNoRows));

  // Operations asked of the wrong state change nothing and are no error.
  ASSERT_TRUE(ledger_.Unqueue(Bg(), "d_1"));
  ASSERT_TRUE(ledger_.MarkQueued(Bg(), "d_none", "a_1", "t"));
  EXPECT_EQ(Status("d_1"), "draft");

  // Queued twice: the first queue time stands, the sending account moves.
  ASSERT_TRUE(ledger_.MarkQueued(Bg(), "d_1", "a_1", "2024-05-01T10:02:00Z"));
  ASSERT_TRUE(ledger_.MarkQueued(Bg(), "d_1", "a_2", "2024-05-01T10:03:00Z"));
  auto queued = ledger_.Get(Bg(), "d_1").value();
  EXPECT_EQ(queued.Status, "queued");
  EXPECT_EQ(queued.AccountID, "a_2");
  EXPECT_EQ(queued.QueuedAt, "2024-05-01T10:02:00Z");
  // Discarding starts only from draft, so the queued row stays as it is.
  ASSERT_TRUE(ledger_.MarkDiscarded(Bg(), "d_1"));
  EXPECT_EQ(Status("d_1"), "queued");

  // Unqueued and queued again: a fresh queue time.
  ASSERT_TRUE(ledger_.Unqueue(Bg(), "d_1"));
  EXPECT_EQ(ledger_.Get(Bg(), "d_1")->QueuedAt, "");
  ASSERT_TRUE(ledger_.MarkQueued(Bg(), "d_1", "a_1", "2024-05-01T10:04:00Z"));
  EXPECT_EQ(ledger_.Get(Bg(), "d_1")->QueuedAt, "2024-05-01T10:04:00Z");

  // Sent is final. The second MarkSent, the Unqueue and the MarkQueued match no row, so the sent
  // time stays 10:05 and the account stays a_1.
  ASSERT_TRUE(ledger_.MarkSent(Bg(), "d_1", "2024-05-01T10:05:00Z"));
  ASSERT_TRUE(ledger_.MarkSent(Bg(), "d_1", "2024-05-01T10:06:00Z"));
  ASSERT_TRUE(ledger_.Unqueue(Bg(), "d_1"));
  ASSERT_TRUE(ledger_.MarkQueued(Bg(), "d_1", "a_2", "t"));
  auto sent = ledger_.Get(Bg(), "d_1").value();  // the draft itself is long gone
  EXPECT_EQ(sent.Status, "sent");
  EXPECT_EQ(sent.SentAt, "2024-05-01T10:05:00Z");
  EXPECT_EQ(sent.AccountID, "a_1");

  ASSERT_TRUE(ledger_.Record(Bg(), "d_2", "a_1", "x", "2024-05-01T10:00:00Z"));
  ASSERT_TRUE(ledger_.MarkVanished(Bg(), "d_2"));  // only from queued
  EXPECT_EQ(Status("d_2"), "draft");
  ASSERT_TRUE(ledger_.MarkDiscarded(Bg(), "d_2"));
  EXPECT_EQ(Status("d_2"), "discarded");

  // A queued draft that left the store without a recorded send: discarded,
  // the queue time kept for the daily count; final like any discard.
  ASSERT_TRUE(ledger_.Record(Bg(), "d_3", "a_1", "x", "2024-05-01T10:00:00Z"));
  ASSERT_TRUE(ledger_.MarkQueued(Bg(), "d_3", "a_1", "2024-05-01T10:07:00Z"));
  ASSERT_TRUE(ledger_.MarkVanished(Bg(), "d_3"));
  // Neither call may move a discarded row: the sent time stays empty and the queue time stays
  // 10:07, not 10:09.
  ASSERT_TRUE(ledger_.MarkSent(Bg(), "d_3", "2024-05-01T10:08:00Z"));
  ASSERT_TRUE(ledger_.MarkQueued(Bg(), "d_3", "a_1", "2024-05-01T10:09:00Z"));
  auto vanished = ledger_.Get(Bg(), "d_3").value();
  EXPECT_EQ(vanished.Status, "discarded");
  EXPECT_EQ(vanished.QueuedAt, "2024-05-01T10:07:00Z");
  EXPECT_EQ(vanished.SentAt, "");

  // A draft the user sent from the composer without the agent queuing it:
  // sent, never counted as an agent's queued send.
  ASSERT_TRUE(ledger_.Record(Bg(), "d_4", "a_1", "x", "2024-05-01T10:00:00Z"));
  // Goes straight from draft to sent, so the queue time remains NULL and QueuedSince passes over
  // the row.
  ASSERT_TRUE(ledger_.MarkSent(Bg(), "d_4", "2024-05-01T10:10:00Z"));
  auto by_user = ledger_.Get(Bg(), "d_4").value();
  EXPECT_EQ(by_user.Status, "sent");
  EXPECT_EQ(by_user.QueuedAt, "");
  EXPECT_EQ(by_user.SentAt, "2024-05-01T10:10:00Z");
}

TEST_F(AgentDraftsTest, QueuedSinceAndPrune) {
  struct Row {
    const char* id;
    const char* account;
    const char* status;
    const char* queued_at;  // nullptr: never queued
  };
  // Counting a_1 from 08:00:00 takes in d_sent_in, d_queued_in and d_at_edge, which makes 3 with
  // 08:00:00 as the oldest. d_before is one second too early, d_unqueued and d_discarded have no
  // queue time, and d_other belongs to a_2.
  for (const Row& r : std::vector<Row>{
           {"d_sent_in", "a_1", "sent", "2024-05-02T09:00:00Z"},
           {"d_queued_in", "a_1", "queued", "2024-05-02T12:00:00Z"},
           {"d_at_edge", "a_1", "queued", "2024-05-02T08:00:00Z"},
           {"d_before", "a_1", "sent", "2024-05-02T07:59:59Z"},
           {"d_unqueued", "a_1", "draft", nullptr},
           {"d_discarded", "a_1", "discarded", nullptr},
           {"d_other", "a_2", "queued", "2024-05-02T10:00:00Z"},
       }) {
    // A null pointer is bound as nullopt so that the column holds NULL, as in a row that was never
    // queued, and not an empty text.
    t_.Exec(
        "INSERT INTO agent_drafts (draft_id, account_id, agent, status, created_at, queued_at) "
        "VALUES (?, ?, 'x', ?, '2024-05-01T00:00:00Z', ?)",
        r.id, r.account, r.status,
        r.queued_at ? std::optional<std::string>(r.queued_at) : std::nullopt);
  }

  auto counted = ledger_.QueuedSince(Bg(), "a_1", "2024-05-02T08:00:00Z").value();
  EXPECT_EQ(counted.count, 3);
  EXPECT_EQ(counted.oldest, "2024-05-02T08:00:00Z");
  auto none = ledger_.QueuedSince(Bg(), "a_1", "2024-05-03T00:00:00Z").value();
  EXPECT_EQ(none.count, 0);
  EXPECT_EQ(none.oldest, "");

  // Every row was created exactly at this cutoff, and Prune deletes only what is strictly older,
  // so all 7 stay.
  ASSERT_TRUE(ledger_.Prune(Bg(), "2024-05-01T00:00:00Z"));  // created at the cutoff: kept
  EXPECT_EQ(t_.Int("SELECT COUNT(*) FROM agent_drafts"), 7);
  // Now every row is old enough and the status alone decides: two sent, one draft and one
  // discarded row go. The three queued ones stay, whichever account they belong to.
  ASSERT_TRUE(ledger_.Prune(Bg(), "2024-06-01T00:00:00Z"));
  EXPECT_EQ(t_.Int("SELECT COUNT(*) FROM agent_drafts"), 3);
  EXPECT_EQ(t_.Int("SELECT COUNT(*) FROM agent_drafts WHERE status <> 'queued'"), 0);
}

}  // namespace
}  // namespace varlo::repo
