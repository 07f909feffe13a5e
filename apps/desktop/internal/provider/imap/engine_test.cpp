// The sync engine filling a fresh database from Dovecot through the adapter,
// then following changes made on the server.
#include <gtest/gtest.h>

#include <map>

#include "dovecot/dovecot.h"
#include "internal/base/format.h"
#include "internal/imap/imapclient/client.h"
#include "internal/imap/imapclient/mutate.h"
#include "internal/provider/imap/adapter.h"
#include "internal/provider/imap/whole_fetches_test.h"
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
  // The number runs through subject, Message-ID, date and body, and none of the five refers to
  // another, so they make five threads. In the new INBOX they get the UIDs 1 to 5, which the
  // changes further down rely on.
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(s.Deliver("tester", "INBOX",
                          base::Sprintf("From: Ann <ann@example.org>\r\nTo: tester@example.org\r\n"
                                        "Subject: hello %d\r\nMessage-ID: <h%d@example.org>\r\n"
                                        "Date: Tue, 5 Mar 2024 10:0%d:00 +0100\r\n\r\nbody %d\r\n",
                                        i, i, i, i)));
  }
  // In-Reply-To and References both name h1, so the six messages make five threads, not six.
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
  // The count starts at -1, so a failed query cannot pass for a real result such as 0.
  auto count = [&](const std::string& sql) {
    int64_t n = -1;
    EXPECT_TRUE(t.db().QueryRow(Bg(), sql).Scan(n)) << sql;
    return n;
  };

  auto [first, st] = engine->DeltaSyncWithFolderRefresh(Bg(), "a_1", *adapter, true);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 6);
  // Nothing has been opened yet, so the reply in Sent counts as unread along with the five in
  // INBOX.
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
  // The moved message leaves INBOX and gets a new UID in Archive, so the next pass meets it under
  // a new provider id.
  ASSERT_TRUE((*c)->Move(imap::UIDSetNum({3}), "Archive")->Wait(&moved));
  ASSERT_TRUE(s.Deliver("tester", "INBOX",
                        "From: Bob <bob@example.org>\r\nSubject: later\r\n"
                        "Message-ID: <l1@example.org>\r\n\r\nnew\r\n"));

  // The same adapter and database serve again, so this pass starts from what the first one stored.
  auto [second, st2] = engine->DeltaSyncWithFolderRefresh(Bg(), "a_1", *adapter, false);
  ASSERT_TRUE(st2) << st2.error().text();
  // Six stored plus one delivered; the move must not leave a second row behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 7);
  // Of the six unread, UID 2 was read and Bob's message came in: 6 - 1 + 1 = 6. The move does not
  // change the flag.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE unread = 1"), 6);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages m JOIN message_folders mf ON mf.message_id = m.id "
                  "JOIN folders f ON f.id = mf.folder_id WHERE f.role = 'archive'"),
            1);
  // An empty backlog shows that the pass left no work for a later one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_backlog"), 0);
  (void)adapter->Close();
}

// provider id -> its read and star flags, folders and thread's members;
// `outside` (a message only one side stores) is left out of the members.
std::map<std::string, std::string> StoredStates(repo::testing::TestDB& t,
                                                const std::string& outside = "") {
  std::map<std::string, std::string> out;
  // Names and ids are sorted before they are joined, so two databases give the same text whatever
  // order their rows were written in. The coalesce turns the NULL of an empty group into text that
  // Scan can read into a string.
  auto rows = t.db().Query(
      Bg(),
      "SELECT m.provider_id, m.unread, m.flagged, "
      "  (SELECT coalesce(group_concat(f.name, ','), '') FROM (SELECT f.name FROM message_folders "
      "mf "
      "     JOIN folders f ON f.id = mf.folder_id WHERE mf.message_id = m.id ORDER BY f.name) f), "
      "  (SELECT coalesce(group_concat(o.provider_id, ','), '') FROM (SELECT o.provider_id FROM "
      "messages o "
      "     WHERE o.thread_id = m.thread_id AND o.provider_id != ?1 ORDER BY o.provider_id) o) "
      "FROM messages m",
      outside);
  EXPECT_TRUE(rows) << rows.error().text();
  if (!rows) return out;
  while (rows->Next()) {
    std::string id, folders, thread;
    int64_t unread = 0, flagged = 0;
    EXPECT_TRUE(rows->Scan(id, unread, flagged, folders, thread));
    // One string per message lets whole maps be compared, and a mismatch prints every value at
    // once.
    out[id] = base::Sprintf("unread=%d flagged=%d folders=%s thread=%s", unread, flagged, folders,
                            thread);
  }
  return out;
}

// A change of flags reads flags, not messages: the stored result is the one
// whole fetches give, and a message beyond the stored window stays out.
TEST(Engine, FlagChangesMatchWholeFetchesAndKeepTheWindow) {
  auto started = dovecottest::Server::Start();
  if (!started && base::Is(started.error(), dovecottest::ErrNotInstalled))
    GTEST_SKIP() << "dovecot is not installed";
  ASSERT_TRUE(started) << started.error().text();
  auto& s = **started;
  // One more than the window: the oldest alone, the others in threads of
  // three.
  constexpr int kMessages = 501;
  for (int i = 1; i <= kMessages; ++i) {
    // Integer division maps each run of three to its first number: 2, 3 and 4 give 2, and 5, 6 and
    // 7 give 5. The last run is cut short: 500 and 501 both give 500.
    int root = i == 1 ? 1 : (i - 2) / 3 * 3 + 2;
    std::string refs = i == root ? "" : base::Sprintf("References: <t%d@example.org>\r\n", root);
    ASSERT_TRUE(s.Deliver("tester", "INBOX",
                          base::Sprintf("From: Ann <ann@example.org>\r\nSubject: m %d\r\n"
                                        "Message-ID: <t%d@example.org>\r\n%s"
                                        "Date: Tue, 5 Mar 2024 10:00:00 +0100\r\n\r\nbody %d\r\n",
                                        i, i, refs, i)));
  }
  Options opts;
  opts.TLSConfig = netconn::TLSConfig{.ca_file = s.ca_file()};
  model::IMAPSettings settings;
  settings.IMAP = {
      .Host = s.host(), .Port = s.imaps_port(), .Security = "tls", .Username = "tester"};
  auto states_adapter =
      Adapter::New(settings, {.IMAPPassword = "secret"}, "tester@example.org", opts);
  auto whole_adapter =
      Adapter::New(settings, {.IMAPPassword = "secret"}, "tester@example.org", opts);
  // One engine uses its adapter directly, the other goes through this wrapper. Each has its own
  // adapter and database, so only the way of fetching differs between the two results.
  WholeFetches whole(*whole_adapter);
  repo::testing::TestDB ta, tb;
  for (auto* t : {&ta, &tb})
    t->Exec("INSERT INTO accounts (id, kind, email) VALUES ('a_1', 'imap', 'tester@example.org')");
  auto ea = sync::New(ta.db());
  auto eb = sync::New(tb.db());
  // ASSERT macros return from the enclosing function without a value, so this lambda has to return
  // void.
  auto pass = [&](sync::Engine& e, provider::Provider& p, bool refresh) {
    auto [res, st] = e.DeltaSyncWithFolderRefresh(Bg(), "a_1", p, refresh);
    ASSERT_TRUE(st) << st.error().text();
  };
  pass(*ea, *states_adapter, true);
  pass(*eb, whole, true);
  auto before = StoredStates(ta);
  ASSERT_EQ(before.size(), 500u);  // the window: the oldest message is not stored
  // Both sides must agree before the changes, or a difference found later could not be put down to
  // the delta pass.
  ASSERT_EQ(StoredStates(tb), before);
  // The id ends in mailbox and UID. Matching the end of the string keeps UIDs such as 11 or 101
  // from being taken for 1.
  for (const auto& [id, state] : before) ASSERT_FALSE(id.ends_with("/INBOX/1")) << id;

  // Behind the engine's back: everything read (the message outside the
  // window too), two flagged, one of them then unread again, one moved, one
  // expunged.
  imapclient::Options copts;
  copts.TLSConfig = netconn::TLSConfig{.ca_file = s.ca_file()};
  auto c = imapclient::DialTLS(Bg(), s.ImapsAddress(), &copts);
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Login("tester", "secret")->Wait());
  ASSERT_TRUE((*c)->Select("INBOX")->Wait());
  auto store = [&](std::vector<uint32_t> uids, imap::StoreFlagsOp op, const char* flag) {
    imap::UIDSet set;
    for (uint32_t u : uids) set.AddNum(u);
    ASSERT_TRUE((*c)->Store(set, {.Op = op, .Silent = true, .Flags = {flag}})->Close());
  };
  imap::UIDSet all;
  // A zero end stands for the highest UID, so the range covers the whole mailbox.
  all.AddRange(1, 0);
  ASSERT_TRUE(
      (*c)->Store(all, {.Op = imap::StoreFlagsOp::kAdd, .Silent = true, .Flags = {"\\Seen"}})
          ->Close());
  store({10, 20}, imap::StoreFlagsOp::kAdd, "\\Flagged");
  // This has to follow the blanket \Seen above, which would otherwise mark UID 20 read again. UID
  // 10 ends up read and flagged, UID 20 unread and flagged.
  store({20}, imap::StoreFlagsOp::kDel, "\\Seen");
  imapclient::MoveData moved;
  ASSERT_TRUE((*c)->Move(imap::UIDSetNum({30}), "Archive")->Wait(&moved));
  store({40}, imap::StoreFlagsOp::kAdd, "\\Deleted");
  // Expunge removes what carries \Deleted, and here that is UID 40 alone.
  ASSERT_TRUE((*c)->Expunge()->Close());

  pass(*ea, *states_adapter, false);
  pass(*eb, whole, false);
  auto a = StoredStates(ta);
  // From 500, the expunged message goes, and the moved one swaps its INBOX id for an Archive id:
  // 500 - 1 - 1 + 1 = 499.
  EXPECT_EQ(a.size(), 499u);  // one expunged; the one moved is new in Archive
  // Whole fetches pull the message outside the window in; flag reads do not.
  std::string outside;
  for (const auto& [id, state] : StoredStates(tb))
    if (!a.contains(id)) outside = id;
  EXPECT_TRUE(outside.ends_with("/INBOX/1")) << outside;
  // Read again with the extra message left out of the thread lists, so its presence on one side
  // cannot make the other states differ.
  auto b = StoredStates(tb, outside);
  EXPECT_EQ(b.size(), a.size() + 1);
  // An id missing from b yields an empty string here and fails the comparison. Indexing adds such
  // ids to b, so the size check has to come first.
  for (const auto& [id, state] : a) EXPECT_EQ(state, b[id]) << id;
  int64_t pending = -1;
  EXPECT_TRUE(ta.db().QueryRow(Bg(), "SELECT COUNT(*) FROM sync_backlog").Scan(pending));
  EXPECT_EQ(pending, 0);
  (void)states_adapter->Close();
  (void)whole_adapter->Close();
}

}  // namespace
}  // namespace varlo::imapprovider
