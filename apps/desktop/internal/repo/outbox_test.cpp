/*
 * Drives the outbox through its public calls against a test database holding two accounts, a_1 and
 * a_2, and checks the rows it hands back. Most tests queue rows with Add, change their state
 * through the outbox, then look at what is due at a chosen instant. The time is an argument in
 * each such call, so fixed strings replace the clock and nothing waits for an undo window to pass.
 * Because claiming marks nothing, DueIDs can be called repeatedly without disturbing the rows. The
 * payload tests at the end need no database and compare encoded JSON byte for byte.
 */
#include "internal/repo/outbox.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/repo/testdb.h"

namespace varlo::repo {
namespace {

using testing::Bg;
using testing::TestDB;

// The three instants share one text form, so comparing them as strings gives time order: kEarlier
// is a minute before kNow and kLater six seconds after it.
constexpr const char* kNow = "2024-05-02T10:00:00Z";
constexpr const char* kLater = "2024-05-02T10:00:06Z";
constexpr const char* kEarlier = "2024-05-02T09:59:00Z";

// GoogleTest builds a new fixture object for each test, so rows queued by one test are queued
// through that test's own TestDB.
class OutboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test body, so no test runs on a database that
    // did not open.
    ASSERT_TRUE(t_.ok());
    t_.AddAccount("a_1", "ann@example.com");
    t_.AddAccount("a_2", "bob@example.com");
  }

  // Returns the id that Enqueue reports, or "" after recording a failure. With the default `next`
  // the row is due at kNow; passing kLater puts it in its undo window instead.
  std::string Add(std::string id, std::string kind, std::string payload, std::string next = kNow,
                  std::string account = "a_1") {
    auto r = outbox_.Enqueue(Bg(), {.ID = std::move(id),
                                    .AccountID = std::move(account),
                                    .Kind = std::move(kind),
                                    .Payload = std::move(payload),
                                    .NextAttemptAt = std::move(next)});
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : "";
  }

  // Ids in the order ClaimDue returns them, so callers can check ordering as well as membership.
  // The default limit of 0 selects ClaimDue's own cap of 50.
  std::vector<std::string> DueIDs(std::string_view now, int limit = 0,
                                  std::string_view account = "a_1") {
    auto r = outbox_.ClaimDue(Bg(), account, now, limit);
    EXPECT_TRUE(r) << r.error().text();
    std::vector<std::string> ids;
    if (r) {
      for (const auto& a : *r) ids.push_back(a.ID);
    }
    return ids;
  }

  // Must stay declared before outbox_: members are initialised in declaration order, and the
  // outbox keeps a pointer to the querier obtained from t_.
  TestDB t_;
  Outbox outbox_ = NewOutbox(t_.db());
};

TEST_F(OutboxTest, EnqueueStoresTheRowAndMakesAnIdWhenNoneIsGiven) {
  std::string id = Add("", "archive", R"({"message_provider_ids":["p1"]})");
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // generated id is not predictable.
  EXPECT_EQ(id.rfind("ob_", 0), 0u) << id;
  auto due = outbox_.ClaimDue(Bg(), "a_1", kNow, 0);
  ASSERT_TRUE(due);
  ASSERT_EQ(due->size(), 1u);
  // Equality covers every field, so the members left out here are checked too: an archive row must
  // come back with no MessageID, not sending and with no step.
  EXPECT_EQ((*due)[0], (OutboxAction{.ID = id,
                                     .AccountID = "a_1",
                                     .Kind = "archive",
                                     .Payload = R"({"message_provider_ids":["p1"]})",
                                     .Attempts = 0,
                                     .NextAttemptAt = kNow,
                                     .LastError = ""}));
}

TEST_F(OutboxTest, UndoWindowCancelAndCommit) {
  Add("ob_1", "archive", "{}", kLater);
  Add("ob_2", "trash", "{}", kLater);
  // Delayed rows are not due until their time.
  EXPECT_TRUE(DueIDs(kNow).empty());
  // At exactly kLater both rows count as due, since the bound is inclusive.
  EXPECT_EQ(DueIDs(kLater), (std::vector<std::string>{"ob_1", "ob_2"}));

  auto n = outbox_.CancelDelayed(Bg(), {"ob_1", "ob_missing"}, kNow);
  ASSERT_TRUE(n);
  // Only ob_1 is counted; the unknown id adds nothing and does not make the call fail.
  EXPECT_EQ(*n, 1);
  ASSERT_TRUE(outbox_.CommitDelayed(Bg(), {"ob_2"}, kNow));
  // ob_2 is now due six seconds ahead of its original time, and ob_1 is absent because cancelling
  // deleted it.
  EXPECT_EQ(DueIDs(kNow), (std::vector<std::string>{"ob_2"}));
  // Committed rows are due, so no longer cancellable.
  n = outbox_.CancelDelayed(Bg(), {"ob_2"}, kNow);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);

  // Empty lists touch nothing.
  n = outbox_.CancelDelayed(Bg(), {}, kNow);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  EXPECT_TRUE(outbox_.CommitDelayed(Bg(), {}, kNow));
}

TEST_F(OutboxTest, AttemptedOrPastRowsCannotBeCancelledOrCommitted) {
  Add("ob_past", "archive", "{}", kEarlier);
  Add("ob_tried", "archive", "{}", kLater);
  // Fail raises attempts to 1 while the retry time stays kLater. The row now differs from a
  // delayed one only by its attempt count, which is what must shut it out of cancel and commit.
  ASSERT_TRUE(outbox_.Fail(Bg(), "ob_tried", "boom", kLater));
  auto n = outbox_.CancelDelayed(Bg(), {"ob_past", "ob_tried"}, kNow);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  ASSERT_TRUE(outbox_.CommitDelayed(Bg(), {"ob_tried"}, kNow));
  // ob_tried would show up here if CommitDelayed had pulled its retry time forward to kNow.
  EXPECT_EQ(DueIDs(kNow), (std::vector<std::string>{"ob_past"}));
}

TEST_F(OutboxTest, ClaimDueOrderAndLimit) {
  // Same second: insertion order; an older created_at comes first whatever
  // its insertion order.
  for (int i = 0; i < 60; ++i) Add("ob_" + std::to_string(100 + i), "mark_read", "{}");
  Add("ob_old", "mark_read", "{}");
  // Enqueue sets created_at itself, so the test has to backdate the row with direct SQL.
  t_.Exec("UPDATE outbox_actions SET created_at = '2020-01-01T00:00:00Z' WHERE id = 'ob_old'");
  Add("ob_other", "mark_read", "{}", kNow, "a_2");

  auto all = DueIDs(kNow);
  // The account has 61 due rows, so the default cap cuts the list: ob_old plus the 49 rows ob_100
  // to ob_148 make 50.
  ASSERT_EQ(all.size(), 50u);
  EXPECT_EQ(all[0], "ob_old");
  EXPECT_EQ(all[1], "ob_100");
  EXPECT_EQ(all[49], "ob_148");
  EXPECT_EQ(DueIDs(kNow, -1).size(), 50u);
  EXPECT_EQ(DueIDs(kNow, 3), (std::vector<std::string>{"ob_old", "ob_100", "ob_101"}));
  EXPECT_EQ(DueIDs(kNow, 0, "a_2"), (std::vector<std::string>{"ob_other"}));
}

TEST_F(OutboxTest, FailBacksOffAndResetMakesDueAgain) {
  Add("ob_1", "send", R"({"draft_id":"d_1"})");
  ASSERT_TRUE(outbox_.Fail(Bg(), "ob_1", "smtp: 451", kLater));
  EXPECT_TRUE(DueIDs(kNow).empty());
  auto rows = outbox_.ClaimDue(Bg(), "a_1", kLater, 0);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Attempts, 1);
  EXPECT_EQ((*rows)[0].LastError, "smtp: 451");
  EXPECT_EQ((*rows)[0].NextAttemptAt, kLater);

  // Moves only the time. The attempt count and last error checked below must survive, so the row
  // keeps its failure record when it is retried.
  ASSERT_TRUE(outbox_.ResetAttemptTime(Bg(), "ob_1", kNow));
  rows = outbox_.ClaimDue(Bg(), "a_1", kNow, 0);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Attempts, 1);
  EXPECT_EQ((*rows)[0].LastError, "smtp: 451");

  ASSERT_TRUE(outbox_.Complete(Bg(), "ob_1"));
  EXPECT_TRUE(DueIDs(kLater).empty());
  // Unknown ids change nothing and succeed.
  EXPECT_TRUE(outbox_.Complete(Bg(), "ob_1"));
  EXPECT_TRUE(outbox_.Fail(Bg(), "ob_1", "x", kNow));
  EXPECT_TRUE(outbox_.ResetAttemptTime(Bg(), "ob_1", kNow));
}

TEST_F(OutboxTest, CommitAllDelayedNamesEachAccountOnce) {
  Add("ob_1", "archive", "{}", kLater);
  Add("ob_2", "trash", "{}", kLater);
  Add("ob_3", "trash", "{}", kLater, "a_2");
  // Already due, so this row alone would not get a_2 named; ob_3 does that.
  Add("ob_4", "trash", "{}", kNow, "a_2");
  auto accounts = outbox_.CommitAllDelayed(Bg(), kNow);
  ASSERT_TRUE(accounts);
  // The order of the returned accounts is not promised, so they are sorted before comparing.
  std::sort(accounts->begin(), accounts->end());
  EXPECT_EQ(*accounts, (std::vector<std::string>{"a_1", "a_2"}));
  EXPECT_EQ(DueIDs(kNow).size(), 2u);
  EXPECT_EQ(DueIDs(kNow, 0, "a_2").size(), 2u);

  accounts = outbox_.CommitAllDelayed(Bg(), kNow);
  ASSERT_TRUE(accounts);
  // The first call left every row due, so no delayed row remains to name an account.
  EXPECT_TRUE(accounts->empty());
}

TEST_F(OutboxTest, PendingProviderIDSets) {
  Add("", "mark_read",
      R"({"message_provider_ids":["r1","r2"],"add_folder_provider_id":"",)"
      R"("remove_folder_provider_ids":null})");
  Add("", "mark_unread", R"({"message_provider_ids":["r3"]})");
  Add("", "mark_read", "{}");
  Add("", "mark_read", "not json at all");
  // Valid JSON of the wrong shape: a string where a list is expected. The row is skipped, so r9
  // must not appear in the result.
  Add("", "mark_read", R"({"message_provider_ids":"r9"})");
  // Names a message but neither adds nor removes a folder, so m1 must stay out of the folder set
  // despite the row's kind.
  Add("", "move",
      R"({"message_provider_ids":["m1"],"add_folder_provider_id":"",)"
      R"("remove_folder_provider_ids":null})");
  Add("", "archive",
      R"({"message_provider_ids":["a1","a2"],"add_folder_provider_id":"",)"
      R"("remove_folder_provider_ids":["INBOX"]})");
  // An added folder is enough by itself, even with an empty removal list; the archive row above
  // covers removal alone.
  Add("", "move",
      R"({"message_provider_ids":["v1"],"add_folder_provider_id":"Work",)"
      R"("remove_folder_provider_ids":[]})");
  Add("", "send", R"({"draft_id":"d_1"})");
  Add("", "archive", R"({"message_provider_ids":["x1"],"add_folder_provider_id":"Work"})", kNow,
      "a_2");

  auto read = outbox_.PendingReadStateProviderIDs(Bg(), "a_1");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, (std::set<std::string>{"r1", "r2", "r3"}));
  auto folders = outbox_.PendingFolderChangeProviderIDs(Bg(), "a_1");
  ASSERT_TRUE(folders) << folders.error().text();
  EXPECT_EQ(*folders, (std::set<std::string>{"a1", "a2", "v1"}));

  auto none = outbox_.PendingReadStateProviderIDs(Bg(), "a_2");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto count = outbox_.CountPending(Bg(), "a_1");
  ASSERT_TRUE(count);
  // Counts rows of any kind, including the two whose payloads cannot be decoded and the move that
  // changes no folder.
  EXPECT_EQ(*count, 9);
}

TEST_F(OutboxTest, DraftAndMeetingLookupsSkipMalformedPayloads) {
  // Malformed rows first, so a lookup that fails on them cannot pass.
  Add("ob_bad1", "send", "{not json");
  Add("ob_bad2", "send", R"({"draft_id":{"nested":"d_1"}})");
  Add("ob_bad3", "meeting_reply", "[broken");
  Add("ob_send", "send", R"({"draft_id":"d_1"})");
  Add("ob_save", "save_draft", R"({"draft_id":"d_2"})");
  Add("ob_reply", "meeting_reply", R"({"message_id":"m_1","response":"accept"})");
  Add("ob_other", "send", R"({"draft_id":"d_9"})", kNow, "a_2");

  struct Case {
    std::string kind;
    std::string draft;
    bool want;
  };
  // d_2 has an upload but no send, and d_1 the reverse, so each lookup must respect the kind. D_1
  // shows that ids are case-sensitive, and d_9 belongs to the other account.
  for (const Case& c : std::vector<Case>{{"send", "d_1", true},
                                         {"send", "d_2", false},
                                         {"save", "d_2", true},
                                         {"save", "d_1", false},
                                         {"send", "D_1", false},
                                         {"send", "d_9", false}}) {
    auto r = c.kind == "send" ? outbox_.HasPendingSend(Bg(), "a_1", c.draft)
                              : outbox_.HasPendingSaveDraft(Bg(), "a_1", c.draft);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, c.want) << c.kind << " " << c.draft;
  }

  auto send = outbox_.PendingSendAction(Bg(), "a_1", "d_1");
  ASSERT_TRUE(send);
  ASSERT_TRUE(send->has_value());
  EXPECT_EQ((*send)->ID, "ob_send");
  EXPECT_EQ((*send)->Payload, R"({"draft_id":"d_1"})");
  send = outbox_.PendingSendAction(Bg(), "a_1", "d_2");
  ASSERT_TRUE(send);
  EXPECT_FALSE(send->has_value());

  // "accepted" begins with the stored "accept" yet must not match, which rules out prefix
  // matching.
  for (auto [msg, resp, want] : std::vector<std::tuple<std::string, std::string, bool>>{
           {"m_1", "accept", true}, {"m_1", "accepted", false}, {"m_2", "accept", false}}) {
    auto r = outbox_.HasPendingMeetingReply(Bg(), "a_1", msg, resp);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, want) << msg << " " << resp;
  }
}

// A send's steps survive with the row: what the attempt was made under is
// recorded before the server call, each step after it, and a row deleted
// meanwhile answers false so nothing is sent for it.
TEST_F(OutboxTest, SendingMarkAndStepsAreReadBack) {
  std::string id = Add("ob_s", "save_draft", R"({"draft_id":"d_1"})");
  auto marked = outbox_.MarkSending(Bg(), id,
                                    {.MessageID = "m1@example.com",
                                     .MessageDate = kEarlier,
                                     .Replaces = "1/Drafts/7",
                                     .ContentAt = kEarlier});
  // Two checks in one: the call succeeded, and the row was still there to be marked.
  ASSERT_TRUE(marked && *marked);
  auto stepped = outbox_.RecordStep(Bg(), id, kStepUploaded);
  ASSERT_TRUE(stepped && *stepped);
  // Marking a row as sending does not hide it from ClaimDue, so an interrupted attempt can be
  // picked up again with what was recorded.
  auto due = outbox_.ClaimDue(Bg(), "a_1", kNow, 0);
  ASSERT_TRUE(due);
  ASSERT_EQ(due->size(), 1u);
  const OutboxAction& row = (*due)[0];
  EXPECT_TRUE(row.Sending);
  // Enqueue had already chosen a Message-ID for this save_draft row, so this value shows that the
  // mark replaced it.
  EXPECT_EQ(row.MessageID, "m1@example.com");
  EXPECT_EQ(row.MessageDate, kEarlier);
  EXPECT_EQ(row.Replaces, "1/Drafts/7");
  EXPECT_EQ(row.ContentAt, kEarlier);
  EXPECT_EQ(row.Step, kStepUploaded);

  ASSERT_TRUE(outbox_.Complete(Bg(), id));
  auto gone_mark = outbox_.MarkSending(Bg(), id, {.MessageID = "m1@example.com"});
  auto gone_step = outbox_.RecordStep(Bg(), id, kStepSubmitted);
  // A missing row is not an error: both calls succeed and carry false, which the next two lines
  // check.
  ASSERT_TRUE(gone_mark && gone_step);
  EXPECT_FALSE(*gone_mark);
  EXPECT_FALSE(*gone_step);
}

TEST(OutboxPayloadTest, EncodeWritesEveryKeyInOrder) {
  EXPECT_EQ((folderChangeActionPayload{.MessageProviderIDs = std::vector<std::string>{"p<1>"},
                                       .AddFolderProviderID = "",
                                       .RemoveFolderProviderIDs = std::nullopt})
                .Encode(),
            R"({"message_provider_ids":["p\u003c1\u003e"],"add_folder_provider_id":"",)"
            R"("remove_folder_provider_ids":null})");
  EXPECT_EQ(sendActionPayload{"d_1"}.Encode(), R"({"draft_id":"d_1"})");
  EXPECT_EQ(discardDraftActionPayload{"r-1"}.Encode(), R"({"provider_draft_id":"r-1"})");
  EXPECT_EQ((meetingReplyActionPayload{"m_1", "accept"}.Encode()),
            R"({"message_id":"m_1","response":"accept"})");

  auto p = folderChangeActionPayload::Decode(
      R"({"message_provider_ids":["a"],"add_folder_provider_id":"","remove_folder_provider_ids":null})");
  ASSERT_TRUE(p);
  EXPECT_FALSE(FolderChangePayload(p->AddFolderProviderID, p->RemoveFolderProviderIDs));
  EXPECT_TRUE(FolderChangePayload("", std::vector<std::string>{"INBOX"}));
  EXPECT_TRUE(FolderChangePayload("Work", std::nullopt));
  // An empty removal list counts the same as an unset one: no folder change.
  EXPECT_FALSE(FolderChangePayload("", std::vector<std::string>{}));
}

}  // namespace
}  // namespace varlo::repo
