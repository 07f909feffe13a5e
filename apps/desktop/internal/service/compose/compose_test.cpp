#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/model/provider_id.h"
#include "internal/repo/draft_mirrors.h"
#include "internal/service/compose/composetest.h"

namespace varlo::service::testing {
namespace {

namespace fs = std::filesystem;

class ComposeTest : public ::testing::Test, public ComposeWorld {
 protected:
  void SetUp() override {
    // A sync a dispatch starts keeps the folders the server lists.
    for (const char* id : {"a1", "a2"}) {
      Account(id, "imap", {{"drafts", "Drafts"}})->AddFolder({"Drafts", "Drafts", "", "drafts"});
    }
    BuildCompose();
  }

  model::Draft Start(const std::string& account = "a1") {
    auto d = compose->StartDraft({account});
    EXPECT_TRUE(d) << d.error().text();
    return d ? *d : model::Draft{};
  }

  // A file in the draft's attachment folder, as AddAttachment leaves it.
  std::string AttachFile(const std::string& draft_id, const std::string& att_id) {
    fs::path dir = fs::path(data.path()) / "draft_attachments" / draft_id / att_id;
    fs::create_directories(dir);
    std::string file = (dir / "a.txt").string();
    std::ofstream(file) << "x";
    model::DraftAttachment a{att_id, draft_id, "a.txt", "text/plain", 1, file};
    EXPECT_TRUE(repo::Drafts(h.t.db()).AddAttachment(Bg(), a));
    return file;
  }

  // A stored message standing for the draft in a1's Drafts folder.
  void Mirror(const std::string& pid) {
    Thread("a1", "th-" + pid, {{pid, {"f-a1-drafts"}}});
  }
};

TEST_F(ComposeTest, SignatureGoesAboveTheBody) {
  struct Case {
    const char* name;
    std::string signature, html, text;
    std::string want_html, want_text;
  };
  const Case cases[] = {
      {"new draft, no signature", "", "", "", "", ""},
      {"new draft, two lines", "A\nB", "", "", "<p></p><p>A<br>B</p>", "\n\nA\nB"},
      {"markup is escaped in the html only", "<b>x</b> & 'y\"", "", "",
       "<p></p><p>&lt;b&gt;x&lt;/b&gt; &amp; &#39;y&#34;</p>", "\n\n<b>x</b> & 'y\""},
      {"quote below the signature", "S", "<blockquote>q</blockquote>", "> q",
       "<p></p><p>S</p><blockquote>q</blockquote>", "\n\nS\n\n> q"},
      {"no signature, quote gets an empty paragraph", "", "<blockquote>q</blockquote>", "> q",
       "<p></p><blockquote>q</blockquote>", "\n\n> q"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(settings->SetSignature("a1", c.signature));
    model::Draft d;
    d.AccountID = "a1";
    d.HTML = c.html;
    d.Text = c.text;
    ASSERT_TRUE(compose->applySignature(d));
    EXPECT_EQ(d.HTML, c.want_html) << c.name;
    EXPECT_EQ(d.Text, c.want_text) << c.name;
  }

  ASSERT_TRUE(settings->SetSignature("a1", "A\nB"));
  auto d = Start();
  EXPECT_EQ(d.HTML, "<p></p><p>A<br>B</p>");
  EXPECT_EQ(d.Text, "\n\nA\nB");
  EXPECT_EQ(d.ID.substr(0, 1), "d");
  EXPECT_TRUE(d.Dirty());
}

TEST_F(ComposeTest, SaveDraftKeepsUsableRecipientsAndDerivesText) {
  auto d = Start();
  SaveDraftInput in;
  in.ID = d.ID;
  in.To = {{"Blank", ""}, {"Spaces", "   "}, {"Kept", "  bob@example.com "}, {"", "c@x.org"}};
  in.Cc = {{"", " "}};
  in.Subject = "Hello";
  in.HTML = "<p>One</p><p>Two</p>";
  auto saved = compose->SaveDraft(in);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->To, (std::vector<model::Address>{{"Kept", "  bob@example.com "}, {"", "c@x.org"}}));
  EXPECT_TRUE(saved->Cc.empty());
  EXPECT_EQ(saved->Subject, "Hello");
  EXPECT_EQ(saved->Text, "One\nTwo");
  EXPECT_EQ(Draft(d.ID), *saved);

  auto missing = compose->SaveDraft({.ID = "d-missing"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), db::ErrNoRows));
}

// A page that dies before the first push must still find the saved text
// from the Drafts folder.
TEST_F(ComposeTest, ASavedNewDraftIsListedInDraftsBeforeItsFirstPush) {
  auto hold = HoldDispatch("a1");
  auto d = Start();
  const std::string mirror = model::LocalDraftMessageProviderID(d.ID);
  auto subject = [&] {
    return h.t.Text("SELECT subject FROM messages WHERE provider_id = ?", mirror);
  };

  // Only a recipient, as a new message to a contact: still untouched.
  ASSERT_TRUE(compose->SaveDraft({.ID = d.ID, .To = {{"", "bob@example.com"}}}));
  EXPECT_EQ(MessagesWithProviderID(mirror), 0);
  EXPECT_EQ(Draft(d.ID).ProviderMessageID, "");

  auto saved = compose->SaveDraft(
      {.ID = d.ID, .To = {{"", "bob@example.com"}}, .Subject = "Plans", .HTML = "<p>First</p>"});
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->ProviderMessageID, mirror);
  EXPECT_EQ(FoldersOf("a1", mirror), Ids{"f-a1-drafts"});
  EXPECT_TRUE(saved->Dirty()) << "listing is no upload";
  EXPECT_TRUE(Rows().empty()) << "nothing goes to the server before the push";

  // Later saves keep the listing current, and the row opens the local text.
  ASSERT_TRUE(compose->SaveDraft({.ID = d.ID, .Subject = "Plans v2", .HTML = "<p>Second</p>"}));
  EXPECT_EQ(subject(), "Plans v2");
  auto opened = compose->OpenDraftThread(
      h.t.Text("SELECT thread_id FROM messages WHERE provider_id = ?", mirror));
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened->ID, d.ID);
  EXPECT_EQ(opened->HTML, "<p>Second</p>");

  // Once on the server its own copy is the listing.
  MarkUploaded(d.ID, "pd1", "pm1");
  ASSERT_TRUE(compose->SaveDraft({.ID = d.ID, .Subject = "Plans v3"}));
  EXPECT_EQ(subject(), "Plans v2");

  auto other = Start();
  ASSERT_TRUE(compose->SaveDraft({.ID = other.ID, .HTML = "<p>x</p>"}));
  ASSERT_TRUE(compose->Discard(other.ID));
  EXPECT_EQ(MessagesWithProviderID(model::LocalDraftMessageProviderID(other.ID)), 0);
}

// A new draft holding only an attachment is listed at once too, and its
// listing follows the attachments until the server holds it.
TEST_F(ComposeTest, ANewDraftWithOnlyAnAttachmentIsListedAtOnce) {
  auto hold = HoldDispatch("a1");
  auto d = Start();
  const std::string mirror = model::LocalDraftMessageProviderID(d.ID);
  const std::string updated = R"(sync:updated {"account_id":"a1"})";
  auto attachments_flag = [&] {
    return h.t.Int("SELECT has_attachments FROM messages WHERE provider_id = ?", mirror);
  };
  int events = h.shell->Count(updated);
  auto a = compose->AddAttachment({d.ID, "plan.pdf", "application/pdf", "JVBERi0="});
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(FoldersOf("a1", mirror), Ids{"f-a1-drafts"});
  EXPECT_EQ(attachments_flag(), 1);
  EXPECT_EQ(h.shell->Count(updated), events + 1);
  EXPECT_TRUE(Rows().empty()) << "listing is no upload";

  ASSERT_TRUE(compose->RemoveAttachment(a->ID));
  EXPECT_EQ(attachments_flag(), 0);
  EXPECT_EQ(FoldersOf("a1", mirror), Ids{"f-a1-drafts"});

  // Once on the server its own copy is the listing.
  auto up = Start();
  MarkUploaded(up.ID, "pd1", "pm1");
  ASSERT_TRUE(compose->AddAttachment({up.ID, "b.txt", "text/plain", "Yg=="}));
  EXPECT_EQ(MessagesWithProviderID(model::LocalDraftMessageProviderID(up.ID)), 0);
  EXPECT_EQ(MessagesWithProviderID("pm1"), 0);
}

TEST_F(ComposeTest, PushDraftQueuesOneUploadAndOnlyWhenDirty) {
  auto hold = HoldDispatch("a1");
  auto d = Start();
  ASSERT_TRUE(compose->PushDraft(d.ID));
  ASSERT_TRUE(compose->PushDraft(d.ID));
  const std::string upload = repo::sendActionPayload{d.ID}.Encode();
  EXPECT_EQ(Rows(), (std::vector<Row>{{"save_draft", upload, "2026-12-16T10:00:00Z"}}));
  // The first push wrote the local mirror into the Drafts folder.
  EXPECT_EQ(Draft(d.ID).ProviderMessageID, model::LocalDraftMessageProviderID(d.ID));
  EXPECT_EQ(FoldersOf("a1", model::LocalDraftMessageProviderID(d.ID)), Ids{"f-a1-drafts"});

  // Clean: no mirror write, nothing queued.
  h.t.Exec("DELETE FROM outbox_actions");
  MarkUploaded(d.ID, "pd1", "pm1");
  ASSERT_TRUE(compose->PushDraft(d.ID));
  EXPECT_TRUE(Rows().empty());

  // Refused by the server: mirrored but not queued, until the next save.
  h.SetNow("2026-12-16T10:00:05Z");
  ASSERT_TRUE(compose->SaveDraft({.ID = d.ID, .Subject = "v2"}));
  auto refused = Draft(d.ID);
  ASSERT_TRUE(repo::Drafts(h.t.db()).MarkUnpushable(Bg(), d.ID, refused.UpdatedAt));
  ASSERT_TRUE(compose->PushDraft(d.ID));
  EXPECT_TRUE(Rows().empty());
  ASSERT_TRUE(compose->SaveDraft({.ID = d.ID, .Subject = "v3"}));
  EXPECT_FALSE(Draft(d.ID).PushBlocked());
  ASSERT_TRUE(compose->PushDraft(d.ID));
  EXPECT_EQ(Rows().size(), 1u);

  EXPECT_TRUE(compose->PushDraft("d-missing"));
  EXPECT_TRUE(compose->Discard("d-missing"));
}

TEST_F(ComposeTest, SetDraftAccountDropsTheServerCopyOnlyWhenThereIsOne) {
  auto hold1 = HoldDispatch("a1");
  auto hold2 = HoldDispatch("a2");
  auto local = Start();
  auto moved = compose->SetDraftAccount({local.ID, "a2"});
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(moved->AccountID, "a2");
  EXPECT_TRUE(Rows().empty());

  auto up = Start();
  MarkUploaded(up.ID, "pd1", "pm1");
  Mirror("pm1");
  ASSERT_FALSE(Draft(up.ID).Dirty());
  h.SetNow("2026-12-16T10:00:07Z");
  moved = compose->SetDraftAccount({up.ID, "a2"});
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(moved->AccountID, "a2");
  EXPECT_EQ(moved->ProviderDraftID, "");
  EXPECT_EQ(moved->ProviderMessageID, "");
  EXPECT_TRUE(moved->Dirty());
  EXPECT_EQ(Rows(), (std::vector<Row>{{"discard_draft", R"({"provider_draft_id":"pd1"})",
                                       "2026-12-16T10:00:07Z"}}));
  EXPECT_EQ(h.t.Text("SELECT account_id FROM outbox_actions"), "a1");
  EXPECT_EQ(MessagesWithProviderID("pm1"), 0);
}

TEST_F(ComposeTest, DiscardRemovesRowFilesMirrorAndServerCopy) {
  auto hold = HoldDispatch("a1");
  auto local = Start();
  std::string file = AttachFile(local.ID, "da1");
  ASSERT_TRUE(compose->Discard(local.ID));
  EXPECT_FALSE(DraftExists(local.ID));
  EXPECT_FALSE(fs::exists(fs::path(file).parent_path()));
  EXPECT_TRUE(Rows().empty());

  auto up = Start();
  MarkUploaded(up.ID, "pd9", "pm9");
  Mirror("pm9");
  file = AttachFile(up.ID, "da2");
  ASSERT_TRUE(compose->Discard(up.ID));
  EXPECT_FALSE(DraftExists(up.ID));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(MessagesWithProviderID("pm9"), 0);
  ASSERT_EQ(Rows().size(), 1u);
  EXPECT_EQ(Rows()[0].kind, "discard_draft");
}

// An upload of the draft is recorded after Discard read the draft and
// before it deletes it (the page's last save pushed it just before): the
// server deletion names the copy that upload stored, not the one it
// replaced, which the upload removes itself; and the mirror goes under its
// new id.
TEST_F(ComposeTest, DiscardDropsTheCopyOfAnUploadRecordedWhileItRan) {
  auto hold = HoldDispatch("a1");
  auto d = Start();
  MarkUploaded(d.ID, "pd1", "pm1");
  Mirror("pm1");
  // Discard removes the draft's files after its reads and before its
  // transaction, which tells the test when those reads are done.
  std::string file = AttachFile(d.ID, "da1");
  const std::string pushed_at = Draft(d.ID).UpdatedAt;

  // The upload records its copy on a second connection, which holds the
  // store's write lock until Discard has read the draft.
  auto engine = db::Connect(h.t.path(), db::Mode::kWrite);
  ASSERT_TRUE(engine) << engine.error().text();
  auto tx = (*engine)->Begin(Bg());
  ASSERT_TRUE(tx) << tx.error().text();
  auto rekey = repo::DraftMirrors(*tx).MarkPushed(Bg(), d.ID, "pd2", "pm2", pushed_at);
  ASSERT_TRUE(rekey) << rekey.error().text();

  base::Status discarded = base::Ok();
  std::thread discard([&] { discarded = compose->Discard(d.ID); });
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (fs::exists(file) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  bool read = !fs::exists(file);
  ASSERT_TRUE(tx->Commit());
  discard.join();
  ASSERT_TRUE(read) << "Discard never reached its transaction";
  ASSERT_TRUE(discarded) << discarded.error().text();

  EXPECT_FALSE(DraftExists(d.ID));
  EXPECT_EQ(Rows(), (std::vector<Row>{{"discard_draft", R"({"provider_draft_id":"pd2"})",
                                       "2026-12-16T10:00:00Z"}}));
  EXPECT_EQ(MessagesWithProviderID("pm2"), 0);
  EXPECT_EQ(MessagesWithProviderID("pm1"), 0);
}

// The draft's row and the deletion of its server copy are one commit: a
// stop after the first would leave the copy on the server for good.
TEST_F(ComposeTest, DiscardQueuesTheServerDeletionWithTheDelete) {
  auto hold = HoldDispatch("a1");
  auto d = Start();
  MarkUploaded(d.ID, "pd1", "pm1");
  auto reader = db::Connect(h.t.path(), db::Mode::kReadOnly);
  ASSERT_TRUE(reader) << reader.error().text();
  std::vector<std::string> torn;
  h.t.db().OnCommit([&] {
    int64_t drafts = -1, rows = -1;
    (void)(*reader)->QueryRow(Bg(), "SELECT COUNT(*) FROM drafts WHERE id = ?", d.ID).Scan(drafts);
    (void)(*reader)
        ->QueryRow(Bg(), "SELECT COUNT(*) FROM outbox_actions WHERE kind = 'discard_draft'")
        .Scan(rows);
    if (drafts == 0 && rows == 0) torn.push_back("draft gone, deletion not queued");
  });
  ASSERT_TRUE(compose->Discard(d.ID));
  h.t.db().OnCommit(nullptr);
  EXPECT_TRUE(torn.empty()) << torn[0];
  EXPECT_EQ(Rows().size(), 1u);
}

TEST_F(ComposeTest, DiscardCancelsAQueuedSendAndRecordsItInTheLedger) {
  auto d = Start();
  repo::AgentDrafts ledger(h.t.db());
  ASSERT_TRUE(ledger.Record(Bg(), d.ID, "a1", "claude", "2026-12-16T09:00:00Z"));
  ASSERT_TRUE(ledger.MarkQueued(Bg(), d.ID, "a1", "2026-12-16T10:00:00Z"));
  repo::OutboxAction send;
  send.AccountID = "a1";
  send.Kind = "send";
  send.Payload = repo::sendActionPayload{d.ID}.Encode();
  send.NextAttemptAt = "2026-12-16T10:00:06Z";
  ASSERT_TRUE(repo::Outbox(h.t.db()).Enqueue(Bg(), send));

  ASSERT_TRUE(compose->Discard(d.ID));
  EXPECT_FALSE(DraftExists(d.ID));
  EXPECT_EQ(h.t.Int("SELECT COUNT(*) FROM outbox_actions WHERE kind = 'send'"), 0);
  EXPECT_EQ(ledger.Get(Bg(), d.ID)->Status, "discarded");
}

TEST_F(ComposeTest, TheStartUpSweepRemovesOnlyDraftsNeverWrittenIn) {
  auto hold = HoldDispatch("a1");
  repo::Outbox outbox(h.t.db());
  auto queue = [&](const char* kind, const std::string& id) {
    repo::OutboxAction row;
    row.AccountID = "a1";
    row.Kind = kind;
    row.Payload = repo::sendActionPayload{id}.Encode();
    row.NextAttemptAt = "2026-12-16T10:00:06Z";
    ASSERT_TRUE(outbox.Enqueue(Bg(), row));
  };
  // Left by windows that went before showing them: a new message, and a
  // reply whose only content is what the service put in.
  auto fresh = Start();
  auto reply = Start();
  ASSERT_TRUE(compose->SaveDraft({.ID = reply.ID, .To = {{"", "bob@example.com"}}}));

  // Each of these has something of the user's, or is elsewhere already.
  auto written = Start();
  ASSERT_TRUE(compose->SaveDraft({.ID = written.ID, .Subject = "Plans", .HTML = "<p>x</p>"}));
  auto attached = Start();
  std::string file = AttachFile(attached.ID, "att-1");
  auto uploaded = Start();
  MarkUploaded(uploaded.ID, "pd1", "pm1");
  ASSERT_TRUE(compose->SaveDraft({.ID = uploaded.ID, .Subject = "edited since"}));
  auto pushing = Start();
  queue("save_draft", pushing.ID);
  auto sending = Start();
  queue("send", sending.ID);
  auto agents = Start();
  ASSERT_TRUE(repo::AgentDrafts(h.t.db()).Record(Bg(), agents.ID, "a1", "claude", "2026-12-16T09:00:00Z"));

  auto swept = compose->SweepUnwrittenDrafts();
  ASSERT_TRUE(swept) << swept.error().text();
  EXPECT_EQ(*swept, 2);
  EXPECT_FALSE(DraftExists(fresh.ID));
  EXPECT_FALSE(DraftExists(reply.ID));
  for (const auto& kept : {written, attached, uploaded, pushing, sending, agents}) {
    EXPECT_TRUE(DraftExists(kept.ID)) << kept.ID;
  }
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(h.t.Int("SELECT COUNT(*) FROM outbox_actions"), 2) << "nothing queued for the swept";

  // A second start finds nothing more.
  EXPECT_EQ(*compose->SweepUnwrittenDrafts(), 0);
}

TEST_F(ComposeTest, AnAccountBeingRemovedRefusesEveryChange) {
  auto d = Start();
  EXPECT_TRUE(h.runner->stopAndWait("a2"));
  auto started = compose->StartDraft({"a2"});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), "account removal is already in progress");
  auto moved = compose->SetDraftAccount({d.ID, "a2"});
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text(), "account removal is already in progress");
  EXPECT_EQ(Draft(d.ID).AccountID, "a1");

  EXPECT_TRUE(h.runner->stopAndWait("a1"));
  EXPECT_FALSE(compose->SaveDraft({.ID = d.ID, .Subject = "x"}));
  EXPECT_FALSE(compose->PushDraft(d.ID));
  EXPECT_FALSE(compose->Discard(d.ID));
  EXPECT_TRUE(DraftExists(d.ID));
}

}  // namespace
}  // namespace varlo::service::testing
