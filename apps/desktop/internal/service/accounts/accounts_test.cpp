/*
 * Exercises adding and reconnecting accounts, IMAP detection and the JSON form of the bound
 * records. The account tests build an AccountsFixture, set the result its fake verifiers, detector
 * or keychain should give, call the service through f.a, and then inspect the returned value, the
 * recorded calls and the database rows. Those records build up over a fixture's life, so call
 * counts and indexes depend on the order of calls within a test. Table-driven tests create a fresh
 * fixture for each case to keep cases apart. The last test needs no fixture and pins the keys
 * exchanged with the page.
 */
#include "internal/service/accounts/accounts.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/db/db.h"
#include "internal/service/accounts/accounts_testutil.h"

namespace varlo::service {
namespace {

using testing::AccountsFixture;
using LogCapture = testing::LogLines;
using testing::SomeSettings;

// A missing entry records a failure and returns empty credentials, so the calling test goes on to
// its own comparison instead of reading an absent value. A blob that is present is expected to be
// valid JSON.
model::IMAPCredentials StoredCredentials(AccountsFixture& f, const std::string& id) {
  auto blob = f.keychain.Get(id);
  EXPECT_TRUE(blob) << id;
  return blob ? base::DecodeJSON<model::IMAPCredentials>(*blob).value() : model::IMAPCredentials{};
}

// The new account gets the first palette colour that no account uses. With #0067b9 and #34a853
// taken the answer is #ea4335; with all six taken it goes back to #0067b9. The last case has seven
// accounts that share #ea4335, which shows that the colours in use decide, not the number of
// accounts.
TEST(AccountsAddTest, PaletteColours) {
  struct Case {
    std::vector<std::string> taken;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {{}, "#0067b9"},
           {{"#0067b9", "#34a853"}, "#ea4335"},
           {{"#0067b9", "#ea4335", "#34a853", "#fbbc05", "#8b5cf6", "#f97316"}, "#0067b9"},
           {{"#ea4335", "#ea4335", "#ea4335", "#ea4335", "#ea4335", "#ea4335", "#ea4335"},
            "#0067b9"},
       }) {
    AccountsFixture f;
    for (size_t i = 0; i < c.taken.size(); ++i) {
      // Each existing account has its own ID and address, none equal to the one Fastmail reports,
      // so the duplicate check does not interfere.
      f.AddAccount("a_" + std::to_string(i), "imap", "u" + std::to_string(i) + "@example.com", "",
                   "api", c.taken[i]);
    }
    auto added = f.a->AddFastmail({"token", ""});
    ASSERT_TRUE(added) << added.error().text();
    EXPECT_EQ(added->Color, c.want) << c.taken.size();
  }
}

// Follows one successful add through everything it touches: the session request, the returned
// record, the keychain, the runner and the listing. The empty endpoint in the input must turn into
// the default session address.
TEST(AccountsAddTest, FastmailAccountIsStoredRegisteredAndSynced) {
  AccountsFixture f;
  auto added = f.a->AddFastmail({"fm-token", ""});
  ASSERT_TRUE(added) << added.error().text();
  EXPECT_EQ(f.jmapCalls, (std::vector<std::pair<std::string, std::string>>{
                             {"https://api.fastmail.com/jmap/session", "fm-token"}}));
  EXPECT_TRUE(added->ID.starts_with("a_")) << added->ID;
  // The prefix "a_" takes two of the 18 characters, which leaves 16 for the generated part.
  EXPECT_EQ(added->ID.size(), 18u);
  EXPECT_EQ(*added, (model::Account{added->ID, "fastmail", "me@fastmail.com", "", "#0067b9",
                                    added->ID, "syncing", ""}));
  EXPECT_EQ(f.keychain.Get(added->ID).value(), "fm-token");
  EXPECT_EQ(f.runner.registered.count(added->ID), 1u);
  EXPECT_EQ(f.runner.synced, std::vector<std::string>{added->ID});
  auto listed = f.a->List().value();
  ASSERT_EQ(listed.size(), 1u);
  // AddFastmail sets no transport of its own, so this checks the value that the stored row reports
  // for it.
  EXPECT_EQ(listed[0].Transport, "api");
}

TEST(AccountsAddTest, DuplicateAddressesInAnyLetterCase) {
  AccountsFixture f;
  f.AddAccount("a_old", "fastmail", "Me@FastMail.com", "");
  f.jmapEmail = "me@fastmail.com";
  auto again = f.a->AddFastmail({"token", ""});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "an account for me@fastmail.com is already connected");
  EXPECT_TRUE(f.keychain.sets.empty());
  EXPECT_TRUE(f.runner.registered.empty());

  // Verified first, then refused; the verifier's connection is closed.
  auto imap = f.a->AddImap({"ME@fastmail.com", "pw", "", SomeSettings()});
  ASSERT_FALSE(imap);
  EXPECT_EQ(imap.error().text(), "an account for ME@fastmail.com is already connected");
  EXPECT_EQ(f.imap.verifies, 1);
  EXPECT_EQ(f.imap.closes, 1);

  // Google over IMAP refuses before contacting anything.
  auto app = f.a->AddGmailAppPassword({" me@FASTMAIL.com ", "abcd efgh"});
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error().text(),
            "an account for me@FASTMAIL.com is already connected. Remove it first to connect it "
            "with an app password");
  EXPECT_TRUE(f.gmailIMAP.emails.empty());
  EXPECT_TRUE(f.keychain.sets.empty());
}

// The triggers make SQLite refuse one chosen statement, so the add fails at a known step after the
// secret has been written. The insert trigger stops the account row itself; the settings trigger
// lets the row in and stops the update that follows, so an empty table then proves the insert was
// undone as well.
TEST(AccountsAddTest, FailuresAfterTheKeychainWriteLeaveNothing) {
  struct Case {
    std::string trigger;
    std::function<base::Result<model::Account>(AccountsFixture&)> add;
  };
  for (const Case& c : std::vector<Case>{
           {"CREATE TRIGGER no_insert BEFORE INSERT ON accounts BEGIN SELECT RAISE(ABORT, "
            "'insert refused'); END",
            [](AccountsFixture& f) {
              return f.a->AddImap({"me@example.com", "pw", "", SomeSettings()});
            }},
           {"CREATE TRIGGER no_settings BEFORE UPDATE OF imap_settings ON accounts BEGIN SELECT "
            "RAISE(ABORT, 'settings refused'); END",
            [](AccountsFixture& f) {
              return f.a->AddImap({"me@example.com", "pw", "", SomeSettings()});
            }},
           {"CREATE TRIGGER no_insert BEFORE INSERT ON accounts BEGIN SELECT RAISE(ABORT, "
            "'insert refused'); END",
            [](AccountsFixture& f) {
              return f.a->AddFastmail({"tok", ""});
            }},
       }) {
    AccountsFixture f;
    f.t.Exec(c.trigger);
    auto r = c.add(f);
    ASSERT_FALSE(r) << c.trigger;
    EXPECT_NE(r.error().text().find("refused"), std::string::npos) << r.error().text();
    // Exactly one write shows that the failure came after the keychain step. Without this check,
    // the next line could pass simply because no secret was ever stored.
    ASSERT_EQ(f.keychain.sets.size(), 1u);
    EXPECT_FALSE(f.keychain.Has(f.keychain.sets[0]));
    EXPECT_EQ(f.Count("accounts"), 0);
    EXPECT_TRUE(f.runner.registered.empty());
    EXPECT_TRUE(f.runner.synced.empty());
  }

  // A keychain that refuses: nothing written at all, the verifier closed.
  AccountsFixture f;
  // This failure comes one step earlier than the triggers: the login has succeeded and the
  // connection is open, but there is no secret or row to take back. Closing the verifier is the
  // cleanup that remains.
  f.keychain.failSet = base::Error::New("secret: locked");
  auto r = f.a->AddImap({"me@example.com", "pw", "", SomeSettings()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "secret: locked");
  EXPECT_EQ(f.imap.closes, 1);
  EXPECT_EQ(f.Count("accounts"), 0);
}

// Each case starts from valid input and changes one field, so the message can only come from that
// field. An empty list of contacted addresses shows that the check ran before the adapter was
// built. Port 0 stands for a missing port; the last case, with -1, gets past the check and the add
// succeeds.
TEST(AccountsAddTest, ImapInputChecksComeBeforeAnyContact) {
  struct Case {
    std::function<void(AddImapInput&)> change;
    std::string error;  // "" when the input passes
  };
  for (const Case& c : std::vector<Case>{
           {[](AddImapInput& in) { in.Email = ""; }, "a valid email address is required"},
           {[](AddImapInput& in) { in.Email = "me.example.com"; },
            "a valid email address is required"},
           {[](AddImapInput& in) { in.Password = ""; }, "a password is required"},
           {[](AddImapInput& in) { in.Settings.IMAP.Port = 0; }, "IMAP host and port are required"},
           {[](AddImapInput& in) { in.Settings.IMAP.Host = ""; },
            "IMAP host and port are required"},
           {[](AddImapInput& in) { in.Settings.SMTP.Port = 0; }, "SMTP host and port are required"},
           {[](AddImapInput& in) { in.Settings.IMAP.Port = -1; }, ""},
       }) {
    AccountsFixture f;
    AddImapInput in{"me@example.com", "pw", "", SomeSettings()};
    c.change(in);
    auto r = f.a->AddImap(in);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().text();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_TRUE(f.imap.emails.empty());
  }
}

// The IMAP path keeps the address as typed, including the leading blank, unlike the app-password
// path, which trims it. The empty SMTP password is filled from the IMAP one both for the login and
// in the stored secret.
TEST(AccountsAddTest, ImapAccount) {
  AccountsFixture f;
  auto r = f.a->AddImap({" Me@Example.com", "imap-pw", "", SomeSettings()});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Email, " Me@Example.com");
  EXPECT_EQ(r->Kind, "imap");
  EXPECT_EQ(f.imap.credentials[0], (model::IMAPCredentials{"imap-pw", "imap-pw"}));
  EXPECT_EQ(StoredCredentials(f, r->ID), (model::IMAPCredentials{"imap-pw", "imap-pw"}));
  repo::Accounts store(f.t.db());
  EXPECT_EQ(store.GetIMAPSettings(repo::testing::Bg(), r->ID).value(), SomeSettings());
  // The runner must receive the very provider that was verified, still connected. That is why no
  // close is expected after a successful add.
  EXPECT_EQ(f.runner.registered[r->ID], f.imap.last);
  EXPECT_EQ(f.imap.closes, 0);

  // A refused login: the error as it came, logged, nothing stored.
  f.imap.result = base::Errorf("imap: login: %w", provider::ErrAuthenticationFailed);
  LogCapture log;
  auto bad = f.a->AddImap({"other@example.com", "wrong", "smtp-pw", SomeSettings()});
  std::string lines = log.Take();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "imap: login: provider: authentication failed");
  // Index 1 because the first add on this fixture already recorded index 0. A separate SMTP
  // password must arrive as given instead of being replaced by the IMAP one.
  EXPECT_EQ(f.imap.credentials[1], (model::IMAPCredentials{"wrong", "smtp-pw"}));
  EXPECT_EQ(f.imap.closes, 1);
  EXPECT_EQ(f.Count("accounts"), 1);
  EXPECT_NE(lines.find("add IMAP account failed: class=error"), std::string::npos) << lines;
}

// App passwords are often shown in groups and pasted with blanks. All three spellings, with
// spaces, tabs, a newline, a no-break space and an em space, must come down to the same 16
// letters, both at login and in the keychain. The address loses its surrounding blanks too.
TEST(AccountsAddTest, GmailAppPassword) {
  for (std::string typed :
       {"abcd efgh ijkl mnop", "abcd\tefgh\tijkl\tmnop\n", "\u00a0abcdefgh ijklmnop\u2003"}) {
    AccountsFixture f;
    auto r = f.a->AddGmailAppPassword({"  me@gmail.com \n", typed});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->Email, "me@gmail.com");
    EXPECT_EQ(r->Kind, "gmail");
    EXPECT_EQ(r->Transport, "imap");
    EXPECT_EQ(f.gmailIMAP.credentials[0],
              (model::IMAPCredentials{"abcdefghijklmnop", "abcdefghijklmnop"}));
    EXPECT_EQ(StoredCredentials(f, r->ID),
              (model::IMAPCredentials{"abcdefghijklmnop", "abcdefghijklmnop"}));
    EXPECT_EQ(f.a->List().value()[0].Transport, "imap");
  }

  AccountsFixture f;
  // A password made only of blanks is empty once normalised, so it gets the message for a missing
  // password and no login is tried.
  auto blank = f.a->AddGmailAppPassword({"me@gmail.com", " \t\n "});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "an app password is required");
  auto noAt = f.a->AddGmailAppPassword({"me", "x"});
  ASSERT_FALSE(noAt);
  EXPECT_EQ(noAt.error().text(), "a valid email address is required");

  // Wraps two errors, as a server's refusal would. The text shown is replaced by the advice, but
  // base::Is must still find the authentication failure inside, since callers test for it.
  f.gmailIMAP.result = base::Errorf("gmail imap: login: %w: %w", provider::ErrAuthenticationFailed,
                                    base::Error::New("NO [AUTHENTICATIONFAILED]"));
  auto rejected = f.a->AddGmailAppPassword({"me@gmail.com", "wrong"});
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().text(), kGmailAppPasswordRejected);
  EXPECT_TRUE(base::Is(rejected.error(), provider::ErrAuthenticationFailed));
  EXPECT_EQ(f.gmailIMAP.closes, 1);

  // A failure that says nothing about the password keeps its own text. The final counts cover
  // every attempt on this fixture: none left a row or a secret.
  f.gmailIMAP.result = base::Error::New("dial tcp: connection refused");
  auto offline = f.a->AddGmailAppPassword({"me@gmail.com", "pw"});
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().text(), "dial tcp: connection refused");
  EXPECT_EQ(f.Count("accounts"), 0);
  EXPECT_TRUE(f.keychain.sets.empty());
}

TEST(AccountsAddTest, FastmailSessionEndpointMustBeHTTPS) {
  struct Case {
    std::string endpoint;
    bool allowLoopback;
    bool accepted;
  };
  for (const Case& c : std::vector<Case>{
           {"https://jmap.example.com/session", false, true},
           {"http://jmap.example.com/session", false, false},
           {"http://jmap.example.com/session", true, false},
           {"http://127.0.0.1:8080/jmap/session", false, false},
           {"http://127.0.0.1:8080/jmap/session", true, true},
           {"http://[::1]:8080/jmap/session", true, true},
           {"HTTP://localhost/jmap", true, true},
           {"ftp://jmap.example.com/session", true, false},
           {"jmap.example.com/session", false, false},
           {"https:///nohost", false, false},
       }) {
    // The callback edits the dependencies before the service is built, since the setting is passed
    // in at construction.
    AccountsFixture f(
        [&](Accounts::Deps& d) { d.endpoints.AllowLoopbackHTTPSession = c.allowLoopback; });
    auto r = f.a->AddFastmail({"tok", c.endpoint});
    if (c.accepted) {
      ASSERT_TRUE(r) << c.endpoint << ": " << r.error().text();
      EXPECT_EQ(f.jmapCalls.at(0).first, c.endpoint);
    } else {
      ASSERT_FALSE(r) << c.endpoint;
      EXPECT_EQ(r.error().text(), "the JMAP session endpoint must be an https address");
      // The token travels with the first request, so a refused endpoint must stop the add before
      // any session call.
      EXPECT_TRUE(f.jmapCalls.empty());
    }
  }
}

// Null factories represent a build that leaves out these providers. The inputs are otherwise
// valid, so each call gets through its own checks and fails where the provider would be created,
// with an error instead of a call through an empty function.
TEST(AccountsAddTest, KindsWithoutAProviderInThisBuild) {
  AccountsFixture f([](Accounts::Deps& d) {
    d.jmap = nullptr;
    d.imap = nullptr;
    d.gmailIMAP = nullptr;
  });
  EXPECT_EQ(f.a->AddFastmail({"t", ""}).error().text(),
            "no provider for account kind \"fastmail\" in this build");
  EXPECT_EQ(f.a->AddImap({"me@example.com", "pw", "", SomeSettings()}).error().text(),
            "no provider for account kind \"imap\" in this build");
  EXPECT_EQ(f.a->AddGmailAppPassword({"me@gmail.com", "pw"}).error().text(),
            "no provider for account kind \"gmail over imap\" in this build");
}

// Goes through the answers in the order DetectImap tries them: a Microsoft domain, a guess with
// and without a help address, and a detected configuration.
TEST(AccountsAddTest, DetectImap) {
  AccountsFixture f;
  for (std::string address : {"me@outlook.com", "Me@HOTMAIL.com", "x@Live.Com", "y@msn.com"}) {
    ImapDetection d = f.a->DetectImap(address).value();
    EXPECT_FALSE(d.Found) << address;
    EXPECT_EQ(d.OAuthProvider, "outlook") << address;
    EXPECT_EQ(d.Settings, model::IMAPSettings{}) << address;
  }
  // Shows that the four addresses above were settled by their domain alone, in any letter case,
  // without a lookup.
  EXPECT_TRUE(f.detector->detects.empty());

  // No configuration is set on the detector yet, so the settings are guesses and Found is false.
  // Yahoo has a help address and so gets the hint; example.org has none and its hint stays empty.
  ImapDetection guessed = f.a->DetectImap("me@yahoo.com").value();
  EXPECT_FALSE(guessed.Found);
  EXPECT_EQ(guessed.Settings.IMAP.Host, "imap.yahoo.com");
  EXPECT_EQ(guessed.AppPasswordHint,
            "This provider requires an app-specific password for mail apps.");
  EXPECT_EQ(guessed.AppPasswordDocURL, "https://help.yahoo.com/app-passwords");
  ImapDetection plain = f.a->DetectImap("me@example.org").value();
  EXPECT_EQ(plain.Settings.SMTP.Host, "smtp.example.org");
  EXPECT_EQ(plain.AppPasswordHint, "");

  f.detector->found = DetectedConfig{SomeSettings(), "ispdb", "hint", "https://doc"};
  ImapDetection found = f.a->DetectImap("Me@Example.com").value();
  EXPECT_TRUE(found.Found);
  EXPECT_EQ(found.Settings, SomeSettings());
  EXPECT_EQ(found.Source, "ispdb");
  // The detector receives the address as typed. The lowercase domain serves just the service's own
  // checks.
  EXPECT_EQ(f.detector->detects.back(), "Me@Example.com");
}

// Once a removal is recorded, both ways of reconnecting must refuse before contacting the
// provider; otherwise an account on its way out could be registered again. The refusal is an
// expected answer, so nothing is logged.
TEST(ReconnectTest, RefusedWhileARemovalIsRecorded) {
  AccountsFixture f;
  f.AddAccount("a_1", "fastmail", "me@fastmail.com", "tok");
  ASSERT_TRUE(f.a->BeginRemoval("a_1", false));
  LogCapture log;
  auto r = f.a->Reconnect("a_1");
  auto ri = f.a->ReconnectImap("a_1", "pw");
  std::string lines = log.Take();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), errAccountRemovalInProgress));
  EXPECT_TRUE(base::Is(ri.error(), errAccountRemovalInProgress));
  EXPECT_TRUE(f.jmapCalls.empty());
  EXPECT_EQ(f.Status("a_1"), "auth-error");
  EXPECT_EQ(lines, "");
}

// Reconnects with the secret already in the keychain. The status is set back to "ok" before most
// failing cases, so that a change to "auth-error", or its absence, can be seen. A missing secret
// and a refused login both change it; an unreadable secret does not.
TEST(ReconnectTest, StoredSecrets) {
  AccountsFixture f;
  f.AddAccount("a_fm", "fastmail", "me@fastmail.com", "fm-token");
  ASSERT_TRUE(f.a->Reconnect("a_fm"));
  EXPECT_EQ(f.Status("a_fm"), "ok");
  EXPECT_EQ(f.jmapCalls.back().second, "fm-token");
  EXPECT_EQ(f.runner.registered.count("a_fm"), 1u);
  EXPECT_EQ(f.runner.synced.back(), "a_fm");

  f.t.Exec("UPDATE accounts SET status = 'ok' WHERE id = 'a_fm'");
  f.jmapError = base::Errorf("jmap authenticate: %w", provider::ErrAuthenticationFailed);
  EXPECT_FALSE(f.a->Reconnect("a_fm"));
  EXPECT_EQ(f.Status("a_fm"), "auth-error");

  // Added with an empty secret, which leaves no keychain entry, as the "not found" error shows.
  // The settings are written by SQL because the fixture call does not take them.
  f.AddAccount("a_imap", "imap", "me@example.com", "");
  f.t.Exec("UPDATE accounts SET status = 'ok', imap_settings = ? WHERE id = 'a_imap'",
           base::EncodeJSON(SomeSettings()));
  auto missing = f.a->Reconnect("a_imap");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "secret: not found");
  EXPECT_EQ(f.Status("a_imap"), "auth-error");

  f.t.Exec("UPDATE accounts SET status = 'ok' WHERE id = 'a_imap'");
  // The entry exists but cannot be decoded. The error names the account, and the status stays "ok"
  // because no server has refused the login.
  f.keychain.Put("a_imap", "{not json");
  auto bad = f.a->Reconnect("a_imap");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("account a_imap: bad keychain blob: "))
      << bad.error().text();
  EXPECT_EQ(f.Status("a_imap"), "ok");

  // The two passwords differ so that the later check can tell whether each one reached its own
  // field.
  f.keychain.Put("a_imap", R"({"imap_password":"i","smtp_password":"s"})");
  f.imap.result = base::Errorf("imap: %w", provider::ErrAuthenticationFailed);
  EXPECT_FALSE(f.a->Reconnect("a_imap"));
  EXPECT_EQ(f.Status("a_imap"), "auth-error");
  EXPECT_EQ(f.imap.closes, 1);
  // The same stored secret now succeeds, so the status must recover from the "auth-error" left by
  // the refused attempt.
  f.imap.result = base::Ok();
  ASSERT_TRUE(f.a->Reconnect("a_imap"));
  EXPECT_EQ(f.imap.settings.back(), SomeSettings());
  EXPECT_EQ(f.imap.credentials.back(), (model::IMAPCredentials{"i", "s"}));
  EXPECT_EQ(f.Status("a_imap"), "ok");

  auto none = f.a->Reconnect("a_missing");
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), db::ErrNoRows));
}

// A new IMAP password replaces the SMTP one only if the two were equal before. For a_sep, "old"
// and "smtp" become "new pw" and "smtp"; for a_same, both "old" values become "new".
TEST(ReconnectTest, NewImapPassword) {
  AccountsFixture f;
  f.AddAccount("a_sep", "imap", "sep@example.com",
               R"({"imap_password":"old","smtp_password":"smtp"})");
  f.AddAccount("a_same", "imap", "same@example.com",
               R"({"imap_password":"old","smtp_password":"old"})");
  f.AddAccount("a_app", "gmail", "me@gmail.com", R"({"imap_password":"old","smtp_password":"old"})",
               "imap");
  for (const char* id : {"a_sep", "a_same"}) {
    f.t.Exec("UPDATE accounts SET imap_settings = ? WHERE id = ?", base::EncodeJSON(SomeSettings()),
             std::string(id));
  }

  ASSERT_TRUE(f.a->ReconnectImap("a_sep", "new pw"));
  EXPECT_EQ(StoredCredentials(f, "a_sep"), (model::IMAPCredentials{"new pw", "smtp"}));
  ASSERT_TRUE(f.a->ReconnectImap("a_same", "new"));
  EXPECT_EQ(StoredCredentials(f, "a_same"), (model::IMAPCredentials{"new", "new"}));
  EXPECT_EQ(f.Status("a_same"), "ok");

  // A wrong password changes nothing.
  f.t.Exec("UPDATE accounts SET status = 'auth-error' WHERE id = 'a_same'");
  // Cleared because the successful calls above may have left entries, and the check below must see
  // just what the refused call does.
  f.runner.registered.clear();
  f.imap.result = base::Errorf("imap: %w", provider::ErrAuthenticationFailed);
  auto wrong = f.a->ReconnectImap("a_same", "wrong");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "imap: provider: authentication failed");
  // The new password has to be verified before it is stored. If it were written first, a typing
  // mistake would overwrite credentials that still work.
  EXPECT_EQ(StoredCredentials(f, "a_same"), (model::IMAPCredentials{"new", "new"}));
  EXPECT_EQ(f.Status("a_same"), "auth-error");
  EXPECT_TRUE(f.runner.registered.empty());

  // Google over IMAP: the app password loses its blanks; a refusal gets the advice.
  ASSERT_TRUE(f.a->ReconnectImap("a_app", "abcd efgh\n"));
  EXPECT_EQ(StoredCredentials(f, "a_app"), (model::IMAPCredentials{"abcdefgh", "abcdefgh"}));
  f.gmailIMAP.result = base::Errorf("gmail imap: %w", provider::ErrAuthenticationFailed);
  auto rejected = f.a->ReconnectImap("a_app", "bad");
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().text(), kGmailAppPasswordRejected);
  // The verifier still refuses, so this takes the stored password through the same rewording.
  // Unlike the refused new password for a_same, it is the saved secret that fails here.
  auto rejectedStored = f.a->Reconnect("a_app");
  ASSERT_FALSE(rejectedStored);
  EXPECT_EQ(rejectedStored.error().text(), kGmailAppPasswordRejected);
  EXPECT_EQ(f.Status("a_app"), "auth-error");
}

TEST(ReconnectTest, BrowserSignInMustBeTheSameMailbox) {
  struct Case {
    std::string kind;
    std::string signedIn;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{"gmail", "me@gmail.com", true},
                                         {"gmail", "ME@Gmail.com", true},
                                         {"gmail", "someone.else@gmail.com", false},
                                         {"outlook", "me@gmail.com", true},
                                         {"outlook", "other@outlook.com", false}}) {
    AccountsFixture f([](Accounts::Deps& d) { d.gmailSecurity = &testing::kProtected; });
    // Both flows get the same function, so the account's kind alone decides which one runs. It
    // must be set before Reconnect, and it returns at once without opening a browser.
    f.a->gmailFlow = f.a->outlookFlow = [&](const base::Context&) -> base::Result<SignInResult> {
      return SignInResult{"new-refresh", std::make_shared<providertest::FakeProvider>(c.signedIn)};
    };
    f.AddAccount("a_1", c.kind, "me@gmail.com", "old-refresh");
    auto r = f.a->Reconnect("a_1");
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(f.keychain.Get("a_1").value(), "new-refresh");
      EXPECT_EQ(f.Status("a_1"), "ok");
      EXPECT_EQ(f.runner.synced, std::vector<std::string>{"a_1"});
      if (c.kind == "outlook") {
        // The runner builds the account's own provider from the new token.
        EXPECT_EQ(f.runner.forgotten, std::vector<std::string>{"a_1"});
        EXPECT_EQ(f.runner.registered.count("a_1"), 0u);
      } else {
        // Gmail differs from Outlook here: its provider is registered directly.
        EXPECT_EQ(f.runner.registered.count("a_1"), 1u);
      }
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "you signed in as " + c.signedIn +
                                      "; sign in as me@gmail.com to reconnect this account");
      EXPECT_EQ(f.keychain.Get("a_1").value(), "old-refresh");
      EXPECT_EQ(f.Status("a_1"), "auth-error");
      EXPECT_TRUE(f.runner.forgotten.empty());
    }
  }
}

}  // namespace
}  // namespace varlo::service

namespace varlo::service {
namespace {

// Checks both directions. When reading, the null "smtp" and the missing "session_endpoint" keep
// their defaults, while a number for "email" is an error. When writing, the whole text is
// compared, so renaming, dropping or reordering a key fails the test.
TEST(BoundRecordsTest, JSONKeys) {
  auto in = base::DecodeJSON<AddImapInput>(
      R"({"email":"me@example.com","password":"p","smtp_password":"s","settings":{"imap":)"
      R"({"host":"imap.example.com","port":993,"security":"tls","username":"me"},"smtp":null}})");
  ASSERT_TRUE(in) << in.error().text();
  EXPECT_EQ(in->SMTPPassword, "s");
  EXPECT_EQ(in->Settings.IMAP.Port, 993);
  EXPECT_FALSE(base::DecodeJSON<AddImapInput>(R"({"email":5})"));
  EXPECT_EQ(base::DecodeJSON<AddGmailAppPasswordInput>(R"({"app_password":"x y"})")->AppPassword,
            "x y");
  EXPECT_EQ(base::DecodeJSON<AddFastmailInput>(R"({"token":"t"})")->SessionEndpoint, "");
  EXPECT_EQ(base::EncodeJSON(AccountRemovalStatus{"a_1", "database", "class=error", 2, true}),
            R"({"account_id":"a_1","phase":"database","failure_class":"class=error",)"
            R"("retry_count":2,"google_revocation_requested":true})");
  // Only the first two fields are given, yet each key appears with its empty value, so the page
  // can read them without testing for their presence.
  EXPECT_EQ(base::EncodeJSON(ImapDetection{false, "outlook"}),
            R"({"found":false,"oauth_provider":"outlook","settings":{"imap":{"host":"","port":0,)"
            R"("security":"","username":""},"smtp":{"host":"","port":0,"security":"",)"
            R"("username":""}},"source":"","app_password_hint":"","app_password_doc_url":""})");
}

}  // namespace
}  // namespace varlo::service
