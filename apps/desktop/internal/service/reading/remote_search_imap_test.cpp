// Server search streams through the IMAP provider against Dovecot.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <set>

#include "dovecot/dovecot.h"
#include "internal/provider/imap/adapter.h"
#include "internal/repo/folders.h"
#include "internal/service/reading/remote_search.h"
#include "internal/service/runner/runnertest.h"

namespace varlo::service {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Delivers a message and dates its arrival (the maildir file's time, which
// Dovecot answers as the internal date that IMAP's BEFORE compares).
void DeliverDated(dovecottest::Server& s, const std::string& subject, const std::string& date,
                  const std::string& rfc5322_date) {
  // The names present before delivery are kept so that the new file can be told apart by
  // elimination, since Deliver is given no file name to use. The folder may not exist before the
  // first message, hence the check.
  const fs::path inbox_new = fs::path(s.dir()) / "mail" / "tester" / "new";
  std::set<fs::path> before;
  if (fs::exists(inbox_new)) {
    for (const auto& e : fs::directory_iterator(inbox_new)) before.insert(e.path());
  }
  ASSERT_TRUE(s.Deliver("tester", "INBOX",
                        "From: Ann <ann@example.org>\r\nTo: tester@example.org\r\nSubject: " +
                            subject + "\r\nMessage-ID: <" + subject.substr(7) +
                            "@example.org>\r\nDate: " + rfc5322_date + "\r\n\r\nbody\r\n"));
  const auto when = *base::ParseRFC3339(date);
  for (const auto& e : fs::directory_iterator(inbox_new)) {
    if (before.contains(e.path())) continue;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch());
    struct timespec times[2] = {{secs.count(), 0}, {secs.count(), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, e.path().c_str(), times, 0), 0);
  }
}

// Both accounts log in to the same mailbox, so the server holds the same three messages for each
// and only the stored coverage can explain different results.
TEST(RemoteSearchIMAP, AnAccountStoredBackToADateIsAskedOnlyForOlderMail) {
  auto started = dovecottest::Server::Start();
  // Only a missing installation skips the test; any other start error fails it.
  if (!started && base::Is(started.error(), dovecottest::ErrNotInstalled))
    GTEST_SKIP() << "dovecot is not installed";
  ASSERT_TRUE(started) << started.error().text();
  auto& s = **started;
  DeliverDated(s, "report alpha", "2024-01-15T09:00:00Z", "Mon, 15 Jan 2024 09:00:00 +0000");
  DeliverDated(s, "report beta", "2024-02-20T09:00:00Z", "Tue, 20 Feb 2024 09:00:00 +0000");
  // Newer than the local copy's start: stored locally as far as the search
  // knows, so the server must not be asked for it.
  DeliverDated(s, "report gamma", "2024-03-10T09:00:00Z", "Sun, 10 Mar 2024 09:00:00 +0000");

  Harness h;
  std::atomic<int> built = 0;
  for (const char* id : {"a_1", "a_2"}) {
    h.t.Exec("INSERT INTO accounts (id, kind, email) VALUES (?, 'imap', ?)", id,
             std::string(id) + "@example.org");
    model::IMAPSettings settings;
    settings.IMAP = {
        .Host = s.host(), .Port = s.imaps_port(), .Security = "tls", .Username = "tester"};
    settings.SMTP = {.Host = s.host(), .Port = 1, .Security = "tls", .Username = "tester"};
    ASSERT_TRUE(repo::Accounts(h.t.db()).SetIMAPSettings(Bg(), id, settings));
    ASSERT_TRUE(h.secrets.Set(id, R"({"imap_password":"secret","smtp_password":"secret"})"));
    model::Folder inbox;
    inbox.ID = std::string("f-") + id;
    inbox.AccountID = id;
    inbox.ProviderID = "INBOX";
    inbox.Name = "Inbox";
    inbox.Role = "inbox";
    ASSERT_TRUE(repo::Folders(h.t.db()).Upsert(Bg(), inbox));
  }
  repo::Folders folders(h.t.db());
  // With coverage from 1 March, alpha (15 January) and beta (20 February) are older and must be
  // asked for, while gamma (10 March) is covered. No message rows are stored, so gamma can be kept
  // out only by the date limit, not by dropping messages held locally.
  ASSERT_TRUE(
      folders.SetCoverage(Bg(), "f-a_1", {"since", *base::ParseRFC3339("2024-03-01T00:00:00Z")}));
  ASSERT_TRUE(folders.SetCoverage(Bg(), "f-a_2", {"whole", {}}));
  h.customize = [&](SyncRunner::Deps& d) {
    d.builders.IMAP = [&](const model::Account& a, const model::IMAPSettings& st,
                          const model::IMAPCredentials& c) -> base::Result<ProviderPtr> {
      // The count shows whether a search got as far as needing a server connection.
      ++built;
      imapprovider::Options opts;
      opts.TLSConfig = netconn::TLSConfig{.ca_file = s.ca_file()};
      return ProviderPtr(imapprovider::Adapter::New(st, c, a.Email, opts));
    };
  };
  auto& r = h.Build();
  // The page deadline is not what this test is about; a loaded machine can
  // take longer than it to connect.
  base::AfterFunc never = [](std::chrono::steady_clock::duration, std::function<void()>) {
    // The callback is dropped, so the 12-second deadline never fires. The 10-second scan budget
    // still runs on the system clock passed below.
    return std::function<bool()>([] { return true; });
  };
  RemoteSearch rs(h.t.db(), h.t.db(), CtxFn(), &r, nullptr, {base::SystemClock(), never});

  // The wholly stored account: finished at once, no provider even built.
  LogCapture whole_log;
  auto whole = rs.Page({"s", "a_2", "report"});
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(*whole, (RemotePage{{}, true, ""}));
  // This must be checked before a_1 is searched, because both accounts share the counter.
  EXPECT_EQ(built, 0);
  const std::string lines = whole_log.Take();
  EXPECT_NE(lines.find("outcome=done cutoff=whole duration_ms="), std::string::npos) << lines;
  EXPECT_NE(lines.find("provider_calls=0 envelopes=0"), std::string::npos) << lines;

  std::vector<std::string> subjects;
  // The search id stays "s" so that each call continues the same stream; a new id would retire the
  // search and start again. Five rounds bound the loop if "done" never comes.
  for (int i = 0; i < 5; ++i) {
    auto page = rs.Page({"s", "a_1", "report"});
    ASSERT_TRUE(page) << page.error().text();
    for (const RemoteRow& row : page->Rows) {
      subjects.push_back(row.Item.Subject);
      EXPECT_EQ(row.Item.ID, remoteRowID("a_1", row.Item.ProviderID));
      EXPECT_EQ(row.Envelope.From, (std::vector<model::Address>{{"Ann", "ann@example.org"}}));
    }
    if (page->Done) break;
  }
  // Comparing whole lists also checks the order, newest first, and that no row repeats across
  // pages.
  EXPECT_EQ(subjects, (std::vector<std::string>{"report beta", "report alpha"}));
  EXPECT_EQ(built, 1);
  // The runner is closed while the server and the counter, which its builder captured by
  // reference, still exist.
  ASSERT_TRUE(r.Close(30s));
}

}  // namespace
}  // namespace varlo::service
