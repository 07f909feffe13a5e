// What a pass or a dispatch leaves behind when it stops half-way: a failing
// write stands in for the crash, and the next run must complete the work
// exactly (derived state, folder windows, notifications, status, sends).

#include <gtest/gtest.h>

#include "internal/logging/logging.h"
#include "internal/sync/outboxtest.h"

namespace varlo::sync {
namespace {

using testing::Bg;
using testing::Harness;
using testing::kAccount;
using testing::LogCapture;
using testing::Minute;
using testing::Msg;
using testing::OutboxHarness;

// Threads whose stored counts or unread flag differ from their messages
// (a thread without messages included).
constexpr char kStaleThreads[] =
    "SELECT COUNT(*) FROM threads t WHERE t.message_count != (SELECT COUNT(*) FROM messages m "
    "WHERE m.thread_id = t.id) OR t.unread != (SELECT COALESCE(MAX(m.unread), 0) FROM messages m "
    "WHERE m.thread_id = t.id)";

// Fails every statement of `op` on `table` until dropped.
void Refuse(Harness& h, const std::string& name, const std::string& op, const std::string& table) {
  ASSERT_TRUE(h.db().Exec(Bg(), "CREATE TEMP TRIGGER " + name + " BEFORE " + op + " ON " + table +
                                    " BEGIN SELECT RAISE(ABORT, 'write refused'); END"));
}
void Allow(Harness& h, const std::string& name) {
  ASSERT_TRUE(h.db().Exec(Bg(), "DROP TRIGGER " + name));
}

TEST(Recovery, ThreadsChangeWithTheirMessages) {
  struct Case {
    const char* name;
    const char* op;  // the thread write that fails
    std::function<void(providertest::FakeProvider&)> change;
    const char* wantUnread;  // unread flag of "a" at the end; "<none>" when deleted
  };
  const Case cases[] = {
      {"deleted on the server", "DELETE",
       [](providertest::FakeProvider& p) { p.RemoveMessage("a"); }, "<none>"},
      {"read on the server", "UPDATE",
       [](providertest::FakeProvider& p) { p.SetUnread("a", false); }, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.p->PutMessage(Msg("a", {"INBOX"}));
    h.p->PutMessage(Msg("b", {"INBOX"}));
    ASSERT_TRUE(h.Delta());
    c.change(*h.p);

    Refuse(h, "no_thread_write", c.op, "threads");
    {
      LogCapture log;
      ASSERT_FALSE(h.Delta());
    }
    // Nothing of the message change stayed without its thread.
    EXPECT_EQ(h.Int(kStaleThreads), 0);
    EXPECT_EQ(h.Unread("a"), 1);

    Allow(h, "no_thread_write");
    ASSERT_TRUE(h.Delta());
    EXPECT_EQ(h.Int(kStaleThreads), 0);
    EXPECT_EQ(h.Text("SELECT COALESCE(MAX(unread), '<none>') FROM messages WHERE provider_id = "
                     "'a'"),
              c.wantUnread);
  }
}

TEST(Recovery, AFoundFolderKeepsItsMarkUntilItsWindowIsStored) {
  Harness h;
  ASSERT_TRUE(h.Delta());
  h.p->AddFolder({"A", "A", "", "custom"});
  h.p->AddFolder({"B", "B", "", "custom"});
  h.p->PutMessage(Msg("a1", {"A"}));
  h.p->PutMessage(Msg("b1", {"B"}));
  h.p->OnCall("ListWindow", [](const providertest::Call& c) -> base::Status {
    if (c.Args[0] == "B") return base::Error::New("window of B");
    return base::Ok();
  });
  {
    LogCapture log;
    ASSERT_FALSE(h.Delta(true));
  }
  EXPECT_EQ(h.Int("SELECT needs_window FROM folders WHERE provider_id = 'A'"), 0);
  EXPECT_EQ(h.Int("SELECT needs_window FROM folders WHERE provider_id = 'B'"), 1);

  // A restart, then a pass that does not list folders at all.
  h.p->OnCall("ListWindow", nullptr);
  h.Reopen();
  ASSERT_TRUE(h.Delta(false));
  EXPECT_EQ(h.FoldersOf("b1"), "B");
  EXPECT_EQ(h.Int("SELECT needs_window FROM folders WHERE provider_id = 'B'"), 0);
  EXPECT_EQ(h.Text("SELECT coverage FROM folders WHERE provider_id = 'B'"), "whole");
}

TEST(Recovery, AnExpiredTokenRechecksEveryStoredMessage) {
  Harness h;
  // Five old messages were stored while they were still in the window;
  // 500 newer ones have pushed them out of it since.
  for (int i = 0; i < 5; ++i) h.p->PutMessage(Msg("old" + std::to_string(i), {"INBOX"}, Minute(i)));
  ASSERT_TRUE(h.Delta());
  for (int i = 0; i < 500; ++i) {
    h.p->PutMessage(Msg("new" + std::to_string(i), {"INBOX"}, Minute(100 + i)));
  }
  ASSERT_TRUE(h.Delta());
  ASSERT_EQ(h.Messages(), 505);

  h.p->ExpireStateTokens();
  h.p->RemoveMessage("old1");
  h.p->SetUnread("old2", false);
  h.p->SetFolders("old3", {"Sent"});
  ASSERT_TRUE(h.Delta());
  EXPECT_EQ(h.Messages(), 504);
  EXPECT_EQ(h.Int("SELECT COUNT(*) FROM messages WHERE provider_id = 'old1'"), 0);
  EXPECT_EQ(h.Unread("old2"), 0);
  EXPECT_EQ(h.FoldersOf("old3"), "Sent");
  EXPECT_EQ(h.Int(kStaleThreads), 0);
}

TEST(Recovery, NewMailIsAnnouncedBeforeItLeavesTheBacklog) {
  Harness h;
  ASSERT_TRUE(h.Delta());
  int64_t pending_when_announced = -1;
  h.e->SetNewInbox([&](const std::string&, const std::vector<NewMessage>&) {
    pending_when_announced = h.Pending();
  });
  h.p->PutMessage(Msg("n1", {"INBOX"}));
  ASSERT_TRUE(h.Delta());
  // Still recorded when announced: a crash right after the announcement
  // announces again after the restart, one before it never loses it.
  EXPECT_EQ(pending_when_announced, 1);
  EXPECT_EQ(h.Pending(), 0);
}

TEST(Recovery, EveryPassEndsBySettingTheStatus) {
  struct Case {
    const char* name;
    std::optional<base::Error> fail;  // of ChangedSince
    const char* want;
  };
  const Case cases[] = {
      {"success", std::nullopt, "ok"},
      {"failure", base::Error::New("server went away"), "ok"},
      {"sign-in refused", base::Errorf("fake: %w", provider::ErrAuthenticationFailed),
       "auth-error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    ASSERT_TRUE(h.Delta());
    // A pass stopped between storing its token and its status.
    ASSERT_TRUE(h.db().Exec(Bg(), "UPDATE accounts SET status = 'syncing'"));
    h.Reopen();
    if (c.fail) h.p->FailNext("ChangedSince", *c.fail);
    LogCapture log;
    (void)h.Delta();
    EXPECT_EQ(h.Text("SELECT status FROM accounts"), c.want);
  }
}

TEST(Recovery, ASendThatReachedTheServerIsNeverMadeAgain) {
  OutboxHarness h;
  h.MakeDraft("d1");
  h.Enqueue(repo::kOutboxSend, OutboxHarness::DraftPayload("d1"));
  std::string message_id = h.Rows().at(0).MessageID;
  ASSERT_NE(message_id.find("@example.com"), std::string::npos) << message_id;

  // The server takes the message, then nothing after it can be recorded:
  // as after a crash, the row is still there on the next round.
  Refuse(h, "keep_rows", "DELETE", "outbox_actions");
  Refuse(h, "keep_drafts", "DELETE", "drafts");
  {
    LogCapture log;
    (void)h.Dispatch();
  }
  ASSERT_EQ(h.p->Sent().size(), 1u);
  EXPECT_EQ(h.p->Sent()[0].MessageID, message_id);
  Allow(h, "keep_rows");
  Allow(h, "keep_drafts");
  h.Reopen();
  ASSERT_TRUE(h.Dispatch());
  EXPECT_EQ(h.p->Sent().size(), 1u);
  // The recorded step already says the message is out: nothing to ask.
  EXPECT_EQ(h.p->CallCount("FindByMessageID"), 0u);
  EXPECT_TRUE(h.Rows().empty());
  EXPECT_EQ(h.Int("SELECT COUNT(*) FROM drafts"), 0);

  // A row marked sending whose message never arrived is sent, once.
  h.MakeDraft("d2");
  h.Enqueue(repo::kOutboxSend, OutboxHarness::DraftPayload("d2"));
  ASSERT_TRUE(h.db().Exec(Bg(), "UPDATE outbox_actions SET state = 'sending'"));
  ASSERT_TRUE(h.Dispatch());
  EXPECT_EQ(h.p->Sent().size(), 2u);
  EXPECT_TRUE(h.Rows().empty());
}

TEST(Recovery, ADraftUploadThatReachedTheServerIsTakenNotRepeated) {
  OutboxHarness h;
  h.MakeDraft("d1");
  h.Enqueue(repo::kOutboxSaveDraft, OutboxHarness::DraftPayload("d1"));
  Refuse(h, "keep_rows", "DELETE", "outbox_actions");
  Refuse(h, "no_push_record", "UPDATE", "drafts");
  {
    LogCapture log;
    (void)h.Dispatch();
  }
  ASSERT_EQ(h.p->Drafts().size(), 1u);
  // Unrecorded, the copy would be a stray: the row waits for its retry.
  ASSERT_EQ(h.Rows().size(), 1u);
  EXPECT_EQ(h.Rows()[0].Attempts, 1);
  Allow(h, "keep_rows");
  Allow(h, "no_push_record");
  ASSERT_TRUE(h.Dispatch("2024-05-02T10:05:00Z"));
  EXPECT_EQ(h.p->CallCount("SaveDraft"), 1u);
  auto drafts = h.p->Drafts();
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_EQ(h.Text("SELECT provider_draft_id FROM drafts"), drafts.begin()->first);
  EXPECT_TRUE(h.Rows().empty());
}

TEST(Recovery, NothingIsSentWhileTheOutboxCannotBeWritten) {
  OutboxHarness h;
  h.MakeDraft("d1");
  h.Enqueue(repo::kOutboxSend, OutboxHarness::DraftPayload("d1"));
  h.Enqueue(repo::kOutboxMarkRead, OutboxHarness::Ids({"x"}));
  Refuse(h, "full", "UPDATE", "outbox_actions");
  LogCapture log;
  for (int round = 0; round < 3; ++round) EXPECT_FALSE(h.Dispatch());
  EXPECT_TRUE(h.p->Sent().empty());
  // The round stops at the row whose failure could not be recorded.
  EXPECT_EQ(h.p->CallCount("ApplyAction"), 0u);
}

TEST(Recovery, DatabaseFailuresLogTheirOwnClass) {
  Harness h;
  ASSERT_TRUE(h.Delta());
  // A database that may grow no more: the next write that needs a page fails.
  int64_t pages = h.Int("PRAGMA page_count");
  ASSERT_TRUE(h.db().Exec(Bg(), "PRAGMA max_page_count = " + std::to_string(pages)));
  auto big = Msg("big", {"INBOX"});
  big.Text = std::string(200000, 'x');
  h.p->PutMessage(big);
  auto full = h.e->FetchAndStore(Bg(), kAccount, *h.p, {"big"});
  ASSERT_FALSE(full);
  EXPECT_EQ(logging::Classification(full.error()), "class=disk-full");

  auto ro = db::OpenReadOnly(h.t.path());
  ASSERT_TRUE(ro);
  auto refused = (*ro)->Exec(Bg(), "DELETE FROM messages");
  ASSERT_FALSE(refused);
  EXPECT_EQ(logging::Classification(refused.error()), "class=read-only");
}

TEST(Recovery, ACorruptSearchIndexIsFoundAndRebuilt) {
  Harness h;
  h.p->PutMessage(Msg("a", {"INBOX"}));
  ASSERT_TRUE(h.Delta());
  h.p->PutMessage(Msg("b", {"INBOX"}));
  ASSERT_TRUE(h.Delta());
  // Damage the index's leaf pages; with merges due at once, the next index
  // write reads them and fails.
  ASSERT_TRUE(h.db().Exec(Bg(),
                          "UPDATE search_index_data SET block = X'FFFFFFFFFFFFFFFF' "
                          "WHERE id > 10"));
  ASSERT_TRUE(
      h.db().Exec(Bg(), "INSERT INTO search_index (search_index, rank) VALUES ('crisismerge', 2)"));
  h.p->PutMessage(Msg("c", {"INBOX"}));
  LogCapture log;
  auto st = h.Delta();
  ASSERT_FALSE(st);
  EXPECT_EQ(logging::Classification(st.error()), "class=corrupt") << st.error().text();
  std::string text = log.Take();
  EXPECT_NE(text.find("search index: integrity check failed, index rebuilt"), std::string::npos)
      << text;

  ASSERT_TRUE(h.Delta());
  EXPECT_TRUE(
      h.db().Exec(Bg(), "INSERT INTO search_index (search_index) VALUES ('integrity-check')"));
  EXPECT_EQ(h.Int("SELECT COUNT(*) FROM search_index WHERE search_index MATCH 'body'"), 3);
}

}  // namespace
}  // namespace varlo::sync
