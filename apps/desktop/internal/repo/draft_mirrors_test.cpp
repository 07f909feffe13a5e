/*
 * Runs draft mirrors against a test database holding one account, a drafts folder, an inbox and
 * one draft, d_1. Tests compare the outcome string of a write or an upload, then read the affected
 * tables with SQL to see what was stored, often joining columns so that one string covers a whole
 * row. Steps inside a test build on each other, because a later call finds the mirror by the id an
 * earlier one stored on the draft.
 */
#include "internal/repo/draft_mirrors.h"

#include <gtest/gtest.h>

#include "internal/repo/drafts.h"
#include "internal/repo/outbox.h"
#include "internal/repo/testdb.h"

namespace varlo::repo {
namespace {

using testing::Bg;
using testing::TestDB;

// A fixed renderer, so expected values follow from the draft: text "tacos at noon" gives the
// snippet "snip: tacos at noon".
DraftMirrorBody Render(const model::Draft& d) {
  return {"<p>" + d.Text + "</p>", d.Text, "snip: " + d.Text};
}

class DraftMirrorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(t_.ok());
    t_.AddAccount("a_1", "ann@example.com");
    t_.Exec("UPDATE accounts SET display_name = 'Ann' WHERE id = 'a_1'");
    t_.Exec(
        "INSERT INTO folders (id, account_id, provider_id, name, role) VALUES "
        "('f_drafts', 'a_1', 'Drafts', 'Drafts', 'drafts'), "
        "('f_inbox', 'a_1', 'INBOX', 'Inbox', 'inbox')");
    // The recipients cover separate cases: Bob has no name, which must still hold its place in the
    // index text, and the Bcc address must not reach the mirror.
    model::Draft d;
    d.ID = "d_1";
    d.AccountID = "a_1";
    d.To = {{"", "bob@example.com"}};
    d.Cc = {{"Cy", "cy@example.com"}};
    d.Bcc = {{"Hidden", "hidden@example.com"}};
    d.Subject = "Lunch";
    d.Text = "tacos at noon";
    ASSERT_TRUE(drafts_.Create(Bg(), d));
    // Pins the time after Create, so the dates checked later are exact.
    t_.Exec("UPDATE drafts SET updated_at = '2024-05-02T10:00:00Z' WHERE id = 'd_1'");
  }

  // gtest evaluates the streamed message only when the check fails, so error() is not called on a
  // success. The fallback string equals no outcome, so the caller's comparison fails too.
  std::string Write(std::string_view id = "d_1", const DraftMirrorRender& render = Render) {
    auto r = mirrors_.Write(Bg(), id, render);
    EXPECT_TRUE(r) << r.error().text();
    return r ? r->Outcome : "<error>";
  }

  // The server draft id and pushed_at are the same in each call; pushed_at equals the updated_at
  // that SetUp gives the draft.
  std::string Rekey(std::string_view provider_message_id, std::string_view id = "d_1") {
    auto r = mirrors_.MarkPushed(Bg(), id, "r-1", provider_message_id, "2024-05-02T10:00:00Z");
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : "<error>";
  }

  int64_t Rows(std::string_view table) {
    return t_.Int("SELECT COUNT(*) FROM " + std::string(table));
  }

  TestDB t_;
  Drafts drafts_ = NewDrafts(t_.db());
  DraftMirrors mirrors_ = NewDraftMirrors(t_.db());
};

TEST_F(DraftMirrorsTest, FirstWriteCreatesThenUpdatesInPlace) {
  EXPECT_EQ(Write(), "created");
  EXPECT_EQ(t_.Text("SELECT provider_message_id FROM drafts WHERE id = 'd_1'"),
            "varlo-local:draft:d_1");
  // Storing the mirror id is no edit: the draft stays as dirty as it was.
  EXPECT_EQ(t_.Text("SELECT updated_at FROM drafts WHERE id = 'd_1'"), "2024-05-02T10:00:00Z");

  // The draft names no thread, so the mirror gets a local one. The two 1s are the message count
  // and has_draft, and with the mirror as the only message list_at is its date.
  EXPECT_EQ(t_.Text("SELECT provider_id || '|' || subject || '|' || participants || '|' || "
                    "last_message_at || '|' || message_count || '|' || has_draft || '|' || list_at "
                    "FROM threads"),
            "varlo-local:thread:d_1|Lunch|Ann|2024-05-02T10:00:00Z|1|1|2024-05-02T10:00:00Z");
  const std::string msg =
      t_.Text("SELECT id FROM messages WHERE provider_id = 'varlo-local:draft:d_1'");
  // bcc_json stays an empty array though the draft has a Bcc recipient. The ending 0fetched is
  // unread 0 followed by body_state.
  EXPECT_EQ(
      t_.Text("SELECT from_json || to_json || cc_json || bcc_json || '|' || date || '|' || "
              "snippet || '|' || unread || body_state FROM messages WHERE id = ?",
              msg),
      R"([{"name":"Ann","email":"ann@example.com"}][{"name":"","email":"bob@example.com"}])"
      R"([{"name":"Cy","email":"cy@example.com"}][]|2024-05-02T10:00:00Z|snip: tacos at noon|0fetched)");
  EXPECT_EQ(t_.Text("SELECT folder_id FROM message_folders WHERE message_id = ?", msg), "f_drafts");
  EXPECT_EQ(t_.Text("SELECT html FROM message_bodies WHERE message_id = ?", msg),
            "<p>tacos at noon</p>");
  EXPECT_EQ(
      t_.Text("SELECT participants || '|' || body FROM search_index WHERE message_id = ?", msg),
      "Ann ann@example.com  bob@example.com Cy cy@example.com|tacos at noon");

  // An edit with an attachment: same rows, new values.
  t_.Exec("UPDATE drafts SET subject = 'Lunch?', text = '  ', updated_at = '2024-05-02T10:05:00Z'");
  ASSERT_TRUE(
      drafts_.AddAttachment(Bg(), {"da_1", "d_1", "menu.pdf", "application/pdf", 10, "/m"}));
  // Found through the id the first write stored on the draft, so the row counts below stay at 1.
  EXPECT_EQ(Write(), "updated");
  EXPECT_EQ(Rows("messages"), 1);
  EXPECT_EQ(Rows("threads"), 1);
  EXPECT_EQ(Rows("search_index"), 1);
  EXPECT_EQ(t_.Text("SELECT subject || has_attachments FROM messages WHERE id = ?", msg),
            "Lunch?1");
  EXPECT_EQ(t_.Text("SELECT subject || has_attachments FROM threads"), "Lunch?1");
  // Blank rendered text: the subject is what search finds.
  EXPECT_EQ(t_.Text("SELECT body FROM search_index WHERE message_id = ?", msg), "Lunch?");
}

TEST_F(DraftMirrorsTest, ReplyDraftJoinsItsConversation) {
  t_.Exec(
      "INSERT INTO threads (id, account_id, provider_id, subject, last_message_at) "
      "VALUES ('t_conv', 'a_1', 'thr-9', 'Trip', '2024-05-01T09:00:00Z')");
  t_.Exec(
      "INSERT INTO messages (id, account_id, thread_id, provider_id, subject, date, snippet, "
      "from_json) "
      "VALUES ('m_in', 'a_1', 't_conv', 'p-in', 'Trip', '2024-05-01T09:00:00Z', 'when?', "
      "'[{\"name\":\"Bob\",\"email\":\"bob@example.com\"}]')");
  t_.Exec("INSERT INTO message_folders VALUES ('m_in', 'f_inbox')");
  // Naming thr-9 makes the mirror join t_conv; otherwise it would start a local thread and the
  // thread count would be 2.
  t_.Exec("UPDATE drafts SET thread_provider_id = 'thr-9', subject = 'Re: Trip'");

  EXPECT_EQ(Write(), "created");
  EXPECT_EQ(Rows("threads"), 1);
  // The draft moves subject, last_message_at and the count, while list_subject and list_at stay
  // with the inbox message of the day before.
  EXPECT_EQ(t_.Text("SELECT subject || '|' || last_message_at || '|' || message_count || '|' || "
                    "has_draft || '|' || list_subject || '|' || list_at || '|' || participants "
                    "FROM threads"),
            "Re: Trip|2024-05-02T10:00:00Z|2|1|Trip|2024-05-01T09:00:00Z|Bob, Ann");
}

TEST_F(DraftMirrorsTest, OutcomesThatWriteNothing) {
  EXPECT_EQ(Write("d_none"), "missing_draft");

  // A send row naming the draft blocks; one whose payload is not JSON does not.
  auto outbox = NewOutbox(t_.db());
  ASSERT_TRUE(outbox.Enqueue(Bg(), {.AccountID = "a_1",
                                    .Kind = "send",
                                    .Payload = "{oops",
                                    .NextAttemptAt = "2024-05-02T10:00:06Z"}));
  auto id = outbox.Enqueue(Bg(), {.AccountID = "a_1",
                                  .Kind = "send",
                                  .Payload = sendActionPayload{"d_1"}.Encode(),
                                  .NextAttemptAt = "2024-05-02T10:00:06Z"});
  ASSERT_TRUE(id);
  EXPECT_EQ(Write(), "send_pending");
  EXPECT_EQ(Rows("messages") + Rows("threads") + Rows("search_index"), 0);
  EXPECT_EQ(t_.Text("SELECT provider_message_id FROM drafts"), "");
  // Lifts the block, so the next Write gets as far as the folder check.
  ASSERT_TRUE(outbox.Complete(Bg(), *id));

  t_.Exec("UPDATE folders SET role = 'custom' WHERE id = 'f_drafts'");
  EXPECT_EQ(Write(), "no_drafts_folder");
  EXPECT_EQ(t_.Text("SELECT provider_message_id FROM drafts"), "");
  EXPECT_EQ(Rows("messages") + Rows("threads"), 0);

  t_.Exec("UPDATE folders SET role = 'drafts' WHERE id = 'f_drafts'");
  EXPECT_EQ(Write(), "created");

  // Goes through every outcome Write can set; only created and updated count as a change.
  for (auto [outcome, changed] :
       std::vector<std::pair<std::string_view, bool>>{{"missing_draft", false},
                                                      {"send_pending", false},
                                                      {"no_drafts_folder", false},
                                                      {"created", true},
                                                      {"updated", true}}) {
    EXPECT_EQ(DraftMirrorWrite{std::string(outcome)}.Changed(), changed) << outcome;
  }
}

TEST_F(DraftMirrorsTest, AFailedWriteLeavesNothingBehind) {
  // Aborts the body insert, by which time the draft's id, the thread, the message and its folder
  // row are already written, so the checks below prove a rollback and not just an early exit.
  t_.Exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON message_bodies BEGIN SELECT RAISE(ABORT, 'disk'); "
      "END");
  auto r = mirrors_.Write(Bg(), "d_1", Render);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "disk");
  EXPECT_EQ(t_.Text("SELECT provider_message_id FROM drafts"), "");
  EXPECT_EQ(Rows("messages") + Rows("threads") + Rows("message_folders") + Rows("search_index"), 0);
}

TEST_F(DraftMirrorsTest, MarkPushedOutcomes) {
  ASSERT_EQ(Write(), "created");
  const std::string mirror = t_.Text("SELECT id FROM messages");

  // Same id (or none given): the draft records the upload, the mirror stays.
  EXPECT_EQ(Rekey(""), "unchanged");
  EXPECT_EQ(
      t_.Text(
          "SELECT provider_draft_id || '|' || provider_message_id || '|' || pushed_at FROM drafts"),
      "r-1|varlo-local:draft:d_1|2024-05-02T10:00:00Z");

  EXPECT_EQ(Rekey("srv-1"), "rekeyed");
  // The row keeps its own id; only provider_id moves from the local id to srv-1.
  EXPECT_EQ(t_.Text("SELECT provider_id FROM messages WHERE id = ?", mirror), "srv-1");
  EXPECT_EQ(t_.Text("SELECT provider_message_id FROM drafts"), "srv-1");
  // Later writes update the mirror under the server's id.
  EXPECT_EQ(Write(), "updated");

  // A sync stored the server's copy of a newer upload: the mirror goes.
  const std::string thread = t_.Text("SELECT thread_id FROM messages WHERE id = ?", mirror);
  // Placed in the mirror's thread, so after the merge that thread must count 1 message, not 2.
  t_.Exec(
      "INSERT INTO messages (id, account_id, thread_id, provider_id, subject, date) "
      "VALUES ('m_srv', 'a_1', ?, 'srv-2', 'Lunch', '2024-05-02T10:00:30Z')",
      thread);
  t_.Exec("INSERT INTO message_folders VALUES ('m_srv', 'f_drafts')");
  EXPECT_EQ(Rekey("srv-2"), "merged");
  EXPECT_EQ(t_.Text("SELECT group_concat(id) FROM messages"), "m_srv");
  // The mirror's entry is gone, and the server's copy was inserted with plain SQL, so it has no
  // entry of its own.
  EXPECT_EQ(Rows("search_index"), 0);
  EXPECT_EQ(t_.Text("SELECT message_count || '|' || last_message_at FROM threads"),
            "1|2024-05-02T10:00:30Z");

  // The draft's id moved on but no message carries the old one.
  t_.Exec("UPDATE drafts SET provider_message_id = 'srv-gone'");
  // There is no mirror to move, yet the new id is still recorded on the draft.
  EXPECT_EQ(Rekey("srv-3"), "no_mirror");
  EXPECT_EQ(t_.Text("SELECT provider_message_id FROM drafts"), "srv-3");

  // The draft is looked up first, so an unknown one gives missing_draft before any mirror is
  // searched for.
  EXPECT_EQ(Rekey("srv-4", "d_none"), "missing_draft");
}

}  // namespace
}  // namespace varlo::repo
