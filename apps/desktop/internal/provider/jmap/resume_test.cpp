// A send or a draft upload through this adapter stopped by SIGKILL at every
// step the engine records (and at every server call's return before its
// result is recorded), then run again to its end, against Cyrus's JMAP
// service and the SMTP sink behind its EmailSubmission: one submission, one
// copy in Sent, no draft left behind, one copy of a re-saved draft. A send
// here is one server call, so no stop may submit twice.
#include <gtest/gtest.h>

#include "cyrus/cyrus.h"
#include "internal/provider/jmap/adapter.h"
#include "internal/provider/providertest/resume.h"

namespace varlo::jmap {
namespace {

using namespace providertest::resume;  // NOLINT: the scaffolding of these tests

// One user a case, so that each case's Drafts and Sent hold only its own.
constexpr int kKillUsers = 12;

class Resume : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::vector<std::string> users;
    for (int i = 0; i < kKillUsers; ++i) users.push_back(base::Sprintf("kill%d", i));
    auto s = cyrustest::Server::Start(users);
    if (!s) {
      missing_ = s.error();
      return;
    }
    server_ = s->release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!server_) {
      if (base::Is(*missing_, cyrustest::ErrNotInstalled)) GTEST_SKIP() << missing_->text();
      FAIL() << missing_->text();
    }
  }

  // A new database and the next user for the next case.
  void Fresh() {
    ASSERT_LT(next_, kKillUsers) << "more cases than users";
    user_ = base::Sprintf("kill%d", next_++);
    auto p = Profile::Create({.kind = "fastmail", .email = user_ + "@example.com"});
    ASSERT_TRUE(p) << p.error().text();
    profile_ = std::move(*p);
    auto a = NewAdapter();
    ASSERT_TRUE(a) << a.error().text();
    adapter_ = std::move(*a);
    auto folders = adapter_->ListFolders(ctx_);
    ASSERT_TRUE(folders) << folders.error().text();
    for (const provider::Folder& f : *folders) role_[f.Role] = f.ProviderID;
  }
  base::Result<std::unique_ptr<Adapter>> NewAdapter() const {
    return Adapter::New(ctx_, server_->sessionURL(), server_->Token(user_), nullptr);
  }
  ProviderFactory Factory() const {
    return [this]() -> std::shared_ptr<provider::Provider> {
      auto a = NewAdapter();
      if (!a) return nullptr;
      return std::shared_ptr<provider::Provider>(std::move(*a));
    };
  }

  // Runs the outbox to its end without a stop.
  void Finish() {
    OutboxRun run = RunOutbox(Factory(), *profile_, nullptr);
    ASSERT_TRUE(run.ok) << "the outbox did not empty";
  }
  // Runs the outbox and stops it at `point`, which must be reached.
  void StopAt(const std::string& point) {
    OutboxRun run = RunOutbox(Factory(), *profile_, providertest::resume::StopAt(point));
    ASSERT_TRUE(run.killed) << point << " was not reached";
    ASSERT_EQ(run.points.back().name, point);
  }
  int64_t Int(const std::string& sql) {
    auto n = profile_->Int(sql);
    EXPECT_TRUE(n) << sql << ": " << n.error().text();
    return n ? *n : -1;
  }
  // The ids in the mailbox of the role.
  std::vector<std::string> In(const std::string& role) {
    auto ids = adapter_->ListWindow(ctx_, {role_[role], 100, ""});
    EXPECT_TRUE(ids) << ids.error().text();
    return ids ? *ids : std::vector<std::string>{};
  }
  // What the sink received with the Message-ID.
  int Submissions(const std::string& message_id) {
    int n = 0;
    for (const auto& s : server_->Received()) {
      n += s.data.find("Message-ID: <" + message_id + ">") != std::string::npos;
    }
    return n;
  }
  // The draft "d_1", uploaded, with its text.
  void UploadedDraft(const std::string& text) {
    ASSERT_TRUE(profile_->AddDraft("d_1", "resume " + user_, text));
    ASSERT_TRUE(profile_->Enqueue("save_draft", "d_1"));
    Finish();
    ASSERT_EQ(In("drafts").size(), 1u);
  }

  static inline cyrustest::Server* server_ = nullptr;
  static inline std::optional<base::Error> missing_;
  static inline int next_ = 0;
  base::Context ctx_ = base::Context::Background();
  std::string user_;
  std::unique_ptr<Profile> profile_;
  std::unique_ptr<Adapter> adapter_;
  std::map<std::string, std::string> role_;
};

// A draft saved again and stopped at each step of the upload ends as one
// copy in Drafts, holding the new text, recorded as the draft's.
TEST_F(Resume, ReSavedDraftStoppedAtEveryStepLeavesOneCopy) {
  for (const char* point :
       {"save:marked", "save:uploaded", "save:recorded", "save:replaced-deleted"}) {
    SCOPED_TRACE(point);
    ASSERT_NO_FATAL_FAILURE(Fresh());
    ASSERT_NO_FATAL_FAILURE(UploadedDraft("first-text"));
    ASSERT_TRUE(profile_->Edit("d_1", "second-text"));
    ASSERT_TRUE(profile_->Enqueue("save_draft", "d_1"));
    ASSERT_NO_FATAL_FAILURE(StopAt(point));
    ASSERT_NO_FATAL_FAILURE(Finish());

    auto drafts = In("drafts");
    ASSERT_EQ(drafts.size(), 1u);
    auto current = profile_->Text("SELECT provider_draft_id FROM drafts WHERE id = 'd_1'");
    ASSERT_TRUE(current);
    EXPECT_EQ(*current, drafts[0]) << "the recorded id names the copy in Drafts";
    auto got = adapter_->FetchMessages(ctx_, drafts);
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_NE((*got)[0].Text.find("second-text"), std::string::npos);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM drafts WHERE id = 'd_1' AND updated_at = pushed_at"), 1);
  }
}

// A send of an uploaded draft stopped at each step ends with the message
// submitted once, one copy in Sent, no draft on the server or here, and
// nothing left in the outbox.
TEST_F(Resume, SendStoppedAtEveryStepSubmitsOnceAndLeavesNoDraft) {
  for (const char* point : {"send:marked", "send:sent", "send:sent-copied", "send:draft-deleted",
                            "send:draft-removed", "send:local-removed"}) {
    SCOPED_TRACE(point);
    ASSERT_NO_FATAL_FAILURE(Fresh());
    ASSERT_NO_FATAL_FAILURE(UploadedDraft("send-text"));
    auto message_id = profile_->Enqueue("send", "d_1");
    ASSERT_TRUE(message_id) << message_id.error().text();
    ASSERT_NO_FATAL_FAILURE(StopAt(point));
    ASSERT_NO_FATAL_FAILURE(Finish());

    EXPECT_EQ(Submissions(*message_id), 1);
    auto sent = adapter_->FindByMessageID(ctx_, *message_id, "sent");
    ASSERT_TRUE(sent) << sent.error().text();
    EXPECT_EQ(sent->size(), 1u);
    EXPECT_TRUE(In("drafts").empty());
    EXPECT_EQ(Int("SELECT COUNT(*) FROM drafts"), 0);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM outbox_actions"), 0);
    EXPECT_FALSE(fs::exists(fs::path(profile_->AttachmentsDir()) / "d_1"));
  }
}

}  // namespace
}  // namespace varlo::jmap
