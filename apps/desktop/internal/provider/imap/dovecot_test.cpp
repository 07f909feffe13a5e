// The adapter against a real Dovecot on loopback (tests/dovecot): login,
// folders and roles, change detection with and without CONDSTORE, windows
// and fetches, actions, drafts and arrival dates.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>

#include "dovecot/dovecot.h"
#include "internal/base/format.h"
#include "internal/imap/imapclient/client.h"
#include "internal/imap/imapclient/mutate.h"
#include "internal/provider/imap/adapter.h"
#include "internal/provider/imap/peers_test.h"
#include "internal/repo/testdb.h"
#include "smtp/smtptest.h"

namespace varlo::imapprovider {
namespace {

using repo::testing::Bg;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Dovecot is not installed: the test is skipped, never silently passed.
#define START_DOVECOT(var, ...)                                                        \
  auto var##_started = dovecottest::Server::Start(__VA_ARGS__);                        \
  if (!var##_started && base::Is(var##_started.error(), dovecottest::ErrNotInstalled)) \
    GTEST_SKIP() << "dovecot is not installed";                                        \
  ASSERT_TRUE(var##_started) << var##_started.error().text();                          \
  auto& var = **var##_started

// Logs in with an address made from the user name and picks the port to match the security mode.
// Nothing is sent until the first operation, so a test can still prepare the server after this.
std::unique_ptr<Adapter> NewAdapter(const dovecottest::Server& s, std::string user = "tester",
                                    std::string password = "secret", bool starttls = false,
                                    std::shared_ptr<Wire> wire = nullptr) {
  model::IMAPSettings settings;
  settings.IMAP = {.Host = s.host(),
                   .Port = starttls ? s.imap_port() : s.imaps_port(),
                   .Security = starttls ? "starttls" : "tls",
                   .Username = user};
  Options opts;
  // The server's certificate is checked against its own CA file, so TLS verification stays on in
  // these tests.
  opts.TLSConfig = netconn::TLSConfig{.ca_file = s.ca_file()};
  if (wire) {
    // The callback holds its own share of the wire, which therefore lives as long as the adapter
    // may write to it. The lock covers writes from another thread than the test's.
    opts.DebugWriter = [wire](std::string_view b) {
      std::lock_guard lock(wire->mu);
      wire->text.append(b);
    };
  }
  return Adapter::New(settings, {.IMAPPassword = password}, user + "@example.org", opts);
}

// The number makes the Message-ID and the body distinct. Undated mail has no Date header, which
// forces the adapter to take the date from the server's INTERNALDATE.
std::string Mail(const std::string& subject, int n, bool dated = true) {
  return base::Sprintf(
      "From: Ann <ann@example.org>\r\nTo: tester@example.org\r\nSubject: %s\r\n%s"
      "Message-ID: <m%d@example.org>\r\n\r\nbody %d\r\n",
      subject, dated ? "Date: Tue, 5 Mar 2024 10:07:00 +0100\r\n" : "", n, n);
}

// Changes a flag behind the adapter's back, over the direct connection. STORE works on the
// selected mailbox, so the select must come first. A failed assertion here ends this helper but
// not the test that called it.
void Store(imapclient::Client& c, const std::string& mailbox, uint32_t uid, imap::StoreFlagsOp op,
           const char* flag) {
  ASSERT_TRUE(c.Select(mailbox)->Wait());
  imap::StoreFlags flags{.Op = op, .Silent = true, .Flags = {flag}};
  ASSERT_TRUE(c.Store(imap::UIDSetNum({uid}), flags)->Close());
}

// The -c option points doveadm at the configuration of this test's server instead of the system's.
// A command that ran but exited with a code other than 0 is an error too.
base::Status Doveadm(const dovecottest::Server& s, std::vector<std::string> args) {
  std::vector<std::string> argv = {"doveadm", "-c", s.dir() + "/dovecot.conf"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = dovecottest::RunProcess(argv);
  if (!run) return run.error();
  if (run->first != 0) return base::Errorf("doveadm exited with %d", run->first);
  return base::Ok();
}

// Keeps the order of the messages, so callers can check the order of a fetch as well as its
// contents.
std::vector<std::string> Subjects(const std::vector<provider::Message>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs) out.push_back(m.Subject);
  return out;
}

// An id that is not listed gives an empty folder, so a test can show a mailbox is absent by
// finding its ProviderID empty.
provider::Folder FolderOf(const std::vector<provider::Folder>& folders, const std::string& id) {
  for (const auto& f : folders)
    if (f.ProviderID == id) return f;
  return {};
}

// Verify logs in over IMAP and then over SMTP (a real Postfix whose logins
// Dovecot checks), each half failing on its own.
TEST(Dovecot, VerifyChecksBothLogins) {
  auto dovecot = dovecottest::Server::Start({.delivery = true});
  SKIP_IF_MISSING(dovecot, dovecottest::ErrNotInstalled);
  auto& s = **dovecot;
  auto postfix = smtptest::Postfix::Start(s);
  SKIP_IF_MISSING(postfix, smtptest::ErrPostfixNotInstalled);
  auto& p = **postfix;

  // Each case starts from settings that work and spoils or alters one thing, so a failure can be
  // traced to that change.
  struct Case {
    std::string name;
    std::function<void(model::IMAPSettings&, model::IMAPCredentials&)> change;
    std::string prefix;  // of the error text; empty: success
    bool auth_failed = false;
  };
  // The prefix tells which half failed. In the SMTP rows the IMAP settings are left correct, so an
  // "smtp: " error also shows that the IMAP login before it went through.
  std::vector<Case> cases = {
      {"implicit TLS", nullptr, ""},
      {"STARTTLS on both",
       [&](model::IMAPSettings& st, model::IMAPCredentials&) {
         st.IMAP.Port = s.imap_port();
         st.IMAP.Security = "starttls";
         st.SMTP.Port = p.starttls_port();
         st.SMTP.Security = "starttls";
       },
       ""},
      {"IMAP password wrong",
       [](model::IMAPSettings&, model::IMAPCredentials& c) { c.IMAPPassword = "wrong"; },
       "imap: provider: authentication failed: ", true},
      {"SMTP password wrong",
       [](model::IMAPSettings&, model::IMAPCredentials& c) { c.SMTPPassword = "wrong"; },
       "smtp: provider: authentication failed: ", true},
      {"IMAP server absent",
       [](model::IMAPSettings& st, model::IMAPCredentials&) {
         // Nothing is expected to listen on port 1 of loopback, so the connection is refused. That
         // must show as a dial error and not as an authentication failure.
         st.IMAP.Host = "127.0.0.1";
         st.IMAP.Port = 1;
       },
       "imap: dial 127.0.0.1:1: "},
      {"SMTP server absent",
       [](model::IMAPSettings& st, model::IMAPCredentials&) {
         st.SMTP.Host = "127.0.0.1";
         st.SMTP.Port = 1;
       },
       "smtp: dial 127.0.0.1:1: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::IMAPSettings settings;
    settings.IMAP = {
        .Host = s.host(), .Port = s.imaps_port(), .Security = "tls", .Username = "tester"};
    settings.SMTP = {.Host = s.host(), .Port = p.port(), .Security = "tls", .Username = "tester"};
    model::IMAPCredentials credentials{.IMAPPassword = "secret", .SMTPPassword = "secret"};
    // The first row has no change function, and calling an empty std::function would throw.
    if (c.change) c.change(settings, credentials);
    Options opts;
    opts.TLSConfig = netconn::TLSConfig{.ca_file = s.ca_file()};
    // A new adapter per case keeps a login that worked in one case from hiding a failure in the
    // next.
    auto a = Adapter::New(settings, credentials, "tester@example.test", opts);
    base::Status st = a->Verify(Bg());
    if (c.prefix.empty()) {
      EXPECT_TRUE(st) << st.error().text() << "\n" << p.Log();
      continue;
    }
    ASSERT_FALSE(st);
    // Checked in both directions: a wrong password must carry the authentication error, and an
    // absent server must not, since the user would otherwise be asked for a new password for no
    // reason.
    EXPECT_EQ(base::Is(st.error(), provider::ErrAuthenticationFailed), c.auth_failed)
        << st.error().text();
    EXPECT_THAT(st.error().text(), ::testing::StartsWith(c.prefix));
  }
}

// The context is canceled before the first call, so the error has to be the cancellation and no
// LOGIN may reach the wire. Closing the adapter afterwards still succeeds.
TEST(Dovecot, EndedContextSendsNothing) {
  START_DOVECOT(s);
  auto wire = std::make_shared<Wire>();
  auto a = NewAdapter(s, "tester", "secret", false, wire);
  auto [ctx, cancel] = base::Context::WithCancel(Bg());
  cancel();
  auto listed = a->ListFolders(ctx);
  ASSERT_FALSE(listed);
  EXPECT_TRUE(base::Is(listed.error(), base::ErrCanceled));
  EXPECT_EQ(wire->Commands("LOGIN"), 0u);
  EXPECT_TRUE(a->Close());
}

TEST(Dovecot, FoldersWithSpecialUse) {
  START_DOVECOT(s);
  auto c = Direct(s);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Create("Projects/2024")->Wait());
  auto a = NewAdapter(s);
  auto folders = a->ListFolders(Bg());
  ASSERT_TRUE(folders) << folders.error().text();
  // The whole struct is compared, so this also checks that the inbox has no parent.
  EXPECT_EQ(FolderOf(*folders, "INBOX"),
            (provider::Folder{.ProviderID = "INBOX", .Name = "Inbox", .Role = "inbox"}));
  // These roles can come from the special-use attributes the server sends as well as from the
  // names; the next test turns the attributes off.
  EXPECT_EQ(FolderOf(*folders, "Sent").Role, "sent");
  EXPECT_EQ(FolderOf(*folders, "Junk").Role, "spam");
  EXPECT_EQ(FolderOf(*folders, "Archive").Role, "archive");
  // Dovecot lists the parent made implicitly for Projects/2024.
  EXPECT_EQ(FolderOf(*folders, "Projects/2024"), (provider::Folder{.ProviderID = "Projects/2024",
                                                                   .Name = "2024",
                                                                   .ParentProviderID = "Projects",
                                                                   .Role = "custom"}));

  // Creating an existing mailbox succeeds.
  auto again = a->CreateFolder(Bg(), "Projects/2024");
  ASSERT_TRUE(again) << again.error().text();
  // Unlike the listing, which gives the leaf "2024" and its parent, the result of a creation has
  // the full path as its name and no parent.
  EXPECT_EQ(*again, (provider::Folder{
                        .ProviderID = "Projects/2024", .Name = "Projects/2024", .Role = "custom"}));
  // The server has an archive mailbox: nothing is made.
  auto ensured = a->EnsureArchive(Bg());
  ASSERT_TRUE(ensured) << ensured.error().text();
  EXPECT_FALSE(*ensured);
}

// With special use off, the names are all there is to go by: "Sent Items" has to be recognised by
// its name, and the archive mailbox is missing until EnsureArchive makes it.
TEST(Dovecot, NoselectParentAndEnsureArchiveWithoutSpecialUse) {
  START_DOVECOT(s, {.no_special_use = true});
  auto c = Direct(s);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Create("Sent Items")->Wait());
  // Maildir++ has no folder for the parent: it lists as \Noselect.
  ASSERT_TRUE(c->Create("Parent/Child")->Wait());
  auto wire = std::make_shared<Wire>();
  auto a = NewAdapter(s, "tester", "secret", false, wire);
  auto folders = a->ListFolders(Bg());
  ASSERT_TRUE(folders) << folders.error().text();
  EXPECT_EQ(FolderOf(*folders, "Sent Items").Role, "sent");
  // A mailbox that cannot be selected is left out of the listing, so the lookup gives the empty
  // folder. Its child still names it as parent, so a parent id need not match a listed folder.
  EXPECT_EQ(FolderOf(*folders, "Parent").ProviderID, "");
  EXPECT_EQ(FolderOf(*folders, "Parent/Child").ParentProviderID, "Parent");

  auto ensured = a->EnsureArchive(Bg());
  ASSERT_TRUE(ensured) << ensured.error().text();
  // True means a mailbox was made. The second call gives false and sends nothing at all, so the
  // adapter must remember the result.
  EXPECT_TRUE(*ensured);
  wire->Clear();
  ensured = a->EnsureArchive(Bg());
  ASSERT_TRUE(ensured);
  EXPECT_FALSE(*ensured);
  EXPECT_EQ(wire->text, "");
  folders = a->ListFolders(Bg());
  ASSERT_TRUE(folders);
  // The new mailbox is seen as the archive by its name, since this server sends no attribute for
  // it.
  EXPECT_EQ(FolderOf(*folders, "Archive").Role, "archive");
}

// Here every other mailbox lives below "INBOX." with a dot as delimiter, so roles have to be found
// behind the prefix and new mailboxes must be made there too.
TEST(Dovecot, InboxPrefixNamespace) {
  START_DOVECOT(s, {.inbox_prefix = true, .no_special_use = true});
  auto c = Direct(s);
  ASSERT_TRUE(c);
  for (const char* box : {"INBOX.Sent", "INBOX.Archive.2024"})
    ASSERT_TRUE(c->Create(box)->Wait()) << box;
  auto a = NewAdapter(s);
  auto folders = a->ListFolders(Bg());
  ASSERT_TRUE(folders) << folders.error().text();
  EXPECT_EQ(FolderOf(*folders, "INBOX.Sent"), (provider::Folder{.ProviderID = "INBOX.Sent",
                                                                .Name = "Sent",
                                                                .ParentProviderID = "INBOX",
                                                                .Role = "sent"}));
  // A folder below Archive is not itself the archive. No mailbox has that role at this point,
  // which is what makes the archive action further down create one.
  EXPECT_EQ(FolderOf(*folders, "INBOX.Archive.2024").Role, "custom");
  EXPECT_EQ(FolderOf(*folders, "INBOX").Role, "inbox");

  // An archive action without destination makes INBOX.Archive first.
  uint32_t uid = Append(*c, "INBOX", Mail("to archive", 1));
  auto ids = a->ListWindow(Bg(), {.FolderProviderID = "INBOX"});
  ASSERT_TRUE(ids) << ids.error().text();
  ASSERT_EQ(ids->size(), 1u);
  // No destination is given, so the adapter has to find or make the archive mailbox. The check
  // afterwards lists "INBOX.Archive", which shows the prefix was put in front.
  base::Status st = a->ApplyAction(Bg(), {.Kind = "archive", .MessageProviderIDs = *ids});
  ASSERT_TRUE(st) << st.error().text();
  auto archived = a->ListWindow(Bg(), {.FolderProviderID = "INBOX.Archive"});
  ASSERT_TRUE(archived) << archived.error().text();
  EXPECT_EQ(archived->size(), 1u);
  (void)uid;
}

// Change detection on one account, step by step.
class Changes : public ::testing::TestWithParam<bool> {};

// Each step changes the mailboxes over the direct connection, asks for the changes since the last
// state and takes over the new state. A step therefore reports only its own change, and the steps
// depend on their order.
TEST_P(Changes, DetectsArrivalsFlagsMovesAndDeletions) {
  // Without the parameter the server announces a list that lacks CONDSTORE, so the adapter has to
  // work from unseen counts and UID lists alone.
  bool condstore = GetParam();
  dovecottest::Options o;
  if (!condstore)
    o.capability =
        "IMAP4rev1 LITERAL+ SASL-IR LOGIN-REFERRALS ID ENABLE IDLE SORT NAMESPACE "
        "UIDPLUS MOVE SPECIAL-USE";
  START_DOVECOT(s, o);
  auto c = Direct(s);
  ASSERT_TRUE(c);
  // INBOX starts with two unread messages, which fixes the unseen counts the steps below rely on.
  // The message in "Old" is there to be destroyed with its mailbox later.
  uint32_t one = Append(*c, "INBOX", Mail("one", 1));
  uint32_t two = Append(*c, "INBOX", Mail("two", 2));
  Append(*c, "Sent", Mail("sent", 3), "", {"\\Seen"});
  ASSERT_TRUE(c->Create("Old")->Wait());
  Append(*c, "Old", Mail("old", 6));
  auto a = NewAdapter(s);
  auto state = a->CurrentState(Bg());
  ASSERT_TRUE(state) << state.error().text();

  // Nothing changed: nothing reported, the same state back.
  auto ch = a->ChangedSince(Bg(), *state);
  ASSERT_TRUE(ch) << ch.error().text();
  EXPECT_THAT(ch->Created, IsEmpty());
  EXPECT_THAT(ch->Updated, IsEmpty());
  EXPECT_THAT(ch->Destroyed, IsEmpty());
  // The states are compared as text, which works because the token writes its mailboxes in sorted
  // order.
  EXPECT_EQ(ch->NewState, *state);

  auto token = decodeToken(*state);
  ASSERT_TRUE(token);
  uint32_t v = (*token)["INBOX"].v;
  // Takes the validity from the first token, so it serves only mailboxes that existed then.
  // "Fresh", created later, needs the validity from a newer token.
  auto id = [&](const char* box, uint32_t uid) {
    return encodeMessageID(box == std::string("INBOX") ? v : (*token)[box].v, box, uid);
  };

  // Flagging one message.
  Store(*c, "INBOX", one, imap::StoreFlagsOp::kAdd, "\\Flagged");
  ch = a->ChangedSince(Bg(), *state);
  ASSERT_TRUE(ch) << ch.error().text();
  // Setting \Flagged leaves the unseen count as it was, so without CONDSTORE this change goes
  // unnoticed.
  if (condstore) {
    EXPECT_THAT(ch->Updated, ElementsAre(id("INBOX", one)));
  } else {
    EXPECT_THAT(ch->Updated, IsEmpty());
  }
  state = ch->NewState;

  // Marking one read.
  Store(*c, "INBOX", two, imap::StoreFlagsOp::kAdd, "\\Seen");
  ch = a->ChangedSince(Bg(), *state);
  ASSERT_TRUE(ch) << ch.error().text();
  // The unseen count falls from 2 to 1 with no arrival. CONDSTORE names the message; without it
  // the adapter cannot tell which one was read and reports both.
  if (condstore) {
    EXPECT_THAT(ch->Updated, ElementsAre(id("INBOX", two)));
  } else {
    EXPECT_THAT(ch->Updated, ElementsAre(id("INBOX", one), id("INBOX", two)));
  }
  state = ch->NewState;

  // An arrival is created only; a move is destroyed here and created there.
  uint32_t three = Append(*c, "INBOX", Mail("three", 4));
  ASSERT_TRUE(c->Select("INBOX")->Wait());
  imapclient::MoveData moved;
  ASSERT_TRUE(c->Move(imap::UIDSetNum({one}), "Archive")->Wait(&moved));
  ch = a->ChangedSince(Bg(), *state);
  ASSERT_TRUE(ch) << ch.error().text();
  // The moved message is the first in Archive and so gets UID 1 there. INBOX keeps an unseen count
  // of 1, since one unread message left and another came, so no updates are due in either mode.
  EXPECT_THAT(ch->Created, UnorderedElementsAre(id("INBOX", three), id("Archive", 1)));
  EXPECT_THAT(ch->Updated, IsEmpty());
  EXPECT_THAT(ch->Destroyed, ElementsAre(id("INBOX", one)));
  state = ch->NewState;

  // A mailbox deleted on the server: its messages are destroyed; a new
  // one's are created.
  ASSERT_TRUE(c->Unselect()->Wait());
  ASSERT_TRUE(c->Delete("Old")->Wait());
  ASSERT_TRUE(c->Create("Fresh")->Wait());
  uint32_t fresh = Append(*c, "Fresh", Mail("fresh", 5));
  ch = a->ChangedSince(Bg(), *state);
  ASSERT_TRUE(ch) << ch.error().text();
  // The first token does not know "Fresh", so its validity comes from the state just returned.
  auto fresh_token = decodeToken(ch->NewState);
  ASSERT_TRUE(fresh_token);
  // The id of a destroyed message is built from what the state recorded, as the mailbox can no
  // longer be asked.
  EXPECT_THAT(ch->Destroyed, ElementsAre(id("Old", 1)));
  EXPECT_THAT(ch->Created, ElementsAre(encodeMessageID((*fresh_token)["Fresh"].v, "Fresh", fresh)));
  state = ch->NewState;

  // A state without "folders" treats every message as new.
  ch = a->ChangedSince(Bg(), "{}");
  ASSERT_TRUE(ch) << ch.error().text();
  EXPECT_EQ(ch->Created.size(), 5u);  // two, three, the moved one, sent, fresh

  // A UIDVALIDITY reset expires the token.
  ASSERT_TRUE(
      Doveadm(s, {"mailbox", "update", "-u", "tester", "--uid-validity", "12345", "INBOX"}));
  ch = a->ChangedSince(Bg(), *state);
  // The state is the latest one, so the new validity is all that differs. Old UIDs can no longer
  // be matched to messages, and the caller has to sync from the start.
  ASSERT_FALSE(ch);
  EXPECT_TRUE(base::Is(ch.error(), provider::ErrSyncTokenExpired));

  // An unreadable token expires without touching the network.
  for (std::string bad : {"", "not json"}) {
    ch = a->ChangedSince(Bg(), bad);
    ASSERT_FALSE(ch);
    EXPECT_TRUE(base::Is(ch.error(), provider::ErrSyncTokenExpired));
  }
}

// Runs the whole sequence once per mode and names the runs, so a failure shows at once which kind
// of server it concerns.
INSTANTIATE_TEST_SUITE_P(Dovecot, Changes, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "CondStore" : "NoCondStore"; });

TEST(Dovecot, WindowsAndFetch) {
  START_DOVECOT(s);
  auto c = Direct(s);
  ASSERT_TRUE(c);
  for (int i = 1; i <= 6; ++i) {
    // Message 1 gets 6 March and message 6 gets 11 March, all at 23:30 at +01:00. The late hour
    // makes a day boundary taken in the wrong offset show up as a wrong window.
    std::string date = base::Sprintf("2024-03-%02dT23:30:00+01:00", 5 + i);  // 6 .. 11 March
    Append(*c, "INBOX", Mail(base::Sprintf("in%d", i), i), date,
           i % 2 ? std::vector<imap::Flag>{"\\Seen", "\\Flagged"} : std::vector<imap::Flag>{});
  }
  // The only message without a Date header. Its arrival date, 10:00 at +01:00, is expected below
  // as 09:00 UTC.
  Append(*c, "Archive", Mail("undated", 9, false), "2024-03-05T10:00:00+01:00");
  auto wire = std::make_shared<Wire>();
  auto a = NewAdapter(s, "tester", "secret", false, wire);

  auto ids = a->ListWindow(Bg(), {.FolderProviderID = "INBOX", .Limit = 4});
  ASSERT_TRUE(ids) << ids.error().text();
  ASSERT_EQ(ids->size(), 4u);
  auto first = decodeMessageID(ids->front());
  ASSERT_TRUE(first);
  uint32_t v = first->uid_validity;
  auto in = [&](uint32_t uid) { return encodeMessageID(v, "INBOX", uid); };
  // A window runs from the newest message down, so a limit of 4 out of 6 keeps UIDs 6 to 3.
  EXPECT_THAT(*ids, ElementsAre(in(6), in(5), in(4), in(3)));
  ids = a->ListWindow(Bg(), {.FolderProviderID = "INBOX"});
  ASSERT_TRUE(ids);
  // With no limit set, the window covers the whole mailbox.
  EXPECT_EQ(ids->size(), 6u);
  // Late on 10 March (in its own offset): internal dates of 9 March or
  // earlier (messages 1 to 3: 6, 7 and 8 March; 4 is the 9th at 23:30).
  ids = a->ListWindow(Bg(), {.FolderProviderID = "INBOX", .Before = "2024-03-10T23:00:00+01:00"});
  ASSERT_TRUE(ids) << ids.error().text();
  EXPECT_THAT(*ids, ElementsAre(in(4), in(3), in(2), in(1)));
  // A bound that is no timestamp fails the call and is quoted in the error, instead of being
  // dropped and giving an unbounded window.
  auto bad = a->ListWindow(Bg(), {.FolderProviderID = "INBOX", .Before = "yesterday"});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text(),
              ::testing::StartsWith("imap: parse window.Before \"yesterday\": "));
  // EXAMINE opens a mailbox read-only. Its count shows that the adapter keeps track of what is
  // selected and does not open INBOX again for each window.
  EXPECT_EQ(wire->Commands("EXAMINE "), 1u);  // one selection for the three windows

  auto arch = a->ListWindow(Bg(), {.FolderProviderID = "Archive"});
  ASSERT_TRUE(arch);
  ASSERT_EQ(arch->size(), 1u);
  // Interleaved mailboxes, a duplicate, an expunged UID and an id of an
  // old UIDVALIDITY (its UID now names another message).
  std::vector<std::string> want = {in(2), (*arch)[0], in(1),
                                   in(2), in(99),     encodeMessageID(v + 1, "INBOX", 3)};
  wire->Clear();
  auto msgs = a->FetchMessages(Bg(), want);
  ASSERT_TRUE(msgs) << msgs.error().text();
  // Six ids give three messages: the duplicate comes once, and the expunged and the outdated id
  // are left out without an error. The order is by mailbox and UID here, not that of the request,
  // so callers must match messages by id.
  EXPECT_THAT(Subjects(*msgs), ElementsAre("in1", "in2", "undated"));
  // Ids are grouped by mailbox first, so the two mailboxes cost one fetch each although they were
  // mixed in the request.
  EXPECT_EQ(wire->Commands("UID FETCH "), 2u);
  const provider::Message& m1 = (*msgs)[0];
  EXPECT_EQ(m1.ProviderID, in(1));
  EXPECT_THAT(m1.FolderProviderIDs, ElementsAre("INBOX"));
  EXPECT_FALSE(m1.Unread);
  EXPECT_TRUE(m1.Flagged);
  // The Date header says 10:07 at +01:00, and the adapter reports it in UTC. Message 1 arrived on
  // 6 March, so this also shows that the header goes before the arrival date.
  EXPECT_EQ(m1.Date, "2024-03-05T09:07:00Z");
  EXPECT_TRUE((*msgs)[1].Unread);
  EXPECT_FALSE((*msgs)[1].Flagged);
  EXPECT_EQ((*msgs)[2].Date, "2024-03-05T09:00:00Z");  // INTERNALDATE in UTC

  // One bad id fails the call before any fetch.
  wire->Clear();
  // All ids are decoded before the first command, so the good id ahead of the bad one is not
  // fetched either.
  auto failed = a->FetchMessages(Bg(), {in(1), "nonsense"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "imap: bad provider id \"nonsense\"");
  EXPECT_EQ(wire->Commands("UID FETCH "), 0u);

  // Arrival dates.
  auto date = a->ArrivalDate(Bg(), (*arch)[0]);
  ASSERT_TRUE(date) << date.error().text();
  EXPECT_EQ(base::FormatRFC3339(*date), "2024-03-05T09:00:00Z");
  auto gone = a->ArrivalDate(Bg(), in(99));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), provider::ErrMessageNotFound));
  EXPECT_EQ(gone.error().text(), "imap: arrival date: provider: message not found");
  wire->Clear();
  // UID 1 exists, but the id carries another validity. Selecting the mailbox is enough to see
  // that, so no fetch follows.
  auto stale = a->ArrivalDate(Bg(), encodeMessageID(v + 1, "INBOX", 1));
  ASSERT_FALSE(stale);
  EXPECT_TRUE(base::Is(stale.error(), provider::ErrMessageNotFound));
  EXPECT_THAT(stale.error().text(),
              ::testing::StartsWith("imap: arrival date: uidvalidity changed"));
  EXPECT_EQ(wire->Commands("UID FETCH "), 0u);
  auto nobox = a->ArrivalDate(Bg(), encodeMessageID(v, "Nowhere", 1));
  ASSERT_FALSE(nobox);
  // A mailbox that cannot be selected is a failure of its own and must not look like a missing
  // message, which a caller could take as proof that the message is gone.
  EXPECT_FALSE(base::Is(nobox.error(), provider::ErrMessageNotFound));
  EXPECT_THAT(nobox.error().text(), ::testing::StartsWith("imap: select Nowhere: "));
}

TEST(Dovecot, ActionsAndDrafts) {
  START_DOVECOT(s);
  auto c = Direct(s);
  ASSERT_TRUE(c);
  for (int i = 1; i <= 4; ++i) Append(*c, "INBOX", Mail(base::Sprintf("in%d", i), i));
  Append(*c, "Drafts", Mail("draft", 9), "", {"\\Draft"});
  auto wire = std::make_shared<Wire>();
  auto a = NewAdapter(s, "tester", "secret", false, wire);
  auto ids = a->ListWindow(Bg(), {.FolderProviderID = "INBOX"});
  ASSERT_TRUE(ids);
  uint32_t v = decodeMessageID(ids->front())->uid_validity;
  auto in = [&](uint32_t uid) { return encodeMessageID(v, "INBOX", uid); };
  // Reads a mailbox back through the adapter. The subjects are sorted because the order in which
  // moved messages arrive does not matter here. EXPECT is used since ASSERT works only in
  // functions that return nothing.
  auto subjects = [&](const std::string& box) {
    auto w = a->ListWindow(Bg(), {.FolderProviderID = box});
    EXPECT_TRUE(w);
    auto msgs = a->FetchMessages(Bg(), w ? *w : std::vector<std::string>{});
    EXPECT_TRUE(msgs);
    auto out = Subjects(msgs ? *msgs : std::vector<provider::Message>{});
    std::sort(out.begin(), out.end());
    return out;
  };

  // Read state both ways.
  ASSERT_TRUE(a->ApplyAction(Bg(), {.Kind = "mark_read", .MessageProviderIDs = {in(1), in(2)}}));
  // Message 2 is marked read and then unread again, while message 1 stays read, so the two end up
  // different and the fetch below can tell the actions apart.
  ASSERT_TRUE(a->ApplyAction(Bg(), {.Kind = "mark_unread", .MessageProviderIDs = {in(2)}}));
  // The two messages of the first action share one STORE command.
  EXPECT_EQ(wire->Count("+FLAGS.SILENT (\\Seen)"), 1u);
  EXPECT_EQ(wire->Count("-FLAGS.SILENT (\\Seen)"), 1u);
  auto msgs = a->FetchMessages(Bg(), {in(1), in(2)});
  ASSERT_TRUE(msgs);
  EXPECT_FALSE((*msgs)[0].Unread);
  EXPECT_TRUE((*msgs)[1].Unread);

  // A trash action needs a destination; an unknown kind fails after the
  // selection; neither changes anything.
  wire->Clear();
  // For trash the adapter does not look for a mailbox on its own, as it does for archive. Without
  // a destination it must refuse before any move is sent.
  base::Status st = a->ApplyAction(Bg(), {.Kind = "trash", .MessageProviderIDs = {in(1)}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "imap: trash action without destination");
  EXPECT_EQ(wire->Commands("UID MOVE "), 0u);
  st = a->ApplyAction(Bg(), {.Kind = "label", .MessageProviderIDs = {in(1)}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "imap: unknown action kind \"label\"");

  // A move with destination, an id of an old UIDVALIDITY left alone.
  st = a->ApplyAction(Bg(), {.Kind = "trash",
                             .MessageProviderIDs = {in(1), encodeMessageID(v + 1, "INBOX", 2)},
                             .AddFolderProviderID = "Trash"});
  ASSERT_TRUE(st) << st.error().text();
  // The outdated id carried UID 2, and "in2" is still in INBOX below: the action skipped it and
  // still moved the other message.
  EXPECT_THAT(subjects("Trash"), ElementsAre("in1"));
  EXPECT_THAT(subjects("INBOX"), ElementsAre("in2", "in3", "in4"));

  // Archive into the archive-role mailbox, over two mailboxes.
  auto trash = a->ListWindow(Bg(), {.FolderProviderID = "Trash"});
  ASSERT_TRUE(trash);
  // Message 1 has a new id since its move, so it is named by what the Trash window returned. One
  // action thus spans two source mailboxes, each with a selection and a validity of its own.
  st = a->ApplyAction(Bg(), {.Kind = "archive", .MessageProviderIDs = {in(2), (*trash)[0]}});
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_THAT(subjects("Archive"), ElementsAre("in1", "in2"));

  // Delete expunges exactly the given UIDs (UIDPLUS).
  wire->Clear();
  st = a->ApplyAction(Bg(), {.Kind = "delete", .MessageProviderIDs = {in(3)}});
  ASSERT_TRUE(st) << st.error().text();
  // UID EXPUNGE names the message, so others that some client has marked \Deleted stay in the
  // mailbox.
  EXPECT_EQ(wire->Count("UID EXPUNGE 3"), 1u);
  // One message is left of four: 1 and 2 are in Archive and 3 is gone.
  EXPECT_THAT(subjects("INBOX"), ElementsAre("in4"));

  // Drafts.
  auto drafts = a->ListWindow(Bg(), {.FolderProviderID = "Drafts"});
  ASSERT_TRUE(drafts);
  ASSERT_EQ(drafts->size(), 1u);
  // IMAP has no separate draft object, so the draft's id is the message id itself once the message
  // is known to exist.
  auto draft = a->DraftIDForMessage(Bg(), (*drafts)[0]);
  ASSERT_TRUE(draft) << draft.error().text();
  EXPECT_EQ(*draft, (*drafts)[0]);
  uint32_t dv = decodeMessageID((*drafts)[0])->uid_validity;
  // An old UIDVALIDITY: not found, and deleting it touches nothing.
  std::string stale = encodeMessageID(dv + 1, "Drafts", 1);
  EXPECT_TRUE(base::Is(a->DraftIDForMessage(Bg(), stale).error(), provider::ErrDraftNotFound));
  // Deleting a draft that is not there counts as success, so a repeated or late request does no
  // harm. The listing after it shows that the real draft with the same UID was left alone.
  ASSERT_TRUE(a->DeleteDraft(Bg(), stale));
  EXPECT_THAT(subjects("Drafts"), ElementsAre("draft"));
  ASSERT_TRUE(a->DeleteDraft(Bg(), (*drafts)[0]));
  ASSERT_TRUE(a->DeleteDraft(Bg(), (*drafts)[0]));  // twice succeeds
  EXPECT_TRUE(
      base::Is(a->DraftIDForMessage(Bg(), (*drafts)[0]).error(), provider::ErrDraftNotFound));
  EXPECT_THAT(subjects("Drafts"), IsEmpty());
}

TEST(Dovecot, FallbacksWithoutUIDPlusAndMove) {
  // This list lacks UIDPLUS, MOVE and NAMESPACE, so the adapter has to delete and move with the
  // older commands and cannot ask for a prefix.
  START_DOVECOT(s, {.capability = "IMAP4rev1 LITERAL+ SASL-IR LOGIN-REFERRALS ID ENABLE IDLE "
                                  "SORT SPECIAL-USE CONDSTORE"});
  auto c = Direct(s);
  ASSERT_TRUE(c);
  for (int i = 1; i <= 3; ++i) Append(*c, "INBOX", Mail(base::Sprintf("in%d", i), i));
  auto wire = std::make_shared<Wire>();
  auto a = NewAdapter(s, "tester", "secret", false, wire);
  auto ids = a->ListWindow(Bg(), {.FolderProviderID = "INBOX"});
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), 3u);
  base::Status st = a->ApplyAction(Bg(), {.Kind = "delete", .MessageProviderIDs = {(*ids)[0]}});
  ASSERT_TRUE(st) << st.error().text();
  // Without UIDPLUS the adapter is left with the plain EXPUNGE, which takes no UIDs and removes
  // whatever is marked \Deleted in the selected mailbox.
  EXPECT_EQ(wire->Commands("EXPUNGE"), 1u);
  EXPECT_EQ(wire->Commands("UID EXPUNGE"), 0u);
  st = a->ApplyAction(
      Bg(), {.Kind = "move", .MessageProviderIDs = {(*ids)[1]}, .AddFolderProviderID = "Archive"});
  ASSERT_TRUE(st) << st.error().text();
  // Without MOVE the message is copied first and then removed from its source, so a failure
  // halfway leaves a copy too many and not a lost message.
  EXPECT_EQ(wire->Commands("UID COPY "), 1u);
  auto left = a->ListWindow(Bg(), {.FolderProviderID = "INBOX"});
  ASSERT_TRUE(left);
  // Windows run newest first, so the delete took "in3", the move took "in2", and the oldest
  // message is what remains.
  EXPECT_THAT(*left, ElementsAre((*ids)[2]));
  // Without NAMESPACE the archive mailbox would be plain "Archive": the
  // role mailbox exists here, so the action reaches it.
  auto arch = a->ListWindow(Bg(), {.FolderProviderID = "Archive"});
  ASSERT_TRUE(arch);
  EXPECT_EQ(arch->size(), 1u);
}

TEST(Dovecot, ReconnectsAfterTheServerClosesTheConnection) {
  START_DOVECOT(s);
  auto wire = std::make_shared<Wire>();
  auto a = NewAdapter(s, "tester", "secret", false, wire);
  // Makes the first connection and login, so that there is something for the kick to end.
  ASSERT_TRUE(a->ListFolders(Bg()));
  ASSERT_TRUE(Doveadm(s, {"kick", "tester"}));
  // The kick reaches the connection at once or at the next command; either
  // way the adapter logs in again and the operation after succeeds.
  (void)a->ListFolders(Bg());
  auto folders = a->ListFolders(Bg());
  ASSERT_TRUE(folders) << folders.error().text();
  // Two logins in all: the first one and one after the kick. A higher count would mean that the
  // adapter does not keep its new connection.
  EXPECT_EQ(wire->Commands("LOGIN "), 2u);
}

}  // namespace
}  // namespace varlo::imapprovider
