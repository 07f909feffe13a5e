// A send or a draft upload stopped by SIGKILL at every step the engine
// records (and at every server call's return before its result is
// recorded), then run again to its end, against Dovecot and a Postfix that
// delivers into it: one delivery, one Sent copy, no draft left behind, one
// copy of a re-saved draft. Only a stop between the server taking the
// message and its reply being recorded may deliver twice; SMTP itself cannot
// close that moment, and the test pins it down.
#include <gtest/gtest.h>

#include "internal/provider/imap/peers_test.h"
#include "internal/provider/imap/resume_test.h"

namespace varlo::imapprovider {
namespace {

using namespace resumetest;  // NOLINT: the scaffolding of these tests

class Resume : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = Servers::Start();
    if (!started) {
      missing_ = started.error();
      return;
    }
    servers_ = new Servers(std::move(*started));
  }
  static void TearDownTestSuite() {
    delete servers_;
    servers_ = nullptr;
  }
  void SetUp() override {
    if (!servers_) {
      if (base::Is(*missing_, dovecottest::ErrNotInstalled) ||
          base::Is(*missing_, smtptest::ErrPostfixNotInstalled)) {
        GTEST_SKIP() << missing_->text();
      }
      FAIL() << missing_->text();
    }
  }
  // A new database for the next case; the servers are shared, every case
  // has its own subject and Message-IDs.
  void Fresh() {
    auto p = Profile::Create();
    ASSERT_TRUE(p) << p.error().text();
    profile_ = std::move(*p);
  }

  // Runs the outbox to its end without a stop.
  void Finish() {
    OutboxRun run = RunOutbox(*servers_, *profile_, nullptr);
    ASSERT_TRUE(run.ok) << "the outbox did not empty";
  }
  // Runs the outbox and stops it at `point`, which must be reached.
  void StopAt(const std::string& point) {
    OutboxRun run = RunOutbox(*servers_, *profile_, resumetest::StopAt(point));
    ASSERT_TRUE(run.killed) << point << " was not reached";
    ASSERT_EQ(run.points.back().name, point);
  }
  int Count(const std::string& mailbox, imap::SearchCriteria criteria,
            const std::string& user = "tester") {
    auto n = servers_->Count(user, mailbox, criteria);
    EXPECT_TRUE(n) << n.error().text();
    return n ? *n : -1;
  }
  int WithSubject(const std::string& mailbox, const std::string& subject) {
    imap::SearchCriteria c;
    c.Header = {{"Subject", subject}};
    return Count(mailbox, c);
  }
  int64_t Int(const std::string& sql) {
    auto n = profile_->Int(sql);
    EXPECT_TRUE(n) << sql << ": " << n.error().text();
    return n ? *n : -1;
  }
  // An uploaded draft to bob, named after the test case.
  std::string UploadedDraft(const std::string& name, const std::string& text) {
    std::string subject = "resume " + name;
    EXPECT_TRUE(profile_->AddDraft("d_1", subject, text));
    EXPECT_TRUE(profile_->Enqueue("save_draft", "d_1"));
    Finish();
    EXPECT_EQ(WithSubject("Drafts", subject), 1);
    return subject;
  }

  static inline Servers* servers_ = nullptr;
  static inline std::optional<base::Error> missing_;
  std::unique_ptr<Profile> profile_;
};

// A draft saved again and stopped at each step of the upload ends as one
// copy in Drafts, holding the new text, and recorded as the draft's.
TEST_F(Resume, ReSavedDraftStoppedAtEveryStepLeavesOneCopy) {
  for (const char* point :
       {"save:marked", "save:uploaded", "save:recorded", "save:replaced-deleted"}) {
    SCOPED_TRACE(point);
    Fresh();
    std::string subject = UploadedDraft(point, "first-text");
    ASSERT_TRUE(profile_->Edit("d_1", "second-text"));
    ASSERT_TRUE(profile_->Enqueue("save_draft", "d_1"));
    StopAt(point);
    Finish();

    imap::SearchCriteria second;
    second.Header = {{"Subject", subject}};
    second.Body = {"second-text"};
    EXPECT_EQ(WithSubject("Drafts", subject), 1);
    EXPECT_EQ(Count("Drafts", second), 1);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM drafts WHERE id = 'd_1' AND updated_at = pushed_at"), 1);
    auto current = profile_->Text("SELECT provider_draft_id FROM drafts WHERE id = 'd_1'");
    ASSERT_TRUE(current);
    imap::SearchCriteria named = second;
    named.UID = {imap::UIDSetNum(
        {static_cast<uint32_t>(std::stoul(current->substr(current->rfind('/') + 1)))})};
    EXPECT_EQ(Count("Drafts", named), 1) << "the recorded id names the new copy";

    // The draft then goes out and leaves nothing in Drafts.
    auto message_id = profile_->Enqueue("send", "d_1");
    ASSERT_TRUE(message_id);
    Finish();
    EXPECT_EQ(WithSubject("Drafts", subject), 0);
    auto delivered = servers_->Delivered(*message_id);
    ASSERT_TRUE(delivered) << delivered.error().text();
    EXPECT_EQ(*delivered, 1);
  }
}

// A send of an uploaded draft stopped at each step ends with the message
// delivered, one copy in Sent, no draft on the server or here, and nothing
// left in the outbox. A stop inside the acceptance window delivers twice.
TEST_F(Resume, SendStoppedAtEveryStepDeliversOnceAndLeavesNoDraft) {
  for (const char* point : {"send:marked", "send:data-written", "send:accepted", "send:submitted",
                            "send:sent-copy-stored", "send:sent-copied", "send:draft-deleted",
                            "send:draft-removed", "send:local-removed"}) {
    SCOPED_TRACE(point);
    Fresh();
    std::string subject = UploadedDraft(point, "send-text");
    auto message_id = profile_->Enqueue("send", "d_1");
    ASSERT_TRUE(message_id) << message_id.error().text();
    StopAt(point);
    Finish();

    auto delivered = servers_->Delivered(*message_id);
    ASSERT_TRUE(delivered) << delivered.error().text();
    EXPECT_EQ(*delivered, InAcceptanceWindow(point) ? 2 : 1);
    EXPECT_EQ(servers_->Count("tester", "Sent", "Message-ID", "<" + *message_id + ">").value_or(-1),
              1);
    EXPECT_EQ(WithSubject("Drafts", subject), 0);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM drafts"), 0);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM outbox_actions"), 0);
    EXPECT_FALSE(fs::exists(fs::path(profile_->AttachmentsDir()) / "d_1"));
  }
}

}  // namespace
}  // namespace varlo::imapprovider
