// A send over the Gmail API stopped by SIGKILL at every step the engine
// records, then run again to its end, against the Gmail fake: delivered
// once, and a stop after the upload session opened goes on in that session
// after the restart instead of uploading the message again.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "internal/httpx/client.h"
#include "internal/provider/gmail/fake_gmail_test.h"
#include "internal/provider/providertest/resume.h"

namespace varlo::gmail {
namespace {

using namespace providertest::resume;  // NOLINT: the scaffolding of these tests

TEST(Resume, SendStoppedAtEveryStepIsDeliveredOnceFromOneSession) {
  for (const char* point : {"send:marked", "send:session", "send:sent", "send:sent-copied",
                            "send:draft-removed", "send:local-removed"}) {
    SCOPED_TRACE(point);
    GmailFixture f;
    std::atomic<int> sessions = 0;
    f.fake.afterRequest = [&](const std::string& request) {
      if (request == "POST /upload/gmail/v1/users/me/messages/send") ++sessions;
    };
    auto profile = Profile::Create({.kind = "gmail", .email = "me@example.com"});
    ASSERT_TRUE(profile) << profile.error().text();
    ASSERT_TRUE((*profile)->AddDraft("d_1", "api resume", "send-text"));
    // Over one request's 5 MiB: the message goes up in a session.
    std::ofstream(fs::path((*profile)->AttachmentsDir()) / "d_1" / "notes.txt")
        << std::string(6 << 20, 'x');
    auto message_id = (*profile)->Enqueue("send", "d_1");
    ASSERT_TRUE(message_id) << message_id.error().text();
    ProviderFactory make = [&f]() -> std::shared_ptr<provider::Provider> {
      auto a = Adapter::NewForAccount(f.ctx, std::make_shared<httpx::Client>(), "me@example.com",
                                      f.TestOptions());
      if (!a) return nullptr;
      return std::shared_ptr<provider::Provider>(std::move(*a));
    };

    OutboxRun stopped = RunOutbox(make, **profile, providertest::resume::StopAt(point));
    ASSERT_TRUE(stopped.killed) << point << " was not reached";
    OutboxRun finished = RunOutbox(make, **profile, nullptr);
    ASSERT_TRUE(finished.ok) << "the outbox did not empty";

    ASSERT_EQ(f.fake.sent.size(), 1u);
    EXPECT_NE(f.fake.sent[0].mime.find("Message-ID: <" + *message_id + ">"), std::string::npos);
    EXPECT_EQ(sessions.load(), 1);
    EXPECT_EQ((*profile)->Int("SELECT COUNT(*) FROM drafts").value_or(-1), 0);
    EXPECT_EQ((*profile)->Int("SELECT COUNT(*) FROM outbox_actions").value_or(-1), 0);
  }
}

}  // namespace
}  // namespace varlo::gmail
