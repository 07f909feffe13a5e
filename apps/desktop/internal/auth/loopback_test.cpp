/*
 * Runs the whole browser sign-in on the local machine, with a small HTTP server as the provider's
 * token endpoint and a scripted opener as the browser. RunLoopback calls the opener with the
 * consent URL; the opener takes the state and port from it and sends the scripted callbacks, and
 * the code that was accepted then reaches the token endpoint. The tests compare three views of
 * each attempt: the returned token or error, the pages the browser got and the exchanges the
 * endpoint recorded. Further cases cover deadline, cancellation, a browser that does not open and
 * a failing exchange.
 */
#include "internal/auth/loopback.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "internal/auth/callback_page.h"
#include "internal/auth/pkce.h"
#include "internal/httpx/server.h"
#include "internal/httpx/url.h"

namespace varlo::auth {
namespace {

using namespace std::chrono_literals;

// A missing parameter and an empty one both read as "", so a check against "" cannot tell them
// apart.
std::string Value(const httpx::Params& p, std::string_view key) {
  return httpx::ParamValue(p, key).value_or("");
}

// The identity provider's token endpoint, recording every exchange.
struct TokenEndpoint {
  httpx::LoopbackServer srv;
  std::mutex mu;
  std::vector<httpx::Params> exchanges;
  TokenEndpoint() {
    // The handler runs on the server's thread while the test runs on its own, hence the lock
    // around the list.
    srv.server().Post("/token", [this](const httplib::Request& r, httplib::Response& w) {
      // The token request carries its fields in the form body, which has the same encoding as a
      // query string.
      httpx::Params form = httpx::ParseQuery(r.body);
      {
        std::lock_guard lock(mu);
        exchanges.push_back(form);
      }
      // Recorded before it is refused, so an exchange without a code would still show in the
      // count.
      if (Value(form, "code").empty()) {
        w.status = 400;
        w.set_content(R"({"error":"invalid_request"})", "application/json");
        return;
      }
      w.set_content(R"({"access_token":"at","refresh_token":"rt","expires_in":3600})",
                    "application/json");
    });
    srv.Start();
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return exchanges.size();
  }
};

// One answer as the browser saw it. A status of -1 means that the request itself failed, and the
// body then holds the error text.
struct Page {
  int status = 0;
  std::string body;
};

// Stands in for the browser: the opener records the consent URL and plays
// the redirects a test scripts, each built from the URL's state. The server
// is up before the opener is called, so it plays them at once, in order,
// before the sign-in starts to wait.
struct Browser {
  using Script = std::function<std::vector<std::string>(const std::string& state)>;
  // Receives the state from the consent URL and returns the request targets, path with query, to
  // send in that order.
  Script script;
  std::string consent_url;
  std::vector<Page> pages;

  // The opener keeps a pointer to this Browser, which must therefore outlive the sign-in.
  BrowserOpener Opener() {
    return [this](const std::string& url) -> base::Status {
      consent_url = url;
      httpx::Params q = httpx::ParseQuery(url);
      std::string redirect = Value(q, "redirect_uri");
      // The redirect names "localhost" or "127.0.0.1"; the server is on
      // 127.0.0.1 either way.
      std::string port = redirect.substr(redirect.rfind(':') + 1);
      port = port.substr(0, port.find('/'));
      httpx::Client client;
      for (const std::string& target : script(Value(q, "state"))) {
        auto resp = client.Do(base::Context::Background(),
                              {"GET", "http://127.0.0.1:" + port + target, {}, ""});
        pages.push_back(resp ? Page{resp->status, resp->body} : Page{-1, resp.error().text()});
      }
      // Answers Ok even when a request failed, so the sign-in goes on and the failure shows in the
      // recorded pages.
      return base::Ok();
    };
  }
};

// Only the token URL is ever contacted, and it points to the local endpoint. The authorize URL is
// merely parsed by the scripted browser, and the empty device URL plays no part in this flow.
Config TestConfig(TokenEndpoint& ep) {
  Config c;
  c.ClientID = "id";
  c.ClientSecret = "secret";
  c.Endpoint = {"https://auth.example/authorize", "", ep.srv.URL("/token"), AuthStyle::kInParams};
  c.Scopes = {"https://mail.example/scope"};
  return c;
}

// Every callback outcome is answered with status 200, so only the wording of the page tells them
// apart. A change of that wording in RenderCallbackPage has to be followed in these three checks.
bool ShowsConnected(const Page& p) {
  return p.status == 200 && p.body.find("is connected to") != std::string::npos;
}
bool ShowsCancelled(const Page& p) {
  return p.status == 200 && p.body.find("wasn\u2019t connected") != std::string::npos;
}
bool ShowsBlocked(const Page& p) {
  return p.status == 200 && p.body.find("stopped this sign-in") != std::string::npos;
}

TEST(LoopbackTest, SignInExchangesTheCodeWithTheVerifier) {
  TokenEndpoint ep;
  Config c = TestConfig(ep);
  httpx::Client http;
  Browser browser;
  // The first target completes the sign-in, the second brings a late refusal and the third goes to
  // a path that has no route.
  browser.script = [](const std::string& state) {
    return std::vector<std::string>{"/callback?code=the-code&state=" + state,
                                    "/callback?error=access_denied&state=" + state,
                                    "/elsewhere?code=x&state=" + state};
  };
  auto tok =
      RunLoopback(base::Context::Background(), c, http, "Google", "127.0.0.1", browser.Opener());
  ASSERT_TRUE(tok) << tok.error().text();
  EXPECT_EQ(tok->AccessToken, "at");
  EXPECT_EQ(tok->RefreshToken, "rt");

  httpx::Params q = httpx::ParseQuery(browser.consent_url);
  EXPECT_EQ(Value(q, "response_type"), "code");
  EXPECT_EQ(Value(q, "access_type"), "offline");
  EXPECT_EQ(Value(q, "prompt"), "consent");
  EXPECT_EQ(Value(q, "code_challenge_method"), "S256");
  ASSERT_EQ(ep.Count(), 1u);
  // Read without the lock because the only exchange was over before RunLoopback returned.
  EXPECT_EQ(Value(ep.exchanges[0], "code"), "the-code");
  // Ties the two halves of PKCE together: the verifier sent with the code must hash to the
  // challenge that was in the consent URL.
  EXPECT_EQ(S256Challenge(Value(ep.exchanges[0], "code_verifier")), Value(q, "code_challenge"));
  // RunLoopback wrote the redirect URL into this config, and the exchange must repeat the one used
  // for the consent.
  EXPECT_EQ(Value(ep.exchanges[0], "redirect_uri"), c.RedirectURL);
  EXPECT_TRUE(c.RedirectURL.starts_with("http://127.0.0.1:")) << c.RedirectURL;
  EXPECT_TRUE(c.RedirectURL.ends_with("/callback"));

  ASSERT_EQ(browser.pages.size(), 3u);
  EXPECT_TRUE(ShowsConnected(browser.pages[0]));
  EXPECT_NE(browser.pages[0].body.find("your Google account"), std::string::npos);
  // A later request gets its page but changes nothing.
  EXPECT_TRUE(ShowsCancelled(browser.pages[1]));
  EXPECT_EQ(browser.pages[2].status, 404);
}

TEST(LoopbackTest, CallbackOutcomes) {
  struct Case {
    std::string name;
    // A function and not a fixed list, because the state is random for each attempt and known only
    // once the consent URL exists.
    std::function<std::vector<std::string>(const std::string& state)> targets;
    std::string want_error;
    std::function<bool(const Page&)> first_page;
  };
  std::vector<Case> cases = {
      {"declined",
       [](const std::string& s) {
         return std::vector<std::string>{"/callback?error=access_denied&state=" + s};
       },
       "oauth: consent denied: access_denied", ShowsCancelled},
      {"error wins over the right state and a code",
       [](const std::string& s) {
         // The state and the code are both good here, yet the error parameter is looked at first
         // and decides.
         return std::vector<std::string>{"/callback?state=" + s + "&code=c&error=server_error"};
       },
       "oauth: consent denied: server_error", ShowsCancelled},
      {"wrong state first, right one after",
       [](const std::string& s) {
         // The leading "x" spoils the state. The correct callback that follows cannot rescue the
         // attempt, since the first delivery is kept.
         return std::vector<std::string>{"/callback?code=c&state=x" + s,
                                         "/callback?code=c&state=" + s};
       },
       "oauth: state mismatch", ShowsBlocked},
      {"missing state",
       [](const std::string&) { return std::vector<std::string>{"/callback?code=c"}; },
       "oauth: state mismatch", ShowsBlocked},
      {"right state, no code",
       [](const std::string& s) { return std::vector<std::string>{"/callback?state=" + s}; },
       "oauth: callback without code", ShowsBlocked},
      {"first value counts",
       [](const std::string& s) {
         // The right state comes second under a repeated name; only the first value, "bad", is
         // compared.
         return std::vector<std::string>{"/callback?code=c&state=bad&state=" + s};
       },
       "oauth: state mismatch", ShowsBlocked},
  };
  for (const Case& tc : cases) {
    // A new endpoint for each case, so the count checked at the end starts from zero.
    TokenEndpoint ep;
    Config c = TestConfig(ep);
    httpx::Client http;
    Browser browser;
    browser.script = tc.targets;
    auto tok =
        RunLoopback(base::Context::Background(), c, http, "Google", "127.0.0.1", browser.Opener());
    ASSERT_FALSE(tok) << tc.name;
    EXPECT_EQ(tok.error().text(), tc.want_error) << tc.name;
    ASSERT_FALSE(browser.pages.empty()) << tc.name;
    // Only the first page is checked, as it belongs to the delivery that decided the result; the
    // case with two callbacks gets a different page for its second.
    EXPECT_TRUE(tc.first_page(browser.pages[0]))
        << tc.name << ": " << browser.pages[0].body.substr(0, 80);
    // A rejected callback must end the sign-in before any code is sent to the token endpoint.
    EXPECT_EQ(ep.Count(), 0u) << tc.name;
  }
}

TEST(LoopbackTest, BlockedPageNamesNoProviderAndLabelsAreEscaped) {
  std::string blocked = RenderCallbackPage(kOutcomeBlocked, "Google");
  EXPECT_EQ(blocked.find("Google"), std::string::npos);
  std::string connected = RenderCallbackPage(kOutcomeConnected, "<b>&");
  EXPECT_NE(connected.find("your &lt;b&gt;&amp; account"), std::string::npos);
  EXPECT_NE(connected.find("data:font/woff2;base64,d09GMg"), std::string::npos);  // "wOF2"
  EXPECT_NE(connected.find("format(\"woff2-variations\")"), std::string::npos);
  // An unknown outcome gives exactly the blocked page, byte for byte.
  EXPECT_EQ(RenderCallbackPage("other", "Google"), blocked);
}

bool PortFree(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool refused = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
  close(fd);
  return refused;
}

TEST(LoopbackTest, ContextEndsTheWaitAndReleasesThePort) {
  TokenEndpoint ep;
  httpx::Client http;
  {  // deadline: the browser never comes back
    Config c = TestConfig(ep);
    // The opener below sends no callback, so this deadline is what ends the wait.
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 200ms);
    std::string url;
    auto tok = RunLoopback(ctx, c, http, "Outlook", "localhost", [&](const std::string& u) {
      url = u;
      return base::Ok();
    });
    ASSERT_FALSE(tok);
    EXPECT_TRUE(tok.error().SameAs(errConsentTimeout));
    EXPECT_EQ(tok.error().text(), "You did not approve access in the browser in time. Try again.");
    EXPECT_TRUE(c.RedirectURL.starts_with("http://localhost:")) << c.RedirectURL;
    // std::stoi stops at the first character that is not a digit, so "5000/callback" gives 5000.
    int port = std::stoi(c.RedirectURL.substr(c.RedirectURL.rfind(':') + 1));
    EXPECT_TRUE(PortFree(port));
  }
  {  // cancelled while waiting
    Config c = TestConfig(ep);
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    std::thread canceller;
    auto tok =
        RunLoopback(ctx, c, http, "Google", "127.0.0.1", [&, cancel = cancel](const std::string&) {
          // The cancellation comes from another thread and may land before or after the wait
          // begins; the result must be the same.
          canceller = std::thread(cancel);
          return base::Ok();
        });
    // Needed before the scope ends, because destroying a thread that is still joinable terminates
    // the program. The opener has run by now, so the thread was started.
    canceller.join();
    ASSERT_FALSE(tok);
    // Cancelling gives the context's own error and not the message about approving too late.
    EXPECT_TRUE(tok.error().SameAs(base::ErrCanceled));
  }
  {  // the browser cannot be opened
    Config c = TestConfig(ep);
    // The opener's failure ends the sign-in before any waiting, so a context without a deadline
    // cannot hang here.
    auto tok = RunLoopback(
        base::Context::Background(), c, http, "Google", "127.0.0.1",
        [](const std::string&) { return base::Status(base::Error::New("no browser")); });
    ASSERT_FALSE(tok);
    EXPECT_EQ(tok.error().text(), "oauth: open browser: no browser");
  }
}

TEST(LoopbackTest, ExchangeFailureIsWrapped) {
  TokenEndpoint ep;
  Config c = TestConfig(ep);
  // The local server has no route at this path and answers 404. The callback itself succeeds, so
  // the failure can only come from the exchange.
  c.Endpoint.TokenURL = ep.srv.URL("/nothing-here");
  httpx::Client http;
  Browser browser;
  browser.script = [](const std::string& state) {
    return std::vector<std::string>{"/callback?code=c&state=" + state};
  };
  auto tok =
      RunLoopback(base::Context::Background(), c, http, "Google", "127.0.0.1", browser.Opener());
  ASSERT_FALSE(tok);
  // Checks both layers of the message: the prefix added by RunLoopback and the exchange's own text
  // with the HTTP status.
  EXPECT_TRUE(
      tok.error().text().starts_with("oauth: exchange code: oauth2: cannot fetch token: HTTP 404"))
      << tok.error().text();
}

}  // namespace
}  // namespace varlo::auth
