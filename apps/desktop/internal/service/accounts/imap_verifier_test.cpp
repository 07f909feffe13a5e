/*
 * Runs adding and reconnecting an account through real IMAP and SMTP logins. The one test starts
 * both servers, plugs IMAPVerifiers into the accounts fixture, and goes from refused adds to a
 * good one, then to a reconnect and a refused password change. The steps share one fixture and
 * build on each other, so their order matters.
 */
#include "internal/service/accounts/imap_verifier.h"

#include <gtest/gtest.h>

#include "dovecot/dovecot.h"
#include "internal/base/json.h"
#include "internal/service/accounts/accounts_testutil.h"
#include "smtp/smtptest.h"

namespace varlo::service {
namespace {

// Adding and reconnecting an IMAP account against real servers: Dovecot,
// and Postfix for the SMTP login.
TEST(ImapAccountsOnDovecot, AddAndReconnect) {
  auto server = dovecottest::Server::Start({.users = {{"tester", "secret"}}, .delivery = true});
  // A machine without Dovecot skips the test; a start that fails for another reason reaches the
  // assertion below.
  if (!server && base::Is(server.error(), dovecottest::ErrNotInstalled)) {
    GTEST_SKIP() << server.error().text();
  }
  ASSERT_TRUE(server) << server.error().text();
  auto& s = **server;
  auto postfix = smtptest::Postfix::Start(s);
  if (!postfix && base::Is(postfix.error(), smtptest::ErrPostfixNotInstalled)) {
    GTEST_SKIP() << postfix.error().text();
  }
  ASSERT_TRUE(postfix) << postfix.error().text();
  auto& pf = **postfix;
  imapprovider::Options options;
  options.TLSConfig = netconn::TLSConfig{.ca_file = s.ca_file()};
  testing::AccountsFixture f([&](Accounts::Deps& d) { d.imap = IMAPVerifiers(options); });

  model::IMAPSettings settings{{s.host(), s.imaps_port(), "tls", "tester"},
                               {s.host(), pf.port(), "tls", "tester"}};
  auto wrong = f.a->AddImap({"tester@example.com", "nope", "", settings});
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(base::Is(wrong.error(), provider::ErrAuthenticationFailed)) << wrong.error().text();
  EXPECT_EQ(f.Count("accounts"), 0);

  // The IMAP login passes, the SMTP one does not: nothing is added.
  auto wrong_smtp = f.a->AddImap({"tester@example.com", "secret", "nope", settings});
  ASSERT_FALSE(wrong_smtp);
  EXPECT_TRUE(base::Is(wrong_smtp.error(), provider::ErrAuthenticationFailed))
      << wrong_smtp.error().text();
  EXPECT_EQ(f.Count("accounts"), 0);

  // The empty SMTP password means that the IMAP one serves for both, as the stored blob checked at
  // the end shows.
  auto added = f.a->AddImap({"tester@example.com", "secret", "", settings});
  ASSERT_TRUE(added) << added.error().text();
  auto p = f.runner.registered.at(added->ID);
  auto folders = p->ListFolders(base::Context::Background());
  ASSERT_TRUE(folders) << folders.error().text();
  EXPECT_FALSE(folders->empty());

  // STARTTLS on the plain ports, with the stored passwords.
  settings.IMAP = {s.host(), s.imap_port(), "starttls", "tester"};
  settings.SMTP = {s.host(), pf.starttls_port(), "starttls", "tester"};
  // Written straight to the database, so the reconnect has to read the settings from there and
  // build a fresh adapter.
  f.t.Exec("UPDATE accounts SET imap_settings = ? WHERE id = ?", base::EncodeJSON(settings),
           added->ID);
  ASSERT_TRUE(f.a->Reconnect(added->ID));
  EXPECT_EQ(f.Status(added->ID), "ok");
  auto bad = f.a->ReconnectImap(added->ID, "wrong");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), provider::ErrAuthenticationFailed));
  // reconnectImapPassword saves only after a passed login, so the refused password leaves the old
  // blob in place.
  EXPECT_EQ(f.keychain.Get(added->ID).value(),
            R"({"imap_password":"secret","smtp_password":"secret"})");
}

}  // namespace
}  // namespace varlo::service
