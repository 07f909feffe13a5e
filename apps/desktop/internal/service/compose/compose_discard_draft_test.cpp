/*
 * Drives Compose::DiscardDraftMessage through its five successful outcomes and two failures,
 * against a real store and a fake provider. Each success case arranges which ids the local draft,
 * the stored message and the fake server share, since that alone decides the branch taken. Discard
 * then runs the call and gathers the returned draft id, the outcome word from the log and the
 * queued operations. The tests compare these with what is left in the store, on disk and on the
 * fake server.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/model/provider_id.h"
#include "internal/service/compose/composetest.h"

namespace varlo::service::testing {
namespace {

namespace fs = std::filesystem;

class DiscardDraftMessageTest : public ::testing::Test, public ComposeWorld {
 protected:
  void SetUp() override {
    fake = Account("a1", "imap", {{"drafts", "Drafts"}});
    BuildCompose();
  }

  // A local draft with one attachment file.
  model::Draft LocalDraft() {
    auto d = compose->StartDraft({"a1"});
    EXPECT_TRUE(d) << d.error().text();
    fs::path dir = fs::path(data.path()) / "draft_attachments" / d->ID / "da1";
    fs::create_directories(dir);
    std::ofstream((dir / "a.txt").string()) << "x";
    // The file on disk and this row belong together: the discard has to remove the file as well as
    // the draft.
    EXPECT_TRUE(repo::Drafts(h.t.db()).AddAttachment(
        Bg(), {"da1", d->ID, "a.txt", "text/plain", 1, (dir / "a.txt").string()}));
    return *d;
  }

  // A message of the Drafts folder that the server holds too (so a sync
  // leaves it alone); its local id.
  std::string ServerMessage(const std::string& pid) {
    Thread("a1", "th-" + pid, {{pid, {"f-a1-drafts"}}});
    provider::Message m = Msg(pid);
    // The server's own folder id as given in SetUp, while the stored message above uses the local
    // id f-a1-drafts.
    m.FolderProviderIDs = {"Drafts"};
    fake->PutMessage(m);
    return "m-a1-" + pid;
  }

  struct Outcome {
    std::string id, outcome;
    std::vector<Row> rows;
  };

  Outcome Discard(const std::string& message_id) {
    // Read before the call, because a successful discard may delete the message row.
    std::string thread = h.t.Text("SELECT thread_id FROM messages WHERE id = ?", message_id);
    // Held until the function returns, so Rows() below still sees what the discard queued.
    auto hold = HoldDispatch("a1");
    LogCapture log;
    auto r = compose->DiscardDraftMessage(thread, message_id);
    std::string text = log.Take();
    EXPECT_TRUE(r) << r.error().text();
    EXPECT_EQ(Count(text, "discard Draft message started"), 1) << text;
    Outcome out;
    // An empty id is a valid result when no local draft was involved, so a failure needs a
    // different value.
    out.id = r ? *r : "<error>";
    size_t at = text.find("outcome=");
    // 8 is the length of "outcome=", so a log line ending in "outcome=local_draft" yields
    // "local_draft".
    if (at != std::string::npos) out.outcome = text.substr(at + 8, text.find('\n', at) - at - 8);
    out.rows = Rows();
    return out;
  }

  // For "sd-1" the payload is {"provider_draft_id":"sd-1"}; comparing the whole vector also proves
  // nothing else was queued.
  std::vector<Row> DiscardRow(const std::string& provider_draft_id) {
    return {{"discard_draft", R"({"provider_draft_id":")" + provider_draft_id + "\"}",
             "2026-12-16T10:00:00Z"}};
  }

  std::shared_ptr<providertest::FakeProvider> fake;
};

TEST_F(DiscardDraftMessageTest, TheMirrorOfANeverUploadedDraftTakesTheDraftAndItsFiles) {
  model::Draft d = LocalDraft();
  ASSERT_TRUE(h.engine->WriteDraftMirror(Bg(), d.ID));
  std::string pid = Draft(d.ID).ProviderMessageID;
  ASSERT_TRUE(model::IsLocalProviderID(pid));
  std::string mirror = h.t.Text("SELECT id FROM messages WHERE provider_id = ?", pid);

  Outcome o = Discard(mirror);
  EXPECT_EQ(o.id, d.ID);
  EXPECT_EQ(o.outcome, "local_draft");
  EXPECT_EQ(o.rows, std::vector<Row>{});
  EXPECT_FALSE(DraftExists(d.ID));
  EXPECT_FALSE(fs::exists(fs::path(data.path()) / "draft_attachments" / d.ID / "da1"));
  EXPECT_EQ(MessagesWithProviderID(pid), 0);
  // The draft is found by the mirror's message id, which returns before a provider is even
  // fetched.
  EXPECT_EQ(fake->CallCount("DraftIDForMessage"), 0u);
}

TEST_F(DiscardDraftMessageTest, TheServerCopyOfAnUploadedDraftQueuesItsServerDeletion) {
  model::Draft d = LocalDraft();
  // Binds the draft to srv1, so the lookup by message id succeeds and the fake needs no draft
  // entry for it.
  MarkUploaded(d.ID, "sd-1", "srv1");
  std::string msg = ServerMessage("srv1");

  Outcome o = Discard(msg);
  EXPECT_EQ(o.id, d.ID);
  EXPECT_EQ(o.outcome, "local_draft");
  EXPECT_EQ(o.rows, DiscardRow("sd-1"));
  EXPECT_FALSE(DraftExists(d.ID));
  EXPECT_EQ(MessagesWithProviderID("srv1"), 0);
}

TEST_F(DiscardDraftMessageTest, AServerCopyWithANewMessageIdFindsItsDraftByServerDraftId) {
  model::Draft d = LocalDraft();
  MarkUploaded(d.ID, "sd-2", "srv-old");
  std::string msg = ServerMessage("srv-new");
  // The draft still carries srv-old, so the lookup by message id misses; only the server's answer
  // sd-2 for srv-new leads back to it.
  fake->PutDraft("sd-2", "srv-new");

  Outcome o = Discard(msg);
  EXPECT_EQ(o.id, d.ID);
  EXPECT_EQ(o.outcome, "rotated_local_draft");
  EXPECT_EQ(o.rows, DiscardRow("sd-2"));
  EXPECT_FALSE(DraftExists(d.ID));
  EXPECT_FALSE(fs::exists(fs::path(data.path()) / "draft_attachments" / d.ID / "da1"));
  EXPECT_EQ(MessagesWithProviderID("srv-new"), 0);
}

TEST_F(DiscardDraftMessageTest, ADraftFromAnotherDeviceIsDeletedOnTheServer) {
  std::string msg = ServerMessage("srv-x");
  fake->PutDraft("sd-x", "srv-x");

  Outcome o = Discard(msg);
  EXPECT_EQ(o.id, "");
  EXPECT_EQ(o.outcome, "server_draft");
  EXPECT_EQ(o.rows, DiscardRow("sd-x"));
  EXPECT_EQ(MessagesWithProviderID("srv-x"), 0);
  EXPECT_EQ(h.t.Int("SELECT COUNT(*) FROM drafts"), 0);
}

TEST_F(DiscardDraftMessageTest, ADraftAlreadyGoneOnTheServerIsLeftToASync) {
  // Without a PutDraft the fake knows the message but no draft for it, which ends in the not-found
  // branch.
  std::string msg = ServerMessage("srv-gone");
  Outcome o = Discard(msg);
  EXPECT_EQ(o.id, "");
  EXPECT_EQ(o.outcome, "already_gone");
  EXPECT_EQ(o.rows, std::vector<Row>{});
  // This branch leaves the message for the sync to remove, and the fake server still holds it.
  EXPECT_EQ(MessagesWithProviderID("srv-gone"), 1);
  // The sync runs in the background, so its event has to be waited for.
  EXPECT_TRUE(WaitUntil([&] { return h.shell->Count(R"(sync:updated {"account_id":"a1"})") > 0; }));
}

TEST_F(DiscardDraftMessageTest, AMirrorWhoseDraftIsGoneIsRemoved) {
  // The local prefix makes this an id no server knows, and no draft row is bound to it.
  std::string pid = "varlo-local:draft:d-gone";
  Thread("a1", "th-orphan", {{pid, {"f-a1-drafts"}}});
  Outcome o = Discard("m-a1-" + pid);
  EXPECT_EQ(o.id, "");
  EXPECT_EQ(o.outcome, "orphaned_local_mirror");
  EXPECT_EQ(o.rows, std::vector<Row>{});
  EXPECT_EQ(MessagesWithProviderID(pid), 0);
  EXPECT_EQ(fake->CallCount("DraftIDForMessage"), 0u);
}

TEST_F(DiscardDraftMessageTest, FailuresAreLoggedAndReturned) {
  std::string in_inbox = Thread("a1", "th-in", {{"in1", {"f-a1-inbox"}}});
  {
    LogCapture log;
    // Fails in the folder check, before an account operation begins.
    auto r = compose->DiscardDraftMessage(in_inbox, "m-a1-in1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "message m-a1-in1 is not a draft in thread " + in_inbox);
    EXPECT_NE(log.Take().find("discard Draft message lookup"), std::string::npos);
  }
  std::string msg = ServerMessage("srv-err");
  // Any error other than draft-not-found is passed on instead of counting as already gone.
  fake->FailNext("DraftIDForMessage", base::Error::New("server unavailable"));
  LogCapture log;
  auto r = compose->DiscardDraftMessage(
      h.t.Text("SELECT thread_id FROM messages WHERE id = ?", msg), msg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "server unavailable");
  std::string text = log.Take();
  EXPECT_NE(text.find("discard Draft message failed"), std::string::npos) << text;
  EXPECT_EQ(text.find("outcome="), std::string::npos);
  // The stored message is cleared only after the discard has succeeded or been queued, so a
  // failure keeps it visible.
  EXPECT_EQ(MessagesWithProviderID("srv-err"), 1);
}

}  // namespace
}  // namespace varlo::service::testing
