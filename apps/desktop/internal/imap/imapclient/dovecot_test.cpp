// The client against a real Dovecot on loopback (tests/dovecot).
#include <gtest/gtest.h>

#include <algorithm>

#include "dovecot/dovecot.h"
#include "internal/imap/imapclient/client.h"
#include "internal/imap/imapclient/dovecot_test_server.h"
#include "internal/base/format.h"
#include "internal/base/syserr.h"

namespace varlo::imapclient {
namespace {

using testing::StartDovecot;
using testing::TLSOptions;

// Checks connection set-up, login, mailbox handling and error reporting of the client against a
// real Dovecot. Tests built on the shared fixture use one default server and the account "tester",
// while the last one starts its own with a reduced capability list. A session goes from dialling
// over TLS or STARTTLS through login to a selected mailbox, and the tests compare the client's
// state and snapshot at those stages. Mail is delivered on the server side from this template,
// whose number makes the Message-ID differ. Expected counts rely on the mailbox test being the one
// that delivers to the shared account.
const char* kMessage =
    "From: a@example.org\r\nTo: tester@example.org\r\nSubject: hello\r\n"
    "Message-ID: <%d@example.org>\r\n\r\nbody\r\n";

// GTEST_SKIP returns from the enclosing function, so this belongs directly in a test body, before
// the server pointer is used.
#define REQUIRE_DOVECOT(server) \
  if (!(server)) GTEST_SKIP() << "dovecot is not installed"

// Returns null if the dial fails. A failed login is recorded but the client is still handed back,
// so callers see a non-null pointer in that case too.
std::unique_ptr<Client> LoggedIn(const dovecottest::Server& s) {
  Options opts = TLSOptions(s);
  auto client = DialTLS(base::Context::Background(), s.ImapsAddress(), &opts);
  EXPECT_TRUE(client.has_value()) << client.error().text();
  if (!client) return nullptr;
  base::Status st = (*client)->Login("tester", "secret")->Wait();
  EXPECT_TRUE(st) << st.error().text();
  return std::move(*client);
}

// Matches the name exactly, including case. The result points into the given vector and is valid
// only while that vector lives unchanged; null means no such mailbox.
const imap::ListData* Find(const std::vector<imap::ListData>& list, const std::string& name) {
  auto it = std::find_if(list.begin(), list.end(), [&](auto& e) { return e.Mailbox == name; });
  return it == list.end() ? nullptr : &*it;
}

// One server for the tests that need no special configuration.
struct DefaultConfig {
  static dovecottest::Options Options() { return {}; }
};
using Dovecot = testing::SharedDovecot<DefaultConfig>;

TEST_F(Dovecot, ConnectLoginAndLogout) {
  dovecottest::Server* server = shared_;
  Options opts = TLSOptions(*server);
  // Both dial functions share one signature, so the same steps run over implicit TLS and over
  // STARTTLS, each with the address of its own listener.
  struct Dialer {
    const char* name;
    base::Result<std::unique_ptr<Client>> (*dial)(const base::Context&, std::string_view,
                                                   const Options*);
    std::string address;
  } dialers[] = {
      {"tls", DialTLS, server->ImapsAddress()},
      {"starttls", DialStartTLS, server->ImapAddress()},
  };
  for (const auto& d : dialers) {
    SCOPED_TRACE(d.name);
    auto client = d.dial(base::Context::Background(), d.address, &opts);
    ASSERT_TRUE(client.has_value()) << client.error().text();
    Client& c = **client;
    ASSERT_TRUE(c.WaitGreeting());
    EXPECT_EQ(c.State(), imap::ConnState::kNotAuthenticated);
    auto caps = c.Caps();
    ASSERT_TRUE(caps.has_value());
    EXPECT_TRUE(caps->Has("IMAP4rev1"));
    EXPECT_FALSE(caps->Has("STARTTLS"));  // learnt anew over TLS

    ASSERT_TRUE(c.Login("tester", "secret")->Wait());
    EXPECT_EQ(c.State(), imap::ConnState::kAuthenticated);
    // Capabilities are read again because login changes what the server announces.
    caps = c.Caps();
    ASSERT_TRUE(caps.has_value());
    EXPECT_TRUE(caps->Has("MOVE"));
    EXPECT_TRUE(caps->Has("LITERAL-"));  // implied by LITERAL+
    ASSERT_TRUE(c.Noop()->Wait());
    ASSERT_TRUE(c.Logout()->Wait());
    // The server ends the connection after LOGOUT, and this waits for that. Close must then still
    // succeed on a connection that is already down.
    c.WaitClosed();
    EXPECT_TRUE(c.Close());
  }
}

TEST_F(Dovecot, WrongCAIsRefused) {
  dovecottest::Server* server = shared_;
  auto other = dovecottest::MakeTestCA();
  ASSERT_TRUE(other.has_value());
  Options opts;
  // Trusts a freshly made CA that did not sign the server's certificate. Both ways of dialling
  // must fail with the verification error and hand out no client, so no login could follow.
  opts.TLSConfig = netconn::TLSConfig{.ca_pem = (*other)->ca_pem};
  auto tls = DialTLS(base::Context::Background(), server->ImapsAddress(), &opts);
  ASSERT_FALSE(tls.has_value());
  EXPECT_TRUE(base::Is(tls.error(), netconn::ErrCertificateVerify)) << tls.error().text();
  auto starttls = DialStartTLS(base::Context::Background(), server->ImapAddress(), &opts);
  ASSERT_FALSE(starttls.has_value());
  EXPECT_TRUE(base::Is(starttls.error(), netconn::ErrCertificateVerify))
      << starttls.error().text();
}

TEST_F(Dovecot, MailboxesListSelectAndStatus) {
  dovecottest::Server* server = shared_;
  for (int i = 0; i < 2; i++)
    ASSERT_TRUE(server->Deliver("tester", "INBOX", base::Sprintf(kMessage, i)));
  // Work is not created beforehand; the delivery brings it into being, and the listing below
  // relies on that.
  ASSERT_TRUE(server->Deliver("tester", "Work", base::Sprintf(kMessage, 9)));
  auto c = LoggedIn(*server);
  ASSERT_TRUE(c);

  std::vector<imap::ListData> all;
  ASSERT_TRUE(c->List("", "*")->Collect(&all));
  ASSERT_NE(Find(all, "INBOX"), nullptr);
  const imap::ListData* drafts = Find(all, "Drafts");
  ASSERT_NE(drafts, nullptr);
  // The special use of a mailbox is reported as an attribute, which a client can rely on where the
  // name may vary.
  EXPECT_NE(std::find(drafts->Attrs.begin(), drafts->Attrs.end(), "\\Drafts"), drafts->Attrs.end());
  EXPECT_EQ(drafts->Delim, U'/');
  ASSERT_NE(Find(all, "Work"), nullptr);

  // LIST-STATUS: each entry carries its STATUS answer.
  imap::ListOptions lo;
  // The server returns the counts along with the listing, which saves a STATUS command per
  // mailbox.
  lo.ReturnStatus = imap::StatusOptions{.NumMessages = true, .UIDNext = true};
  std::vector<imap::ListData> with_status;
  ASSERT_TRUE(c->List("", "*", &lo)->Collect(&with_status));
  const imap::ListData* work = Find(with_status, "Work");
  ASSERT_NE(work, nullptr);
  ASSERT_TRUE(work->Status.has_value());
  EXPECT_EQ(work->Status->NumMessages, 1u);

  auto ns = c->Namespace();
  ASSERT_TRUE(ns->Wait());
  ASSERT_EQ(ns->Data().Personal.size(), 1u);
  EXPECT_EQ(ns->Data().Personal[0].Prefix, "");
  EXPECT_EQ(ns->Data().Personal[0].Delim, U'/');

  auto sel = c->Select("INBOX");
  ASSERT_TRUE(sel->Wait());
  EXPECT_EQ(sel->Data().NumMessages, 2u);
  EXPECT_NE(sel->Data().UIDValidity, 0u);
  // Two deliveries took UIDs 1 and 2, so the next is 3. After the third delivery below, STATUS
  // reports 4.
  EXPECT_EQ(sel->Data().UIDNext, 3u);
  EXPECT_NE(std::find(sel->Data().Flags.begin(), sel->Data().Flags.end(), "\\Seen"),
            sel->Data().Flags.end());
  EXPECT_EQ(c->State(), imap::ConnState::kSelected);
  EXPECT_EQ(c->Mailbox()->NumMessages, 2u);

  // New mail while selected reaches the snapshot through NOOP.
  ASSERT_TRUE(server->Deliver("tester", "INBOX", base::Sprintf(kMessage, 3)));
  // The NOOP gives the server an occasion to report the new message. The client applies that to
  // its snapshot, which goes from 2 to 3 without selecting again.
  ASSERT_TRUE(c->Noop()->Wait());
  EXPECT_EQ(c->Mailbox()->NumMessages, 3u);

  // ReadOnly opens the mailbox with EXAMINE, and CondStore has the server report its highest
  // mod-sequence. Selecting Work replaces INBOX as the current mailbox.
  imap::SelectOptions examine{.ReadOnly = true, .CondStore = true};
  auto ex = c->Select("Work", &examine);
  ASSERT_TRUE(ex->Wait());
  EXPECT_GT(ex->Data().HighestModSeq, 0u);
  EXPECT_EQ(c->Mailbox()->Name, "Work");

  ASSERT_TRUE(c->Unselect()->Wait());
  EXPECT_EQ(c->State(), imap::ConnState::kAuthenticated);
  // With nothing selected the snapshot is null, so code that reads it must check the pointer
  // first.
  EXPECT_EQ(c->Mailbox(), nullptr);

  imap::StatusOptions so{.NumMessages = true, .UIDNext = true, .UIDValidity = true,
                         .NumUnseen = true, .Size = true, .HighestModSeq = true};
  auto st = c->Status("INBOX", &so);
  ASSERT_TRUE(st->Wait());
  EXPECT_EQ(st->Data().Mailbox, "INBOX");
  EXPECT_EQ(st->Data().NumMessages, 3u);
  // All three are unseen, because no body was fetched and no flag was stored.
  EXPECT_EQ(st->Data().NumUnseen, 3u);
  EXPECT_EQ(st->Data().UIDNext, 4u);
  ASSERT_TRUE(st->Data().Size.has_value());
  EXPECT_GT(*st->Data().Size, 0);
  EXPECT_GT(st->Data().HighestModSeq, 0u);

  // Names outside ASCII travel in modified UTF-7 and come back decoded.
  ASSERT_TRUE(c->Rename("Work", "Entwürfe/台北")->Wait());
  ASSERT_TRUE(c->Subscribe("Entwürfe/台北")->Wait());
  imap::ListOptions subscribed{.SelectSubscribed = true};
  std::vector<imap::ListData> subs;
  ASSERT_TRUE(c->List("", "*", &subscribed)->Collect(&subs));
  EXPECT_NE(Find(subs, "Entwürfe/台北"), nullptr);
  ASSERT_TRUE(c->Unsubscribe("Entwürfe/台北")->Wait());
  ASSERT_TRUE(c->Delete("Entwürfe/台北")->Wait());
  // Deleting a second time makes the server answer NO. The cast yields null for errors that did
  // not come from a server response, so it is checked before the code is read.
  base::Status gone = c->Delete("Entwürfe/台北")->Wait();
  ASSERT_FALSE(gone);
  ASSERT_NE(base::As<imap::Error>(gone.error()), nullptr);
  EXPECT_EQ(base::As<imap::Error>(gone.error())->Code, "NONEXISTENT");
  EXPECT_EQ(c->State(), imap::ConnState::kAuthenticated);  // a NO changes nothing
}

// A server without LITERAL+ (imap_capability override): a password that
// cannot be quoted goes out as a synchronizing literal.
TEST(DovecotOverride, FallbacksWithoutLiteralPlus) {
  dovecottest::Options options;
  // The space and the double quote need quoting or escaping, and the non-ASCII letter rules out a
  // plain quoted string here, so the password forces the literal path.
  options.users = {{"tester", "pä ss\"q"}};
  // The list leaves out LITERAL+ and MOVE, and the checks below confirm that the client believes
  // neither is available, before or after login.
  options.capability = "IMAP4rev1 SASL-IR ID ENABLE IDLE";
  auto server = StartDovecot(options);
  REQUIRE_DOVECOT(server);
  Options opts = TLSOptions(*server);
  auto client = DialStartTLS(base::Context::Background(), server->ImapAddress(), &opts);
  ASSERT_TRUE(client.has_value()) << client.error().text();
  Client& c = **client;
  auto caps = c.Caps();
  ASSERT_TRUE(caps.has_value());
  EXPECT_FALSE(caps->Has("LITERAL-"));
  base::Status st = c.Login("tester", "pä ss\"q")->Wait();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_FALSE(c.Caps()->Has("MOVE"));
  ASSERT_TRUE(c.Select("INBOX")->Wait());

  // Last: Dovecot makes an address that failed wait before its next login.
  auto other = DialTLS(base::Context::Background(), server->ImapsAddress(), &opts);
  ASSERT_TRUE(other.has_value());
  base::Status bad = (*other)->Login("tester", "wrong")->Wait();
  ASSERT_FALSE(bad);
  const imap::Error* err = base::As<imap::Error>(bad.error());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Type, "NO");
  EXPECT_EQ(err->Code, "AUTHENTICATIONFAILED");
  // A refused login leaves the connection in its earlier state and does not close it.
  EXPECT_EQ((*other)->State(), imap::ConnState::kNotAuthenticated);
}

}  // namespace
}  // namespace varlo::imapclient
