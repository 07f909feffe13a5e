/*
 * Checks the backlog's merging, ordering, chunking and rollback on a test database with two
 * accounts. Most tests fill the queue through the Record helper and compare what List returns. Raw
 * SQL reads the stored change and the token, and triggers make chosen statements fail so that a
 * rollback can be observed.
 */
#include "internal/repo/sync_backlog.h"

#include <gtest/gtest.h>

#include "internal/repo/testdb.h"

namespace varlo::repo {
namespace {

using testing::Bg;
using testing::TestDB;

class SyncBacklogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(t_.ok());
    t_.AddAccount("a_1", "ann@example.com");
    t_.AddAccount("a_2", "bob@example.com");
  }

  // A failed query records a test failure and gives an empty Backlog, so later comparisons can
  // still run.
  Backlog List(std::string_view account = "a_1") {
    auto r = backlog_.List(Bg(), account);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : Backlog{};
  }

  // On failure ASSERT_TRUE leaves only this helper; the calling test goes on.
  void Record(std::string token, Backlog b, std::string account = "a_1") {
    auto st = backlog_.Record(Bg(), account, token, b);
    ASSERT_TRUE(st) << st.error().text();
  }

  TestDB t_;
  SyncBacklog backlog_ = NewSyncBacklog(t_.db());
};

TEST_F(SyncBacklogTest, MergingRule) {
  struct Case {
    std::string pending;
    std::string next;
    std::string want;
  };
  // Each case reads pending, next, want. Created followed by updated is the one pair where the
  // pending value outlasts a different next one; elsewhere the later change wins.
  const std::vector<Case> cases = {
      {"created", "updated", "created"},     {"created", "created", "created"},
      {"created", "destroyed", "destroyed"}, {"updated", "created", "created"},
      {"updated", "destroyed", "destroyed"}, {"destroyed", "updated", "updated"},
      {"destroyed", "created", "created"},
  };
  auto one = [](const std::string& change, std::string id) {
    Backlog b;
    if (change == "created") b.Created = {id};
    if (change == "updated") b.Updated = {id};
    if (change == "destroyed") b.Destroyed = {id};
    return b;
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // A separate id per case keeps the cases from merging with one another.
    const std::string id = "m" + std::to_string(i);
    Record("t", one(cases[i].pending, id));
    Record("t", one(cases[i].next, id));
    EXPECT_EQ(t_.Text("SELECT change FROM sync_backlog WHERE provider_id = ?", id), cases[i].want)
        << cases[i].pending << " then " << cases[i].next;
  }
  // Fourteen Records leave seven rows, so each second change replaced the first instead of adding
  // a row.
  EXPECT_EQ(t_.Int("SELECT COUNT(*) FROM sync_backlog"), static_cast<int64_t>(cases.size()));
}

TEST_F(SyncBacklogTest, OrderOfFirstRecordingAndOneCallMerges) {
  Record("t1", {.Created = {"m2"}, .Updated = {"m1"}});
  // m2 is still pending as created, so this update leaves it created and ahead of m3.
  Record("t2", {.Created = {"m3"}, .Updated = {"m2"}});
  // m4 stands in two lists of one call: created then destroyed.
  Record("t3", {.Created = {"m4", "m5"}, .Updated = {"m5"}, .Destroyed = {"m4"}});
  EXPECT_EQ(List(),
            (Backlog{.Created = {"m2", "m3", "m5"}, .Updated = {"m1"}, .Destroyed = {"m4"}}));
  EXPECT_EQ(t_.Text("SELECT sync_token FROM accounts WHERE id = 'a_1'"), "t3");
  EXPECT_EQ(List().Len(), 5u);
}

TEST_F(SyncBacklogTest, LargeRecordAndRemoveAcrossChunks) {
  Backlog b;
  std::vector<std::string> ids;
  for (int i = 0; i < 1201; ++i) ids.push_back("p" + std::to_string(i));
  b.Created = ids;
  // These two follow the 1201 created ids, making 1203 changes: four inserts of 300 rows and one
  // of 3. Both updates fall in the last insert, while p0 and p700 were created in the first and
  // third, so the merge is tested across statements.
  b.Updated = {"p0", "p700"};  // still pending creation: stays created
  Record("big", b);
  Backlog got = List();
  EXPECT_EQ(got.Created, ids);
  EXPECT_TRUE(got.Updated.empty());

  // An id without a row must neither fail the call nor keep the other ids from being deleted.
  ids.push_back("not-pending");
  ASSERT_TRUE(backlog_.Remove(Bg(), "a_1", ids));
  EXPECT_EQ(List().Len(), 0u);
  EXPECT_TRUE(backlog_.Remove(Bg(), "a_1", {}));
}

TEST_F(SyncBacklogTest, RemoveIsAllOrNothing) {
  std::vector<std::string> ids;
  for (int i = 0; i < 1201; ++i) ids.push_back("p" + std::to_string(i));
  Record("t", {.Created = ids});
  // The last chunk fails: the earlier chunks' deletes must be rolled back.
  t_.Exec(
      "CREATE TRIGGER refuse BEFORE DELETE ON sync_backlog WHEN OLD.provider_id = 'p1200' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_FALSE(backlog_.Remove(Bg(), "a_1", ids));
  EXPECT_EQ(List().Len(), 1201u);
}

TEST_F(SyncBacklogTest, RecordIsAllOrNothingAndEmptyStoresTheToken) {
  Record("before", {.Created = {"m1"}});
  // No rows are written, yet the token moves from "before" to "empty" and m1 stays pending.
  Record("empty", {});
  EXPECT_EQ(t_.Text("SELECT sync_token FROM accounts WHERE id = 'a_1'"), "empty");
  EXPECT_EQ(List(), (Backlog{.Created = {"m1"}}));

  t_.Exec(
      "CREATE TRIGGER refuse BEFORE UPDATE OF sync_token ON accounts WHEN NEW.sync_token = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The changes are merged before the token is updated, so m2 has already been inserted when the
  // trigger refuses "bad". The rollback must take m2 out again and keep the old token.
  EXPECT_FALSE(backlog_.Record(Bg(), "a_1", "bad", {.Updated = {"m1"}, .Destroyed = {"m2"}}));
  EXPECT_EQ(t_.Text("SELECT sync_token FROM accounts WHERE id = 'a_1'"), "empty");
  EXPECT_EQ(List(), (Backlog{.Created = {"m1"}}));
}

TEST_F(SyncBacklogTest, AccountsAreApart) {
  Record("t", {.Created = {"m1"}});
  // The same message id under another account is a row of its own, so "destroyed" here doesn't
  // touch the created m1 of a_1.
  Record("t", {.Destroyed = {"m1"}}, "a_2");
  EXPECT_EQ(List("a_2"), (Backlog{.Destroyed = {"m1"}}));
  ASSERT_TRUE(backlog_.Clear(Bg(), "a_2"));
  EXPECT_EQ(List("a_2").Len(), 0u);
  EXPECT_EQ(List("a_1"), (Backlog{.Created = {"m1"}}));
  EXPECT_EQ((Backlog{.Created = {"a", "b"}, .Destroyed = {"c", "d", "e"}}).Len(), 5u);
}

}  // namespace
}  // namespace varlo::repo
