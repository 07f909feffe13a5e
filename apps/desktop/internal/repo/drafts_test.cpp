/*
 * Checks the draft store against a real test database, through its methods and by reading the raw
 * columns with SQL. Tests that depend on time write updated_at directly instead of waiting for the
 * clock, then look at which drafts ListDirty returns. Others cover the block on refused content,
 * moves between accounts, attachments, and lookups by server id. The fixture gives each test its
 * own database with two accounts.
 */
#include "internal/repo/drafts.h"

#include <gtest/gtest.h>

#include "internal/repo/testdb.h"

namespace varlo::repo {
namespace {

using testing::Bg;
using testing::TestDB;

// A time far ahead of the clock, so a test can put a draft's updated_at
// exactly where an upload in "the same second" would leave it.
constexpr const char* kFuture = "2999-01-01T00:00:00Z";

// drafts_ keeps a pointer to the querier inside t_, so t_ must stay declared first: it is then
// built before drafts_ and destroyed after it.
class DraftsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(t_.ok());
    t_.AddAccount("a_1", "ann@example.com");
    t_.AddAccount("a_2", "bob@example.com");
  }

  // The angle brackets in the recipient's name are there for the round-trip test, which checks how
  // they are escaped in the stored JSON.
  model::Draft NewDraft(std::string id, std::string account = "a_1") {
    model::Draft d;
    d.ID = std::move(id);
    d.AccountID = std::move(account);
    d.To = {{"Bob <b>", "bob@example.com"}};
    d.Subject = "Plans";
    d.HTML = "<p>hi</p>";
    d.Text = "hi";
    return d;
  }

  // On failure this records the error and returns an empty draft, so the test carries on to its
  // next check instead of reading a missing value.
  model::Draft Get(std::string_view id) {
    auto r = drafts_.Get(Bg(), id);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : model::Draft{};
  }

  // Keeps the order of ListDirty, so comparing the result checks the sorting as well as the
  // membership.
  std::vector<std::string> DirtyIDs() {
    auto r = drafts_.ListDirty(Bg());
    EXPECT_TRUE(r) << r.error().text();
    std::vector<std::string> out;
    if (r) {
      for (const auto& d : *r) out.push_back(d.ID);
    }
    return out;
  }

  // Puts the draft where an upload that read it has just recorded pushed_at.
  void PushedAt(std::string_view id, const std::string& at) {
    // Plain SQL sets the exact time, which the store's own methods cannot do since they take it
    // from the clock. With both columns equal, the draft is no longer dirty.
    t_.Exec("UPDATE drafts SET updated_at = ? WHERE id = ?", at, id);
    ASSERT_TRUE(drafts_.MarkPushed(Bg(), id, "r-1", "msg-1", at));
  }

  TestDB t_;
  Drafts drafts_ = NewDrafts(t_.db());
};

TEST_F(DraftsTest, CreateAndGetRoundTrip) {
  model::Draft d = NewDraft("d_1");
  d.Cc = {{"", "cc@example.com"}};
  d.Bcc = {{"Hidden", "bcc@example.com"}};
  d.References = {"<a@x>"};
  d.InReplyToMessageID = "<a@x>";
  d.ThreadProviderID = "thr-1";
  d.ReplyToMessageID = "m_1";
  d.UpdatedAt = "ignored";
  d.PushedAt = "ignored";
  d.Attachments = {{.ID = "ignored"}};
  ASSERT_TRUE(drafts_.Create(Bg(), d));

  model::Draft got = Get("d_1");
  // A time such as 2999-01-01T00:00:00Z has 20 characters, so this shows that the database set the
  // value and the record's "ignored" was not stored.
  EXPECT_EQ(got.UpdatedAt.size(), 20u) << got.UpdatedAt;
  EXPECT_EQ(got.PushedAt, "");
  EXPECT_EQ(got.UnpushableAt, "");
  EXPECT_TRUE(got.Attachments.empty());
  // Starts from the record as written and replaces only what Create does not store, so the
  // comparison covers all the other fields at once.
  model::Draft want = d;
  want.UpdatedAt = got.UpdatedAt;
  want.PushedAt = "";
  want.Attachments.clear();
  EXPECT_EQ(got, want);
  EXPECT_EQ(t_.Text("SELECT to_json FROM drafts WHERE id = 'd_1'"),
            R"([{"name":"Bob \u003cb\u003e","email":"bob@example.com"}])");
  EXPECT_EQ(t_.Text("SELECT references_json FROM drafts WHERE id = 'd_1'"),
            R"(["\u003ca@x\u003e"])");

  // Lists left empty must be stored as [] and not as an empty string or null; the two columns
  // joined give [][].
  ASSERT_TRUE(drafts_.Create(Bg(), NewDraft("d_2")));
  EXPECT_EQ(t_.Text("SELECT references_json || cc_json FROM drafts WHERE id = 'd_2'"), "[][]");

  auto missing = drafts_.Get(Bg(), "d_none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), db::ErrNoRows));
}

TEST_F(DraftsTest, MalformedJSONColumnsReadAsEmpty) {
  ASSERT_TRUE(drafts_.Create(Bg(), NewDraft("d_1")));
  // One column is not JSON at all and the other is valid JSON of the wrong kind, an object; both
  // must read as empty while the other fields survive.
  t_.Exec("UPDATE drafts SET to_json = 'not json', references_json = '{\"a\":1}' WHERE id = 'd_1'");
  model::Draft got = Get("d_1");
  EXPECT_TRUE(got.To.empty());
  EXPECT_TRUE(got.References.empty());
  EXPECT_EQ(got.Subject, "Plans");
  EXPECT_EQ(got.Text, "hi");
}

TEST_F(DraftsTest, DirtyUntilPushedAndDirtyAgainAfterAnEditInTheSameSecond) {
  ASSERT_TRUE(drafts_.Create(Bg(), NewDraft("d_1")));
  EXPECT_EQ(DirtyIDs(), (std::vector<std::string>{"d_1"}));
  PushedAt("d_1", kFuture);
  EXPECT_TRUE(DirtyIDs().empty());

  // The clock is behind the recorded upload, as in an edit within the
  // upload's second: the edit must still be dirty.
  model::Draft edit = NewDraft("d_1");
  edit.Subject = "Plans v2";
  ASSERT_TRUE(drafts_.Update(Bg(), edit));
  model::Draft got = Get("d_1");
  // The clock is far behind 2999, so the larger value is the old time plus one second: 00:00:00
  // becomes 00:00:01, just past pushed_at.
  EXPECT_EQ(got.UpdatedAt, "2999-01-01T00:00:01Z");
  EXPECT_EQ(got.Subject, "Plans v2");
  EXPECT_EQ(got.ProviderDraftID, "r-1");
  EXPECT_EQ(got.PushedAt, kFuture);
  EXPECT_EQ(DirtyIDs(), (std::vector<std::string>{"d_1"}));

  // Attachment changes count as edits the same way.
  PushedAt("d_1", kFuture);
  ASSERT_TRUE(drafts_.AddAttachment(Bg(), {"da_1", "d_1", "a.pdf", "application/pdf", 3, "/x"}));
  EXPECT_EQ(DirtyIDs(), (std::vector<std::string>{"d_1"}));
  // Sets both times equal again, so the dirty state checked next can come only from the deletion.
  PushedAt("d_1", kFuture);
  ASSERT_TRUE(drafts_.DeleteAttachment(Bg(), "da_1"));
  EXPECT_EQ(DirtyIDs(), (std::vector<std::string>{"d_1"}));

  // With the clock ahead, an edit takes the clock's time.
  t_.Exec(
      "UPDATE drafts SET updated_at = '2001-01-01T00:00:00Z', pushed_at = '2001-01-01T00:00:00Z'");
  ASSERT_TRUE(drafts_.Update(Bg(), edit));
  // The old time plus one second is still in 2001, so the clock wins. The check needs a machine
  // clock later than 2020.
  EXPECT_GT(Get("d_1").UpdatedAt, "2020-01-01T00:00:00Z");
}

// Drafts created in quick succession can share the same second, so the times are set by hand. The
// two lists sort in opposite directions, and only ListDirty crosses accounts, which is why d_c is
// missing from the second.
TEST_F(DraftsTest, ListOrders) {
  for (const char* id : {"d_a", "d_b", "d_c"}) ASSERT_TRUE(drafts_.Create(Bg(), NewDraft(id)));
  t_.Exec("UPDATE drafts SET updated_at = '2024-01-02T00:00:00Z' WHERE id = 'd_a'");
  t_.Exec("UPDATE drafts SET updated_at = '2024-01-01T00:00:00Z' WHERE id = 'd_b'");
  t_.Exec("UPDATE drafts SET updated_at = '2024-01-03T00:00:00Z' WHERE id = 'd_c'");
  t_.Exec("UPDATE drafts SET account_id = 'a_2' WHERE id = 'd_c'");
  EXPECT_EQ(DirtyIDs(), (std::vector<std::string>{"d_b", "d_a", "d_c"}));
  auto listed = drafts_.ListByAccount(Bg(), "a_1");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].ID, "d_a");
  EXPECT_EQ((*listed)[1].ID, "d_b");
}

TEST_F(DraftsTest, UnpushableMarks) {
  ASSERT_TRUE(drafts_.Create(Bg(), NewDraft("d_1")));
  t_.Exec("UPDATE drafts SET updated_at = '2024-05-02T10:00:05Z'");
  // A refusal of older content leaves the newer content unblocked.
  ASSERT_TRUE(drafts_.MarkUnpushable(Bg(), "d_1", "2024-05-02T10:00:00Z"));
  EXPECT_EQ(Get("d_1").UnpushableAt, "");

  ASSERT_TRUE(drafts_.MarkUnpushable(Bg(), "d_1", "2024-05-02T10:00:05Z"));
  EXPECT_TRUE(Get("d_1").PushBlocked());
  // Adding an attachment moves updated_at but does not clear the mark, so the draft is both dirty
  // and blocked until Update is called.
  ASSERT_TRUE(drafts_.AddAttachment(Bg(), {"da_1", "d_1", "a.txt", "text/plain", 1, "/a"}));
  model::Draft got = Get("d_1");
  EXPECT_TRUE(got.PushBlocked());
  EXPECT_TRUE(got.Dirty());
  ASSERT_TRUE(drafts_.Update(Bg(), NewDraft("d_1")));
  EXPECT_FALSE(Get("d_1").PushBlocked());
}

TEST_F(DraftsTest, SetAccountForgetsServerStateAndMovesTheOwner) {
  ASSERT_TRUE(drafts_.Create(Bg(), NewDraft("d_1")));
  PushedAt("d_1", "2024-05-02T10:00:00Z");
  // The time equals the updated_at that PushedAt has just set; with any other value the mark would
  // not be stored and there would be nothing for SetAccount to clear.
  ASSERT_TRUE(drafts_.MarkUnpushable(Bg(), "d_1", "2024-05-02T10:00:00Z"));
  ASSERT_TRUE(drafts_.SetAccount(Bg(), "d_1", "a_2"));
  model::Draft got = Get("d_1");
  EXPECT_EQ(got.AccountID, "a_2");
  EXPECT_EQ(got.ProviderDraftID, "");
  EXPECT_EQ(got.ProviderMessageID, "");
  EXPECT_EQ(got.PushedAt, "");
  EXPECT_EQ(got.UnpushableAt, "");
  EXPECT_TRUE(got.Dirty());
  // The test has not called RememberAttachmentOwner yet, so this row must follow from the writes
  // to the draft itself.
  EXPECT_EQ(t_.Text("SELECT account_id FROM draft_attachment_owners WHERE draft_id = 'd_1'"),
            "a_2");

  ASSERT_TRUE(drafts_.RememberAttachmentOwner(Bg(), "d_1", "a_1"));
  ASSERT_TRUE(drafts_.RememberAttachmentOwner(Bg(), "d_gone", "a_2"));
  // The inner query sorts the rows so that the joined text comes out in a fixed order. d_gone
  // shows that an owner row needs no draft.
  EXPECT_EQ(t_.Text("SELECT group_concat(draft_id || '=' || account_id) FROM "
                    "(SELECT * FROM draft_attachment_owners ORDER BY draft_id)"),
            "d_1=a_1,d_gone=a_2");
}

TEST_F(DraftsTest, AttachmentsAndDelete) {
  ASSERT_TRUE(drafts_.Create(Bg(), NewDraft("d_1")));
  const model::DraftAttachment a1{"da_1", "d_1", "a.pdf", "application/pdf", 1234, "/files/a.pdf"};
  const model::DraftAttachment a2{"da_2", "d_1", "b.png", "image/png", 9, "/files/b.png"};
  ASSERT_TRUE(drafts_.AddAttachment(Bg(), a1));
  ASSERT_TRUE(drafts_.AddAttachment(Bg(), a2));
  // Comparing whole vectors also checks that attachments come back in the order they were added.
  EXPECT_EQ(Get("d_1").Attachments, (std::vector<model::DraftAttachment>{a1, a2}));
  auto one = drafts_.GetAttachment(Bg(), "da_2");
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, a2);
  auto none = drafts_.GetAttachment(Bg(), "da_9");
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), db::ErrNoRows));

  // An attachment of no draft fails and stores nothing.
  EXPECT_FALSE(drafts_.AddAttachment(Bg(), {"da_3", "d_none", "c", "text/plain", 1, "/c"}));
  EXPECT_EQ(t_.Int("SELECT COUNT(*) FROM draft_attachments WHERE id = 'da_3'"), 0);

  // Deleting an unknown attachment changes no draft.
  t_.Exec("UPDATE drafts SET updated_at = '2024-05-02T10:00:00Z'");
  ASSERT_TRUE(drafts_.DeleteAttachment(Bg(), "da_9"));
  EXPECT_EQ(Get("d_1").UpdatedAt, "2024-05-02T10:00:00Z");

  ASSERT_TRUE(drafts_.Delete(Bg(), "d_1"));
  // The attachment rows go with their draft, while the owner row checked next remains after it.
  EXPECT_EQ(t_.Int("SELECT COUNT(*) FROM draft_attachments"), 0);
  EXPECT_EQ(t_.Int("SELECT COUNT(*) FROM draft_attachment_owners WHERE draft_id = 'd_1'"), 1);
  // Ids of no draft change nothing and succeed.
  EXPECT_TRUE(drafts_.Delete(Bg(), "d_1"));
  EXPECT_TRUE(drafts_.Update(Bg(), NewDraft("d_1")));
  EXPECT_TRUE(drafts_.MarkPushed(Bg(), "d_1", "r", "m", "t"));
  EXPECT_EQ(t_.Int("SELECT COUNT(*) FROM drafts"), 0);
}

// d_empty is there so that a lookup by an empty id would have a row to find if the store ran the
// query.
TEST_F(DraftsTest, LookupsByServerIDs) {
  ASSERT_TRUE(drafts_.Create(Bg(), NewDraft("d_empty")));  // empty server ids
  model::Draft d = NewDraft("d_1");
  ASSERT_TRUE(drafts_.Create(Bg(), d));
  ASSERT_TRUE(drafts_.SetProviderIDs(Bg(), "d_1", "r-1", "msg-1"));

  auto by_msg = drafts_.ByProviderMessageID(Bg(), "a_1", "msg-1");
  ASSERT_TRUE(by_msg);
  EXPECT_EQ(by_msg->ID, "d_1");
  auto by_draft = drafts_.ByProviderDraftID(Bg(), "a_1", "r-1");
  ASSERT_TRUE(by_draft);
  EXPECT_EQ(by_draft->ID, "d_1");
  EXPECT_EQ(by_draft->PushedAt, "");  // SetProviderIDs records no upload

  // In turn: an empty id, an id that exists but under the other account, and an id no draft has.
  // Each must give the same not-found error.
  for (auto r : {drafts_.ByProviderMessageID(Bg(), "a_1", ""),
                 drafts_.ByProviderMessageID(Bg(), "a_2", "msg-1"),
                 drafts_.ByProviderDraftID(Bg(), "a_1", "r-2")}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), db::ErrNoRows));
  }
}

}  // namespace
}  // namespace varlo::repo
