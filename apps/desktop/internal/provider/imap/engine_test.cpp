// The sync engine filling a fresh database from Dovecot through the adapter,
// then following changes made on the server.
#include <gtest/gtest.h>

#include "dovecot/dovecot.h"
#include "imap/imapclient/client.h"
#include "imap/imapclient/mutate.h"
#include "internal/base/format.h"
#include "internal/provider/imap/adapter.h"
#include "internal/repo/testdb.h"
#include "internal/sync/engine.h"

namespace varlo::imapprovider {
namespace {

using repo::testing::Bg;

TEST(Engine, FullPassThenDeltasAgainstDovecot) {
  auto started = dovecottest::Server::Start();
  if (!started && base::Is(started.error(), dovecottest::ErrNotInstalled))
    GTEST_SKIP() << "dovecot is not installed";
  ASSERT_TRUE(started) << started.error().text();
  auto& s = **started;
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(s.Deliver("tester", "INBOX",
                          base::Sprintf("From: Ann <ann@example.org>\r\nTo: tester@example.org\r\n"
                                        "Subject: hello %d\r\nMessage-ID: <h%d@example.org>\r\n"
                                        "Date: Tue, 5 Mar 2024 10:0%d:00 +0100\r\n\r\nbody %d\r\n",
                                        i, i, i, i)));
  }
  ASSERT_TRUE(
      s.Deliver("tester", "Sent",
                "From: tester@example.org\r\nTo: ann@example.org\r\nSubject: Re: hello 1\r\n"
                "Message-ID: <r1@example.org>\r\nIn-Reply-To: <h1@example.org>\r\n"
                "References: <h1@example.org>\r\n\r\nthanks\r\n"));

  repo::testing::TestDB t;
  t.Exec("INSERT INTO accounts (id, kind, email) VALUES ('a_1', 'imap', 'tester@example.org')");
  model::IMAPSettings settings;
  settings.IMAP = {
      .Host = s.host(), .Port = s.imaps_port(), .Security = "tls", .Username = "tester"};
  Options opts;
  opts.TLSConfig = netconn::TLSConfig{.ca_file = s.ca_file()};
  auto adapter = Adapter::New(settings, {.IMAPPassword = "secret"}, "tester@example.org", opts);
  auto engine = sync::New(t.db());
  auto count = [&](const std::string& sql) {
    int64_t n = -1;
    EXPECT_TRUE(t.db().QueryRow(Bg(), sql).Scan(n)) << sql;
    return n;
  };

  auto [first, st] = engine->DeltaSyncWithFolderRefresh(Bg(), "a_1", *adapter, true);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 6);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE unread = 1"), 6);
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE role = 'archive'"), 1);
  // The reply joins its original's thread.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT thread_id) FROM messages"), 5);

  // Changes on the server: one read, one moved to the archive, one new.
  imapclient::Options copts;
  copts.TLSConfig = netconn::TLSConfig{.ca_file = s.ca_file()};
  auto c = imapclient::DialTLS(Bg(), s.ImapsAddress(), &copts);
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Login("tester", "secret")->Wait());
  ASSERT_TRUE((*c)->Select("INBOX")->Wait());
  ASSERT_TRUE((*c)->Store(imap::UIDSetNum({2}),
                          {.Op = imap::StoreFlagsOp::kAdd, .Silent = true, .Flags = {"\\Seen"}})
                  ->Close());
  imapclient::MoveData moved;
  ASSERT_TRUE((*c)->Move(imap::UIDSetNum({3}), "Archive")->Wait(&moved));
  ASSERT_TRUE(s.Deliver("tester", "INBOX",
                        "From: Bob <bob@example.org>\r\nSubject: later\r\n"
                        "Message-ID: <l1@example.org>\r\n\r\nnew\r\n"));

  auto [second, st2] = engine->DeltaSyncWithFolderRefresh(Bg(), "a_1", *adapter, false);
  ASSERT_TRUE(st2) << st2.error().text();
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 7);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE unread = 1"), 6);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages m JOIN message_folders mf ON mf.message_id = m.id "
                  "JOIN folders f ON f.id = mf.folder_id WHERE f.role = 'archive'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_backlog"), 0);
  (void)adapter->Close();
}

}  // namespace
}  // namespace varlo::imapprovider
