// A send or a draft upload of a Google account over IMAP stopped by SIGKILL
// at every step the engine records (and at every server call's return before
// its result is recorded), then run again to its end, against the Gmail
// stand-in and an SMTP server. As Gmail does, what the SMTP server accepted
// is filed under the Sent label, here before each run. One submission (two
// at most for a stop inside SMTP's acceptance window), no draft left behind,
// one copy of a re-saved draft.
#include <gtest/gtest.h>

#include <set>

#include "imapfake/gmail.h"
#include "internal/provider/imap/gmail.h"
#include "internal/provider/imap/resume_test.h"

namespace varlo::imapprovider {
namespace {

using namespace resumetest;  // NOLINT: the scaffolding of these tests

class GmailResume : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto smtp = smtptest::FaultServer::Start();
    if (!smtp) {
      missing_ = smtp.error();
      return;
    }
    smtp_ = smtp->release();
    auto ca = dovecottest::MakeTestCA();
    if (!ca) {
      missing_ = ca.error();
      return;
    }
    ca_ = ca->release();
    // Every run of the outbox opens its own connections.
    auto gmail = imapfake::GmailServer::Start({ca_->cert_file, ca_->key_file}, 400);
    if (!gmail) {
      missing_ = gmail.error();
      return;
    }
    gmail_ = gmail->release();
  }
  static void TearDownTestSuite() {
    delete gmail_;
    gmail_ = nullptr;
    delete smtp_;
    smtp_ = nullptr;
    delete ca_;
    ca_ = nullptr;
  }
  void SetUp() override {
    if (!gmail_) {
      if (base::Is(*missing_, smtptest::ErrNotInstalled)) GTEST_SKIP() << missing_->text();
      FAIL() << missing_->text();
    }
  }

  // A new database for the next case; the servers are shared, every case
  // has its own subject and Message-IDs.
  void Fresh() {
    auto p = Profile::Create({.kind = "gmail", .email = "me@gmail.com", .transport = "imap"});
    ASSERT_TRUE(p) << p.error().text();
    profile_ = std::move(*p);
  }
  static ProviderFactory Factory() {
    return []() -> std::shared_ptr<provider::Provider> {
      std::string addr = gmail_->Address();
      model::IMAPSettings settings;
      settings.IMAP = {.Host = "127.0.0.1",
                       .Port = std::stoi(addr.substr(addr.rfind(':') + 1)),
                       .Security = "tls",
                       .Username = "me@gmail.com"};
      settings.SMTP = {
          .Host = "127.0.0.1", .Port = smtp_->port(), .Security = "tls", .Username = "tester"};
      Options opts;
      opts.TLSConfig = netconn::TLSConfig{.ca_pem = ca_->ca_pem + smtp_->ca_pem()};
      auto base = Adapter::New(settings, {.IMAPPassword = "app", .SMTPPassword = "secret"},
                               "me@gmail.com", std::move(opts));
      return std::shared_ptr<GmailAdapter>(newGmailAdapter(std::move(base)).release(),
                                           [](GmailAdapter* a) {
                                             (void)a->Close();
                                             delete a;
                                           });
    };
  }
  // Files what the SMTP server accepted since the last look under the Sent
  // label, as Gmail does with its own submissions.
  void FileSent() {
    auto received = smtp_->Messages();
    for (size_t i = filed_; i < received.size(); ++i) {
      gmail_->Add("all", {"\\Sent"}, {"\\Seen"}, received[i].data);
    }
    filed_ = received.size();
  }
  void Finish() {
    FileSent();
    OutboxRun run = RunOutbox(Factory(), *profile_, nullptr);
    ASSERT_TRUE(run.ok) << "the outbox did not empty";
    FileSent();
  }
  void StopAt(const std::string& point) {
    FileSent();
    OutboxRun run = RunOutbox(Factory(), *profile_, resumetest::StopAt(point));
    ASSERT_TRUE(run.killed) << point << " was not reached";
    ASSERT_EQ(run.points.back().name, point);
  }
  int Submissions(const std::string& message_id) {
    int n = 0;
    for (const auto& m : smtp_->Messages()) {
      n += m.data.find("Message-ID: <" + message_id + ">") != std::string::npos;
    }
    return n;
  }
  // The texts of the messages labelled as drafts whose text holds `needle`.
  std::vector<std::string> DraftsWith(const std::string& needle) {
    std::vector<std::string> out;
    for (uint64_t id : gmail_->Drafts()) {
      std::string text = gmail_->Text(id);
      if (text.find(needle) != std::string::npos) out.push_back(text);
    }
    return out;
  }
  int64_t Int(const std::string& sql) {
    auto n = profile_->Int(sql);
    EXPECT_TRUE(n) << sql << ": " << n.error().text();
    return n ? *n : -1;
  }
  std::string UploadedDraft(const std::string& name, const std::string& text) {
    std::string subject = "gmail resume " + name;
    EXPECT_TRUE(profile_->AddDraft("d_1", subject, text));
    EXPECT_TRUE(profile_->Enqueue("save_draft", "d_1"));
    Finish();
    EXPECT_EQ(DraftsWith(subject).size(), 1u);
    return subject;
  }

  static inline smtptest::FaultServer* smtp_ = nullptr;
  static inline dovecottest::TestCA* ca_ = nullptr;
  static inline imapfake::GmailServer* gmail_ = nullptr;
  static inline std::optional<base::Error> missing_;
  static inline size_t filed_ = 0;
  std::unique_ptr<Profile> profile_;
};

TEST_F(GmailResume, ReSavedDraftStoppedAtEveryStepLeavesOneCopy) {
  for (const char* point :
       {"save:marked", "save:uploaded", "save:recorded", "save:replaced-deleted"}) {
    SCOPED_TRACE(point);
    ASSERT_NO_FATAL_FAILURE(Fresh());
    std::string subject = UploadedDraft(point, "first-text");
    ASSERT_TRUE(profile_->Edit("d_1", "second-text"));
    ASSERT_TRUE(profile_->Enqueue("save_draft", "d_1"));
    ASSERT_NO_FATAL_FAILURE(StopAt(point));
    ASSERT_NO_FATAL_FAILURE(Finish());

    auto copies = DraftsWith(subject);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_NE(copies[0].find("second-text"), std::string::npos);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM drafts WHERE id = 'd_1' AND updated_at = pushed_at"), 1);

    // The draft then goes out and leaves nothing in Drafts.
    auto message_id = profile_->Enqueue("send", "d_1");
    ASSERT_TRUE(message_id);
    ASSERT_NO_FATAL_FAILURE(Finish());
    EXPECT_TRUE(DraftsWith(subject).empty());
    EXPECT_EQ(Submissions(*message_id), 1);
  }
}

TEST_F(GmailResume, SendStoppedAtEveryStepSubmitsOnceAndLeavesNoDraft) {
  for (const char* point : {"send:marked", "send:data-written", "send:accepted", "send:submitted",
                            "send:sent-copy-stored", "send:sent-copied", "send:draft-deleted",
                            "send:draft-removed", "send:local-removed"}) {
    SCOPED_TRACE(point);
    ASSERT_NO_FATAL_FAILURE(Fresh());
    std::string subject = UploadedDraft(point, "send-text");
    auto message_id = profile_->Enqueue("send", "d_1");
    ASSERT_TRUE(message_id) << message_id.error().text();
    ASSERT_NO_FATAL_FAILURE(StopAt(point));
    ASSERT_NO_FATAL_FAILURE(Finish());

    // Inside the window the restart finds the message under Sent only when
    // the SMTP server had filed it before the stop.
    int submitted = Submissions(*message_id);
    if (InAcceptanceWindow(point)) {
      EXPECT_GE(submitted, 1);
      EXPECT_LE(submitted, 2);
    } else {
      EXPECT_EQ(submitted, 1);
    }
    EXPECT_TRUE(DraftsWith(subject).empty());
    EXPECT_EQ(Int("SELECT COUNT(*) FROM drafts"), 0);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM outbox_actions"), 0);
    EXPECT_FALSE(fs::exists(fs::path(profile_->AttachmentsDir()) / "d_1"));
  }
}

}  // namespace
}  // namespace varlo::imapprovider
