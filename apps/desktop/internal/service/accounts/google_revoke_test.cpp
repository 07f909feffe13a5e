/*
 * Runs the revocation code against a loopback HTTP server that records each request and answers
 * with a status and delay chosen by the test. The fixture points the service at that server and
 * lets the test swap the shell context after the service is built. A test adds account rows with
 * their keyring items, makes the call, then compares the returned error text, the captured log
 * lines and the requests that arrived. One test skips the service and calls revokeGoogleToken
 * directly, to control the client's own body limit.
 */
#include <gtest/gtest.h>

#include <thread>

#include <httplib.h>

#include "internal/httpx/server.h"
#include "internal/httpx/url.h"
#include "internal/service/accounts/accounts.h"
#include "internal/service/accounts/accounts_testutil.h"

namespace varlo::service {
namespace {

using testing::AccountsFixture;
using LogCapture = testing::LogLines;

struct RevokeEndpoint {
  std::mutex mu;
  // Read afresh at each request, as is delay, so a test can set either after the server has
  // started.
  int status = 200;
  std::chrono::milliseconds delay{0};
  std::vector<std::pair<std::string, std::string>> requests;  // content type, body
  // Last, so it stops (and its handler threads end) before what they touch goes.
  httpx::LoopbackServer srv;
  RevokeEndpoint() {
    srv.server().Post("/revoke", [this](const httplib::Request& r, httplib::Response& w) {
      std::chrono::milliseconds wait;
      {
        std::lock_guard lock(mu);
        requests.emplace_back(r.get_header_value("Content-Type"), r.body);
        w.status = status;
        // Copied out so that the sleep happens without holding mu, which would block other
        // requests for as long.
        wait = delay;
      }
      std::this_thread::sleep_for(wait);
      // Longer than both the 4096 bytes the revocation reads and the 8192-byte client cap used
      // below.
      w.set_content(std::string(10000, 'x'), "text/plain");
    });
    // Started after the route is in place, so no request can arrive before there is a handler for
    // it.
    srv.Start();
  }
};

// The endpoint and shell are declared before f, so the service, whose context callback reads
// shell, is destroyed first.
struct RevokeFixture {
  RevokeEndpoint endpoint;
  base::Context shell = base::Context::Background();
  std::unique_ptr<AccountsFixture> f;
  RevokeFixture() {
    f = std::make_unique<AccountsFixture>([this](Accounts::Deps& d) {
      d.endpoints.GoogleRevokeURL = endpoint.srv.URL("/revoke");
      // Returns shell as it is at the time of the call, which is why a test can assign a new
      // context to it later.
      d.ctx = [this] { return shell; };
    });
  }
};

TEST(RevokeGoogleGrantTest, OnlyGoogleAccountsSignedInThroughTheBrowser) {
  RevokeFixture r;
  r.f->AddAccount("a_ms", "outlook", "me@outlook.com", "rt");
  r.f->AddAccount("a_fm", "fastmail", "me@fastmail.com", "tok");
  r.f->AddAccount("a_imap", "imap", "me@example.com", "{}");
  // A gmail account whose transport is "imap": it passes the check on kind and is stopped by the
  // one on app passwords.
  r.f->AddAccount("a_app", "gmail", "me@gmail.com", "{}", "imap");
  for (const char* id : {"a_ms", "a_fm", "a_imap"}) {
    EXPECT_EQ(r.f->a->RevokeGoogleGrant(id).error().text(),
              "Google grant revocation requires a Google Account");
  }
  EXPECT_EQ(r.f->a->RevokeGoogleGrant("a_app").error().text(),
            "This Google Account uses an app password; delete it in your Google Account settings");
  // An id with no row gets the general message; the cause goes to the log alone.
  EXPECT_EQ(r.f->a->RevokeGoogleGrant("a_none").error().text(),
            "Google access could not be revoked");
  // The row exists but its keychain item does not, so the call stops at reading the secret.
  r.f->AddAccount("a_nosecret", "gmail", "other@gmail.com", "");
  EXPECT_EQ(r.f->a->RevokeGoogleGrant("a_nosecret").error().text(),
            "Google access could not be revoked");
  // Each refusal above must come before the network, so the server has seen nothing.
  EXPECT_TRUE(r.endpoint.requests.empty());
}

TEST(RevokeGoogleGrantTest, OnlyStatus200Counts) {
  struct Case {
    int status;
    std::string error;
    std::string log;
  };
  // 204 is a success in HTTP terms but must still be reported as a failure.
  for (const Case& c : std::vector<Case>{
           {200, "", "Google grant revocation completed: http_status=200"},
           {400, "Google access could not be revoked",
            "Google grant revocation stopped: outcome=failed http_status=400 class=error"},
           {204, "Google access could not be revoked",
            "Google grant revocation stopped: outcome=failed http_status=204 class=error"},
       }) {
    // A new fixture for each case keeps the request count at one and lets the same account id be
    // inserted again.
    RevokeFixture r;
    // The space and the slash are there to show that the token is form-encoded in the body.
    r.f->AddAccount("a_g", "gmail", "me@gmail.com", "the refresh/token");
    r.endpoint.status = c.status;
    LogCapture log;
    auto st = r.f->a->RevokeGoogleGrant("a_g");
    std::string lines = log.Take();
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.error);
    }
    EXPECT_NE(lines.find(c.log), std::string::npos) << lines;
    // An ASSERT, because the next lines index the first request and must not run on an empty list.
    ASSERT_EQ(r.endpoint.requests.size(), 1u);
    EXPECT_EQ(r.endpoint.requests[0].first, "application/x-www-form-urlencoded");
    EXPECT_EQ(r.endpoint.requests[0].second, "token=the+refresh%2Ftoken");
    // Nothing changes in the store or the keychain.
    EXPECT_EQ(r.f->keychain.Get("a_g").value(), "the refresh/token");
  }
}

// The answer's body is read only as far as 4 KiB, whatever the client's
// general cap: here a client that would refuse the whole 10,000-byte body.
TEST(RevokeGoogleGrantTest, ReadsAtMostFourKiBOfTheAnswer) {
  RevokeEndpoint endpoint;
  httpx::Options opts;
  // Lies between the 4096 bytes asked for and the 10,000 sent, so the call succeeds only if the
  // request's own limit is what stops the reading.
  opts.max_body_bytes = 8192;
  httpx::Client client(opts);
  auto status =
      revokeGoogleToken(base::Context::Background(), client, endpoint.srv.URL("/revoke"), "rt");
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(*status, 200);
}

TEST(RevokeGoogleGrantTest, CancelledAndTimedOut) {
  RevokeFixture cancelled;
  cancelled.f->AddAccount("a_g", "gmail", "me@gmail.com", "rt");
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Cancelled before the call, so the outcome does not depend on timing.
  cancel();
  cancelled.shell = ctx;
  LogCapture log;
  auto st = cancelled.f->a->RevokeGoogleGrant("a_g");
  std::string lines = log.Take();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "Google access revocation was cancelled");
  EXPECT_NE(lines.find("Google grant revocation stopped: outcome=cancelled"), std::string::npos);

  // An endpoint that does not answer in time (the shell's deadline stands
  // in for the 15 seconds).
  RevokeFixture slow;
  slow.f->AddAccount("a_g", "gmail", "me@gmail.com", "rt");
  // Well past the 100 ms deadline below, so the answer cannot arrive first.
  slow.endpoint.delay = std::chrono::milliseconds(1500);
  auto [short_ctx, release] =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(100));
  slow.shell = short_ctx;
  LogCapture log2;
  auto timed_out = slow.f->a->RevokeGoogleGrant("a_g");
  std::string lines2 = log2.Take();
  // Released after the call has returned; doing it earlier would cancel the context and lead to
  // the cancelled outcome instead of the timeout.
  release();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().text(), "Google access could not be revoked");
  EXPECT_NE(lines2.find("Google grant revocation stopped: outcome=failed class=timeout"),
            std::string::npos)
      << lines2;
}

}  // namespace
}  // namespace varlo::service
