// A real pass through the runner: the IMAP provider against Dovecot.
#include <gtest/gtest.h>

#include "dovecot/dovecot.h"
#include "internal/provider/imap/adapter.h"
#include "internal/service/runner/runnertest.h"
#include "internal/service/runner/sync_runner.h"

namespace varlo::service {
namespace {

using namespace testing;

// Goes from delivered mail to stored rows, then from an outbox row back to the server, with the
// real adapter in place of a fake provider.
TEST(IMAPPass, SyncsFromDovecotAndDispatchesTheOutbox) {
  auto started = dovecottest::Server::Start();
  // Only a missing installation skips the test; any other start error fails it at the assertion
  // below.
  if (!started && base::Is(started.error(), dovecottest::ErrNotInstalled))
    GTEST_SKIP() << "dovecot is not installed";
  ASSERT_TRUE(started) << started.error().text();
  auto& s = **started;
  // The index gives each message its own subject, Message-ID and minute, from 10:01 to 10:03, so
  // one can be picked by subject later.
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(s.Deliver("tester", "INBOX",
                          base::Sprintf("From: Ann <ann@example.org>\r\nTo: tester@example.org\r\n"
                                        "Subject: hello %d\r\nMessage-ID: <h%d@example.org>\r\n"
                                        "Date: Tue, 5 Mar 2024 10:0%d:00 +0100\r\n\r\nbody %d\r\n",
                                        i, i, i, i)));
  }

  Harness h;
  h.t.Exec("INSERT INTO accounts (id, kind, email) VALUES ('a_1', 'imap', 'tester@example.org')");
  model::IMAPSettings settings;
  settings.IMAP = {
      .Host = s.host(), .Port = s.imaps_port(), .Security = "tls", .Username = "tester"};
  settings.SMTP = {.Host = s.host(), .Port = 1, .Security = "tls", .Username = "tester"};
  ASSERT_TRUE(repo::Accounts(h.t.db()).SetIMAPSettings(Bg(), "a_1", settings));
  // The key is the account id and the value is the JSON form of the IMAP credentials.
  ASSERT_TRUE(h.secrets.Set("a_1", R"({"imap_password":"secret","smtp_password":"secret"})"));
  // Has to be set before Build, which creates the runner. The builder replaces the IMAP one so
  // that the adapter accepts the test server's certificate through its CA file.
  h.customize = [&](SyncRunner::Deps& d) {
    d.builders.IMAP = [&](const model::Account& a, const model::IMAPSettings& st,
                          const model::IMAPCredentials& c) -> base::Result<ProviderPtr> {
      imapprovider::Options opts;
      opts.TLSConfig = netconn::TLSConfig{.ca_file = s.ca_file()};
      return ProviderPtr(imapprovider::Adapter::New(st, c, a.Email, opts));
    };
  };
  auto& r = h.Build();
  // The clock stands still from here, so a row enqueued with this same time is due at once.
  h.SetNow("2030-01-01T00:00:00Z");

  r.SyncNow("a_1");
  // SyncNow returns before the pass has ended, so the rows are polled for.
  ASSERT_TRUE(WaitUntil([&] { return h.Int("SELECT COUNT(*) FROM messages") == 3; }));
  ASSERT_TRUE(
      WaitUntil([&] { return h.shell->Count(R"(sync:updated {"account_id":"a_1"})") > 0; }));

  // Mark one read through the outbox; the next pass carries it out.
  std::string pid = h.Text("SELECT provider_id FROM messages WHERE subject = 'hello 2'");
  h.Enqueue("a_1", {pid}, "2030-01-01T00:00:00Z");
  // Each poll forces another pass, so an action that one pass missed is picked up by a later one.
  ASSERT_TRUE(WaitUntil([&] {
    r.ForceSyncNow("a_1");
    return h.Int("SELECT COUNT(*) FROM outbox_actions") == 0;
  }));
  // Joins the running passes first, so the status and the tracker no longer change while they are
  // read.
  ASSERT_TRUE(r.Close(30s));
  EXPECT_EQ(h.Text("SELECT status FROM accounts WHERE id = 'a_1'"), "ok");
  EXPECT_TRUE(h.tracker->Snapshot().Errors.empty());
  EXPECT_FALSE(h.tracker->Snapshot().LastSyncedAt.empty());
}

}  // namespace
}  // namespace varlo::service
