#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/base/format.h"
#include "internal/provider/provider.h"
#include "internal/provider/providertest/capability_fakes.h"
#include "internal/repo/agent_drafts.h"
#include "internal/sync/outboxtest.h"

namespace varlo::sync {
namespace {

namespace fs = std::filesystem;

using testing::Bg;
using testing::Count;
using testing::kAccount;
using testing::LogCapture;
using testing::OutboxHarness;

// The outbox harness with a data directory for attachment files.
class SendHarness : public OutboxHarness {
 public:
  SendHarness() {
    data = fs::path(t.path()).parent_path();
    e->SetDraftAttachmentsDir((data / "draft_attachments").string());
    e->SetDraftSynced([this](const std::string& account) { synced.push_back(account); });
  }

  // Writes the file (unless `content` is null) and records it on the draft.
  fs::path Attach(const std::string& draft_id, const std::string& id, const fs::path& file,
                  const char* content) {
    if (content) {
      fs::create_directories(file.parent_path());
      std::ofstream(file) << content;
    }
    model::DraftAttachment a{id,           draft_id, file.filename().string(),
                             "text/plain", 1,        file.string()};
    EXPECT_TRUE(repo::Drafts(db()).AddAttachment(Bg(), a));
    return file;
  }

  fs::path data;
  std::vector<std::string> synced;
};

TEST(Send, SendsTheStoredDraftAndCleansUpAfterIt) {
  SendHarness h;
  auto d = h.MakeDraft("d1");
  ASSERT_TRUE(h.db().Exec(Bg(),
                          "UPDATE drafts SET html = '<p onclick=\"x()\">Hi</p><script>1</script>',"
                          " text = '  Hi\n', references_json = '[\"<a@x>\"]',"
                          " in_reply_to_message_id = '<a@x>'"));
  fs::path own = h.data / "draft_attachments" / "d1";
  h.Attach("d1", "at1", own / "one.txt", "first");
  h.Attach("d1", "at2", own / "two.txt", "second");
  // A stored path outside the draft's folder is sent but never deleted.
  fs::path outside = h.Attach("d1", "at3", h.data / "keep.txt", "third");
  ASSERT_TRUE(h.e->WriteDraftMirror(Bg(), "d1"));
  ASSERT_EQ(h.Int("SELECT COUNT(*) FROM messages WHERE provider_id = 'varlo-local:draft:d1'"), 1);
  h.Enqueue("send", h.DraftPayload("d1"));

  LogCapture log;
  ASSERT_TRUE(h.Dispatch());
  std::string out = log.Take();

  auto sent = h.p->Sent();
  ASSERT_EQ(sent.size(), 1u);
  const auto& m = sent[0];
  EXPECT_EQ(m.From, (model::Address{"Me Myself", "me@example.com"}));
  EXPECT_EQ(m.To, d.To);
  EXPECT_EQ(m.Subject, "Plans");
  EXPECT_EQ(m.HTML, "<p>Hi</p>");
  EXPECT_EQ(m.Text, "  Hi\n");
  EXPECT_EQ(m.InReplyToMessageID, "<a@x>");
  EXPECT_EQ(m.References, std::vector<std::string>{"<a@x>"});
  EXPECT_FALSE(m.Calendar);
  ASSERT_EQ(m.Attachments.size(), 3u);
  EXPECT_EQ(m.Attachments[1].Filename, "two.txt");
  EXPECT_EQ(m.Attachments[1].Content, "second");

  EXPECT_TRUE(h.Rows().empty());
  EXPECT_EQ(h.Int("SELECT COUNT(*) FROM drafts"), 0);
  EXPECT_EQ(h.Int("SELECT COUNT(*) FROM messages WHERE provider_id LIKE 'varlo-local:%'"), 0);
  EXPECT_EQ(h.Int("SELECT COUNT(*) FROM threads WHERE provider_id LIKE 'varlo-local:%'"), 0);
  EXPECT_FALSE(fs::exists(own));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_EQ(h.synced, std::vector<std::string>{kAccount});
  EXPECT_EQ(out.find("send retry"), std::string::npos) << out;
}

TEST(Send, RetriesLogTheirAttemptAndStage) {
  SendHarness h;
  h.MakeDraft("d1");
  h.Enqueue("send", h.DraftPayload("d1"));
  ASSERT_TRUE(h.db().Exec(Bg(), "UPDATE outbox_actions SET attempts = 1"));
  h.p->FailNext("SendMessage", base::Errorf("smtp: %w", provider::ErrThrottled));
  LogCapture log;
  ASSERT_TRUE(h.Dispatch());
  ASSERT_TRUE(h.Dispatch("2024-05-02T10:02:00Z"));
  std::string out = log.Take();
  EXPECT_EQ(Count(out, "send retry attempted: persisted_body=reused retry_count=1\n"), 1) << out;
  EXPECT_EQ(Count(out, "send retry completed: outcome=failed stage=provider retry_count=1 "), 1);
  EXPECT_EQ(Count(out, "send retry attempted: persisted_body=reused retry_count=2\n"), 1);
  EXPECT_EQ(Count(out, "send retry completed: outcome=success stage=provider retry_count=2\n"), 1);
  EXPECT_EQ(h.p->Sent().size(), 1u);
  EXPECT_TRUE(h.Rows().empty());
}

TEST(Send, AMissingAttachmentFileKeepsEverything) {
  SendHarness h;
  h.MakeDraft("d1");
  fs::path own = h.data / "draft_attachments" / "d1";
  fs::path first = h.Attach("d1", "at1", own / "one.txt", "first");
  fs::path gone = h.Attach("d1", "at2", own / "two.txt", nullptr);
  h.Enqueue("send", h.DraftPayload("d1"));
  ASSERT_TRUE(h.db().Exec(Bg(), "UPDATE outbox_actions SET attempts = 2"));
  LogCapture log;
  ASSERT_TRUE(h.Dispatch());
  std::string out = log.Take();
  EXPECT_EQ(h.p->CallCount("SendMessage"), 0u);
  auto rows = h.Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].LastError, "open " + gone.string() + ": no such file or directory");
  EXPECT_EQ(Count(out, "send retry completed: outcome=failed stage=assembly retry_count=2"), 1)
      << out;
  EXPECT_EQ(h.Int("SELECT COUNT(*) FROM drafts"), 1);
  EXPECT_TRUE(fs::exists(first));
  EXPECT_TRUE(h.synced.empty());
}

TEST(Send, AcceptedMessageIsNotSentAgainWhenItsRowOutlivesIt) {
  SendHarness h;
  h.MakeDraft("d1");
  h.Enqueue("send", h.DraftPayload("d1"));
  // The send goes out, then the database refuses to delete the row.
  ASSERT_TRUE(h.db().Exec(Bg(),
                          "CREATE TRIGGER keep_rows BEFORE DELETE ON outbox_actions "
                          "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END"));
  LogCapture log;
  EXPECT_FALSE(h.Dispatch());
  ASSERT_EQ(h.Rows().size(), 1u);
  ASSERT_TRUE(h.db().Exec(Bg(), "DROP TRIGGER keep_rows"));
  h.Reopen();

  ASSERT_TRUE(h.Dispatch());
  EXPECT_EQ(h.p->Sent().size(), 1u);
  EXPECT_EQ(h.p->CallCount("SendMessage"), 1u);
  EXPECT_TRUE(h.Rows().empty());
}

TEST(Send, ARowWhoseDraftIsGoneIsDroppedQuietly) {
  SendHarness h;
  h.Enqueue("send", h.DraftPayload("nope"));
  h.Enqueue("send", "{");
  ASSERT_TRUE(h.Dispatch());
  EXPECT_TRUE(h.Rows().empty());
  EXPECT_EQ(h.p->CallCount("SendMessage"), 0u);
  EXPECT_TRUE(h.synced.empty());
}

TEST(Send, TheAgentLedgerLearnsOnlyOfASendThatWentOut) {
  SendHarness h;
  h.e->SetClock(base::FixedClock(*base::ParseRFC3339("2024-05-02T10:00:03Z")));
  repo::AgentDrafts ledger(h.db());
  for (const char* id : {"d1", "d2"}) {
    h.MakeDraft(id);
    ASSERT_TRUE(ledger.Record(Bg(), id, kAccount, "agent", "2024-05-02T09:00:00Z"));
    ASSERT_TRUE(ledger.MarkQueued(Bg(), id, kAccount, "2024-05-02T09:59:00Z"));
  }
  h.Enqueue("send", h.DraftPayload("d1"));
  ASSERT_TRUE(h.Dispatch());
  auto sent = ledger.Get(Bg(), "d1");
  EXPECT_EQ(sent->Status, "sent");
  EXPECT_EQ(sent->SentAt, "2024-05-02T10:00:03Z");

  h.p->FailNext("SendMessage", base::Error::New("smtp: 451 try later"));
  h.Enqueue("send", h.DraftPayload("d2"));
  ASSERT_TRUE(h.Dispatch());
  EXPECT_EQ(ledger.Get(Bg(), "d2")->Status, "queued");

  // An agent's draft that the user sent from the composer reads sent too,
  // so the agent is never told its mail was discarded.
  h.MakeDraft("d3");
  ASSERT_TRUE(ledger.Record(Bg(), "d3", kAccount, "agent", "2024-05-02T09:00:00Z"));
  h.Enqueue("send", h.DraftPayload("d3"));
  ASSERT_TRUE(h.Dispatch());
  EXPECT_EQ(ledger.Get(Bg(), "d3")->Status, "sent");
}

// The staged fake with the folders a send files into.
class StagedFake : public providertest::StagedFake {
 public:
  StagedFake() {
    AddFolder({"Drafts", "Drafts", "", "drafts"});
    AddFolder({"Sent", "Sent", "", "sent"});
  }
};

// After the server took the message nothing sends it again: a refused Sent
// copy is logged and the send ends; a stop during the copy leaves the row at
// its recorded step, and the next round files the copy (of the same bytes:
// same Message-ID and Date) without submitting again.
TEST(Send, StepsAfterTheSubmissionNeverSubmitAgain) {
  SendHarness h;
  StagedFake staged;
  h.MakeDraft("d1");
  h.Enqueue("send", h.DraftPayload("d1"));
  staged.copy_error = base::Error::New("imap: append Sent: NO over quota");
  LogCapture log;
  ASSERT_TRUE(h.e->DispatchOutbox(Bg(), kAccount, staged, testing::kNow));
  EXPECT_EQ(staged.submitted.size(), 1u);
  EXPECT_EQ(Count(log.Take(), "store sent copy after delivery failed"), 1);
  EXPECT_TRUE(h.Rows().empty());
  EXPECT_EQ(h.Int("SELECT COUNT(*) FROM drafts"), 0);

  staged.copy_error.reset();
  h.MakeDraft("d2");
  h.Enqueue("send", h.DraftPayload("d2"));
  auto [ctx, cancel] = base::Context::WithCancel(Bg());
  staged.on_copy = cancel;
  (void)h.e->DispatchOutbox(ctx, kAccount, staged, testing::kNow);
  ASSERT_EQ(h.Rows().size(), 1u);
  EXPECT_EQ(h.Rows()[0].Step, repo::kStepSubmitted);
  staged.on_copy = nullptr;
  ASSERT_TRUE(h.e->DispatchOutbox(Bg(), kAccount, staged, "2024-05-02T11:00:00Z"));
  ASSERT_EQ(staged.submitted.size(), 2u);
  ASSERT_EQ(staged.copies.size(), 3u);
  EXPECT_EQ(staged.copies[2].MessageID, staged.submitted[1].MessageID);
  EXPECT_EQ(staged.copies[2].Date, staged.submitted[1].Date);
  EXPECT_TRUE(h.Rows().empty());
  EXPECT_EQ(h.Int("SELECT COUNT(*) FROM drafts"), 0);
}

// A provider that uploads in sessions: it opens one (or goes on in the one
// it is given) and fails as scripted.
class ResumableFake : public providertest::FakeProvider, public provider::ResumableSender {
 public:
  base::Status SendResumable(const base::Context&, const provider::OutgoingMessage& m,
                             std::string_view resume,
                             const std::function<void(const std::string&)>& started) override {
    resumed.emplace_back(resume);
    dates.push_back(base::FormatRFC3339(m.Date));
    if (resume.empty()) started("https://upload.example.com/s" + std::to_string(resumed.size()));
    if (fail) return *std::exchange(fail, std::nullopt);
    return base::Ok();
  }
  std::vector<std::string> resumed, dates;
  std::optional<base::Error> fail;
};

// The address of the session a send's message is going up in is kept with
// the row, so the attempt after a failure or a restart goes on in it.
TEST(Send, AnUploadSessionIsKeptForTheNextAttempt) {
  SendHarness h;
  ResumableFake p;
  h.MakeDraft("d1");
  h.Enqueue("send", h.DraftPayload("d1"));
  p.fail = base::Error::New("connection reset");
  h.e->SetClock(base::FixedClock(*base::ParseRFC3339(testing::kNow)));
  ASSERT_TRUE(h.e->DispatchOutbox(Bg(), kAccount, p, testing::kNow));
  ASSERT_EQ(h.Rows().size(), 1u);
  EXPECT_EQ(h.Rows()[0].UploadSession, "https://upload.example.com/s1");

  h.Reopen();
  h.e->SetClock(base::FixedClock(*base::ParseRFC3339("2024-05-02T11:00:00Z")));
  ASSERT_TRUE(h.e->DispatchOutbox(Bg(), kAccount, p, "2024-05-02T11:00:00Z"));
  EXPECT_EQ(p.resumed, (std::vector<std::string>{"", "https://upload.example.com/s1"}));
  // The rest of the same bytes: the same Date.
  ASSERT_EQ(p.dates.size(), 2u);
  EXPECT_EQ(p.dates[1], p.dates[0]);
  EXPECT_TRUE(h.Rows().empty());
}

// The server draft a message was sent from is removed once, and only while
// the server still holds it as a draft: a server that turned it into the
// sent message keeps it.
TEST(Send, TheServerDraftIsRemovedOnlyWhileItIsStillADraft) {
  for (bool still_draft : {true, false}) {
    SCOPED_TRACE(still_draft);
    SendHarness h;
    StagedFake staged;
    h.MakeDraft("d1");
    ASSERT_TRUE(h.db().Exec(Bg(),
                            "UPDATE drafts SET provider_draft_id = 'r1', "
                            "provider_message_id = 'm1' WHERE id = 'd1'"));
    if (still_draft) staged.PutDraft("r1", "m1");
    h.Enqueue("send", h.DraftPayload("d1"));
    ASSERT_TRUE(h.e->DispatchOutbox(Bg(), kAccount, staged, testing::kNow));
    EXPECT_EQ(staged.CallCount("DeleteDraft"), still_draft ? 1u : 0u);
    EXPECT_TRUE(staged.Drafts().empty());
    EXPECT_TRUE(h.Rows().empty());
  }
}

}  // namespace
}  // namespace varlo::sync
