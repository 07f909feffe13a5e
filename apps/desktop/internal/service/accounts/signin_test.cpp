/*
 * Drives the browser sign-ins end to end on the local machine. SignInFixture points the accounts
 * service at a token endpoint, two fake mail services and a scripted browser, so one blocking
 * AddGmail or AddOutlook call passes through the consent URL, the loopback callback, the code
 * exchange and the address lookup. The cancellation tests run such a call on a second thread and
 * wait for its consent page before they act. The last test works on signInFlow alone, without
 * servers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include <httplib.h>

#include "internal/httpx/server.h"
#include "internal/httpx/url.h"
#include "internal/provider/gmail/fake_gmail_test.h"
#include "internal/provider/graph/fake_graph_test.h"
#include "internal/service/accounts/accounts.h"
#include "internal/service/accounts/accounts_testutil.h"

namespace varlo::service {
namespace {

using testing::AccountsFixture;
using LogCapture = testing::LogLines;

// A missing parameter reads as empty, so a test fails on the comparison and not on an access to
// nothing.
std::string Param(const std::string& url, std::string_view key) {
  return httpx::ParamValue(httpx::ParseQuery(url), key).value_or("");
}

// The identity provider's token endpoint (any path ending in "token"): a
// new refresh token for every code.
struct TokenEndpoint {
  httpx::LoopbackServer srv;
  std::mutex mu;
  std::vector<httpx::Params> forms;
  TokenEndpoint() {
    srv.server().Post(R"(/.*token)", [this](const httplib::Request& r, httplib::Response& w) {
      std::lock_guard lock(mu);
      forms.push_back(httpx::ParseQuery(r.body));
      // The form is added before the count is read, so the first exchange gives "rt-1", the value
      // the tests expect in the keychain. Google and Microsoft requests share the count.
      w.set_content(R"({"access_token":"at","refresh_token":"rt-)" + std::to_string(forms.size()) +
                        R"(","expires_in":3600})",
                    "application/json");
    });
    srv.Start();
  }
};

// The user's browser: records every consent page and, unless told to keep
// the user waiting, approves at once by following the redirect.
struct Browser {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> opened;
  // Gets the page's number, counted from 1 over the fixture's life; returning false leaves the
  // sign-in waiting.
  std::function<bool(size_t nth)> approve = [](size_t) { return true; };

  // Runs inside the service's openBrowser call and, when it approves, returns only after the
  // callback request is over. The page is recorded and announced before approve is asked, so
  // WaitOpened also sees pages that are never approved.
  void Open(const std::string& url) {
    size_t nth;
    {
      std::lock_guard lock(mu);
      opened.push_back(url);
      nth = opened.size();
    }
    cv.notify_all();
    if (!approve(nth)) return;
    std::string redirect = Param(url, "redirect_uri");
    std::string port = redirect.substr(redirect.rfind(':') + 1);
    port = port.substr(0, port.find('/'));
    httpx::Client client;
    (void)client.Do(base::Context::Background(),
                    {"GET",
                     "http://127.0.0.1:" + port + "/callback?code=c&state=" + Param(url, "state"),
                     {},
                     ""});
  }
  // Waits for a total, not for n further pages, so a test has to count those opened by its earlier
  // sign-ins.
  void WaitOpened(size_t n) {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return opened.size() >= n; }));
  }
};

// The accounts fixture is declared last and so destroyed first, while the servers and the browser
// that its dependencies refer to still exist.
struct SignInFixture {
  TokenEndpoint tokens;
  gmail::FakeGmail gmail;
  graph::FakeGraph graph;
  Browser browser;
  std::unique_ptr<AccountsFixture> f;

  // By default storage counts as protected and both providers have client ids. A null checker
  // makes the protection check end in an error.
  explicit SignInFixture(const localstorage::SecurityStatusChecker* checker = &testing::kProtected,
                         config::Config config = {"google-id", "google-secret", "microsoft-id",
                                                  ""}) {
    f = std::make_unique<AccountsFixture>([&](Accounts::Deps& d) {
      d.gmailSecurity = checker;
      d.config = config;
      d.endpoints.GoogleAuthURL = "https://accounts.example/auth";
      d.endpoints.GoogleTokenURL = tokens.srv.URL("/token");
      d.endpoints.GmailBaseURL = gmail.BaseURL();
      // The trailing slash is needed because the flow appends "consumers/oauth2/v2.0/" directly.
      // The resulting path ends in "token", which the endpoint's pattern accepts.
      d.endpoints.MicrosoftIdentityBase = tokens.srv.URL("/");
      d.endpoints.GraphEndpoint = graph.Endpoint();
      d.openBrowser = [this](const std::string& url) { browser.Open(url); };
    });
  }
};

TEST(SignInTest, AddGmailThroughTheBrowser) {
  SignInFixture s;
  s.gmail.profile["emailAddress"] = "Me@Gmail.com";
  auto added = s.f->a->AddGmail();
  ASSERT_TRUE(added) << added.error().text();
  EXPECT_EQ(added->Kind, "gmail");
  EXPECT_EQ(added->Email, "Me@Gmail.com");
  EXPECT_EQ(added->Transport, "");
  EXPECT_EQ(s.f->keychain.Get(added->ID).value(), "rt-1");
  ASSERT_EQ(s.f->runner.registered.count(added->ID), 1u);
  EXPECT_EQ(s.f->runner.registered[added->ID]->AccountEmail(), "Me@Gmail.com");
  // One sync request for the new account, and no more.
  EXPECT_EQ(s.f->runner.synced, std::vector<std::string>{added->ID});

  ASSERT_EQ(s.browser.opened.size(), 1u);
  const std::string& consent = s.browser.opened[0];
  EXPECT_TRUE(consent.starts_with("https://accounts.example/auth?")) << consent;
  EXPECT_EQ(Param(consent, "scope"), "https://www.googleapis.com/auth/gmail.modify");
  EXPECT_TRUE(Param(consent, "redirect_uri").starts_with("http://127.0.0.1:"));
  ASSERT_EQ(s.tokens.forms.size(), 1u);
  EXPECT_EQ(httpx::ParamValue(s.tokens.forms[0], "client_secret"), "google-secret");
  // List fills in the transport, which the account returned by AddGmail leaves empty.
  EXPECT_EQ(s.f->a->List().value()[0].Transport, "api");

  // The same mailbox again, in another letter case, is refused.
  s.gmail.profile["emailAddress"] = "me@gmail.com";
  auto again = s.f->a->AddGmail();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "an account for me@gmail.com is already connected");
}

// Unlike Gmail, an added Outlook account has its token stored and a sync requested, but no
// provider registered.
TEST(SignInTest, AddOutlookLeavesTheProviderToTheRunner) {
  SignInFixture s;
  auto added = s.f->a->AddOutlook();
  ASSERT_TRUE(added) << added.error().text();
  EXPECT_EQ(added->Kind, "outlook");
  EXPECT_EQ(added->Email, "me@example.com");
  EXPECT_EQ(s.f->keychain.Get(added->ID).value(), "rt-1");
  EXPECT_TRUE(s.f->runner.registered.empty());
  EXPECT_EQ(s.f->runner.synced, std::vector<std::string>{added->ID});
  const std::string& consent = s.browser.opened.at(0);
  EXPECT_TRUE(consent.starts_with(s.tokens.srv.URL("/consumers/oauth2/v2.0/authorize?")))
      << consent;
  EXPECT_TRUE(Param(consent, "redirect_uri").starts_with("http://localhost:"));
  EXPECT_EQ(Param(consent, "scope"),
            "https://graph.microsoft.com/Mail.ReadWrite https://graph.microsoft.com/Mail.Send "
            "https://graph.microsoft.com/User.Read offline_access");
}

// Both refusals must come before a consent page opens: first for storage whose protection cannot
// be checked, then for missing client ids.
TEST(SignInTest, GoogleNeedsProtectedStorageAndItsClient) {
  SignInFixture unprotected(nullptr);
  // Has to exist before the status call, whose log line is checked below.
  LogCapture log;
  localstorage::SecurityStatus st = unprotected.f->a->GmailSecurityStatus();
  auto added = unprotected.f->a->AddGmail();
  std::string lines = log.Take();
  using localstorage::ProtectionState;
  EXPECT_EQ(st, (localstorage::SecurityStatus{ProtectionState::kError, ProtectionState::kError,
                                              ProtectionState::kError, false,
                                              localstorage::SecurityGuidance::kRetry}));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().text(),
            "Google access is blocked because Varlo could not verify protected local storage");
  EXPECT_TRUE(unprotected.browser.opened.empty());
  EXPECT_NE(lines.find("check Gmail storage protection outcome=error startup=error data=error "
                       "separate_data_volume=false"),
            std::string::npos)
      << lines;

  SignInFixture unconfigured(&testing::kProtected, {"", "", "", ""});
  auto g = unconfigured.f->a->AddGmail();
  auto o = unconfigured.f->a->AddOutlook();
  ASSERT_FALSE(g);
  ASSERT_FALSE(o);
  EXPECT_EQ(g.error().text(), config::Config{}.RequireGoogle().error().text());
  EXPECT_EQ(o.error().text(), config::Config{}.RequireMicrosoft().error().text());
  EXPECT_TRUE(unconfigured.browser.opened.empty());
}

TEST(SignInTest, ANewerSignInCancelsThePendingOne) {
  SignInFixture s;
  // The first page is left unanswered, so the Gmail sign-in stays pending until the Outlook one
  // replaces it.
  s.browser.approve = [](size_t nth) { return nth != 1; };
  base::Result<model::Account> first = base::Error::New("not run");
  LogCapture log;
  std::thread t([&] { first = s.f->a->AddGmail(); });
  // Without this wait the Outlook sign-in could begin first and be the one that gets cancelled.
  s.browser.WaitOpened(1);
  auto second = s.f->a->AddOutlook();
  // Joined before `first` is read, since the thread writes it.
  t.join();
  std::string lines = log.Take();
  ASSERT_FALSE(first);
  EXPECT_TRUE(base::Is(first.error(), base::ErrCanceled)) << first.error().text();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(lines.find("add Gmail account failed"), std::string::npos) << lines;
  EXPECT_EQ(s.f->Count("accounts"), 1);

  // CancelSignIn ends a pending sign-in, and does nothing without one.
  s.f->a->CancelSignIn();
  s.browser.approve = [](size_t) { return false; };
  base::Result<model::Account> cancelled = base::Error::New("not run");
  std::thread t2([&] { cancelled = s.f->a->AddOutlook(); });
  // Pages 1 and 2 belong to the two sign-ins above, so the third shows that this one is pending.
  s.browser.WaitOpened(3);
  s.f->a->CancelSignIn();
  t2.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(base::Is(cancelled.error(), base::ErrCanceled));
}

TEST(SignInTest, AnOlderFlowsFinishLeavesTheNewerOne) {
  signInFlow flow;
  auto [a, finishA] = flow.begin();
  auto [b, finishB] = flow.begin();
  EXPECT_TRUE(a.Done());
  // A's finish comes after B has begun. It must neither cancel B nor forget B's cancel function,
  // which the stop() below still needs.
  finishA();
  EXPECT_FALSE(b.Done());
  flow.stop();
  EXPECT_TRUE(b.Done());
  finishB();

  auto [c, finishC] = flow.begin();
  finishC();
  flow.stop();  // late: nothing pending
  // A stop that came too late must not carry over to the next flow.
  auto [d, finishD] = flow.begin();
  EXPECT_FALSE(d.Done());
  finishD();
  EXPECT_TRUE(d.Done());
}

}  // namespace
}  // namespace varlo::service
