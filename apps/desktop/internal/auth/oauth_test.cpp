/*
 * Exercises the token client over real HTTP on loopback servers that play the token endpoint and
 * the API. Handlers record what arrives, and the tests compare that with the tokens, errors and
 * refresh counts seen on the client's side. The later tests stack the sources as a caller would,
 * with a persisting source over a reusing one over a refreshing one, and put AuthorizedClient on
 * top. Handlers run on server threads, so state shared with them is atomic, guarded by a mutex, or
 * read once the request has returned.
 */
#include "internal/auth/oauth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <httplib.h>

#include "internal/auth/persisting.h"
#include "internal/auth/pkce.h"
#include "internal/base/syserr.h"
#include "internal/httpx/server.h"

namespace varlo::auth {
namespace {

using namespace std::chrono_literals;

httpx::Params Form(const std::string& body) { return httpx::ParseQuery(body); }

// The marker keeps a missing key apart from one sent with an empty value.
std::string ParamOrAbsent(const httpx::Params& p, std::string_view key) {
  return httpx::ParamValue(p, key).value_or("<absent>");
}

// The tests call this once the server has started, so URL can name its address. kInParams puts the
// credentials in the form body, where the handlers can read them.
Config TestConfig(const httpx::LoopbackServer& srv) {
  Config c;
  c.ClientID = "id";
  c.ClientSecret = "secret";
  c.Endpoint = {"https://auth.example/authorize", "", srv.URL("/token"), AuthStyle::kInParams};
  c.Scopes = {"s1", "s2"};
  c.RedirectURL = "http://127.0.0.1:1/callback";
  return c;
}

TEST(PKCETest, ChallengeAndRandomValues) {
  // RFC 7636 appendix B.
  EXPECT_EQ(S256Challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // 43 characters is what 32 bytes give in base64url without padding, and also the shortest
  // verifier RFC 7636 allows.
  std::string v = NewVerifier();
  EXPECT_EQ(v.size(), 43u);
  EXPECT_EQ(v.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  std::string s = randomToken();
  EXPECT_EQ(s.size(), 32u);
  EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two calls must differ, which a constant of the right shape would fail.
  EXPECT_NE(s, randomToken());
}

TEST(OAuthTest, AuthCodeURLCarriesTheStandardQuery) {
  Config c;
  c.ClientID = "my id";
  c.Endpoint.AuthURL = "https://auth.example/authorize";
  c.Scopes = {"a", "b"};
  c.RedirectURL = "http://127.0.0.1:5/callback";
  // Compares the whole string, so it pins the parameter order as well as the escaping: a blank
  // becomes "+", ":" becomes %3A and "/" becomes %2F. The extra prompt parameter comes last.
  EXPECT_EQ(AuthCodeURL(c, "st", {{"prompt", "consent"}}),
            "https://auth.example/authorize?response_type=code&client_id=my+id&redirect_uri="
            "http%3A%2F%2F127.0.0.1%3A5%2Fcallback&scope=a+b&state=st&prompt=consent");
}

TEST(OAuthTest, ExchangeAndTokenEndpointErrors) {
  httpx::LoopbackServer srv;
  std::string last_body;
  // Picks the handler's answer: 0 a good token, 1 an OAuth refusal, 2 an HTML error page, 3 a
  // success without an access token.
  std::atomic<int> mode{0};
  srv.server().Post("/token", [&](const httplib::Request& r, httplib::Response& w) {
    last_body = r.body;
    switch (mode.load()) {
      case 0:
        w.set_content(
            R"({"access_token":"at","token_type":"bearer","refresh_token":"rt","expires_in":3600})",
            "application/json");
        break;
      case 1:
        w.status = 400;
        w.set_content(R"({"error":"invalid_grant","error_description":"Bad Request"})",
                      "application/json");
        break;
      case 2:
        w.status = 503;
        w.set_content("<html>down</html>", "text/html");
        break;
      case 3:
        w.set_content(R"({"token_type":"bearer"})", "application/json");
        break;
    }
  });
  srv.Start();
  httpx::Client http;
  Config c = TestConfig(srv);

  auto tok = Exchange(base::Context::Background(), http, c, "the code", {{"code_verifier", "v"}});
  ASSERT_TRUE(tok) << tok.error().text();
  EXPECT_EQ(tok->AccessToken, "at");
  EXPECT_EQ(tok->Type(), "Bearer");
  EXPECT_EQ(tok->RefreshToken, "rt");
  // The server sent expires_in 3600, so a zero Expiry would mean the field was lost.
  EXPECT_FALSE(base::IsZeroTime(tok->Expiry));
  httpx::Params form = Form(last_body);
  EXPECT_EQ(ParamOrAbsent(form, "grant_type"), "authorization_code");
  EXPECT_EQ(ParamOrAbsent(form, "code"), "the code");
  EXPECT_EQ(ParamOrAbsent(form, "redirect_uri"), c.RedirectURL);
  EXPECT_EQ(ParamOrAbsent(form, "code_verifier"), "v");
  EXPECT_EQ(ParamOrAbsent(form, "client_id"), "id");
  EXPECT_EQ(ParamOrAbsent(form, "client_secret"), "secret");

  mode = 1;
  tok = Exchange(base::Context::Background(), http, c, "x", {});
  ASSERT_FALSE(tok);
  const auto* te = base::As<base::OAuthTokenError>(tok.error());
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->status, 400);
  EXPECT_EQ(te->error_code, "invalid_grant");

  mode = 2;
  tok = Exchange(base::Context::Background(), http, c, "x", {});
  ASSERT_FALSE(tok);
  // Looked up again because tok now holds a different error.
  te = base::As<base::OAuthTokenError>(tok.error());
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->status, 503);
  // The body is not JSON, so there is no code to report and the status alone tells what happened.
  EXPECT_EQ(te->error_code, "");

  mode = 3;
  tok = Exchange(base::Context::Background(), http, c, "x", {});
  ASSERT_FALSE(tok);
  // Status 200 with valid JSON gets past the refusal and parse checks, so this pins the last check
  // in RetrieveToken.
  EXPECT_EQ(tok.error().text(), "oauth2: server response missing access_token");
}

// A token endpoint that hands out a new access token at every refresh and
// rotates the refresh token when told to.
struct RotatingEndpoint {
  httpx::LoopbackServer srv;
  // Also numbers the tokens: the nth refresh hands out "at<n>" and, while rotate is set, "rt<n>".
  // A test can thus tell from a token which refresh made it.
  std::atomic<int> refreshes{0};
  std::atomic<bool> rotate{true};
  std::string last_refresh_token;
  std::mutex mu;

  // The handler captures this, so the object has to stay where it was built.
  RotatingEndpoint() {
    srv.server().Post("/token", [this](const httplib::Request& r, httplib::Response& w) {
      int n = ++refreshes;
      {
        std::lock_guard lock(mu);
        last_refresh_token = ParamOrAbsent(Form(r.body), "refresh_token");
      }
      // Either a whole extra JSON member with its leading comma or nothing. For n = 2 the answer
      // is {"access_token":"at2","expires_in":3600,"refresh_token":"rt2"}.
      std::string rt = rotate ? R"(,"refresh_token":"rt)" + std::to_string(n) + "\"" : "";
      w.set_content(
          R"({"access_token":"at)" + std::to_string(n) + R"(","expires_in":3600)" + rt + "}",
          "application/json");
    });
    srv.Start();
  }
};

TEST(OAuthTest, RefreshKeepsTheOldRefreshTokenWhenNoneComesBack) {
  RotatingEndpoint ep;
  ep.rotate = false;
  auto http = std::make_shared<httpx::Client>();
  // Used without a reuse layer, so each of the three Token calls below reaches the endpoint.
  RefreshTokenSource src(TestConfig(ep.srv), http, "stored");
  auto tok = src.Token(base::Context::Background());
  ASSERT_TRUE(tok) << tok.error().text();
  EXPECT_EQ(tok->RefreshToken, "stored");
  ep.rotate = true;
  tok = src.Token(base::Context::Background());
  ASSERT_TRUE(tok);
  // This is the second refresh, hence rt2; the first handed out at1 and no refresh token.
  EXPECT_EQ(tok->RefreshToken, "rt2");
  ep.rotate = false;
  tok = src.Token(base::Context::Background());
  ASSERT_TRUE(tok);
  // Shows that the rotated token was stored and sent, not the "stored" one the source began with.
  EXPECT_EQ(ep.last_refresh_token, "rt2");
  EXPECT_EQ(tok->RefreshToken, "rt2");
}

TEST(OAuthTest, ReuseRefreshesOnlyNearExpiry) {
  RotatingEndpoint ep;
  auto http = std::make_shared<httpx::Client>();
  base::Time now = base::Now();
  base::Time clock_now = now;
  Token initial{"at0", "Bearer", "rt0", now + 60s};
  // The clock lambda reads clock_now by reference, so assigning to it moves the source's time
  // without any waiting.
  ReuseTokenSource src(
      initial, std::make_shared<RefreshTokenSource>(TestConfig(ep.srv), http, "rt0"),
      [&] { return clock_now; }, 10s);
  EXPECT_EQ(src.Token(base::Context::Background())->AccessToken, "at0");
  // 49 s plus the 10 s margin is 59 s, still before the expiry at 60 s; 51 s below makes 61 s and
  // forces a refresh.
  clock_now = now + 49s;
  EXPECT_EQ(src.Token(base::Context::Background())->AccessToken, "at0");
  clock_now = now + 51s;  // within the early expiry
  EXPECT_EQ(src.Token(base::Context::Background())->AccessToken, "at1");
  // The new Expiry is about an hour ahead of the real clock, far beyond clock_now, so at1 is
  // reused and the count stays at one.
  EXPECT_EQ(src.Token(base::Context::Background())->AccessToken, "at1");
  EXPECT_EQ(ep.refreshes.load(), 1);
}

// Gives the same token or error at every call. It leaves Invalidate as the base class's no-op, so
// it also stands for a source that cannot refresh.
class FixedSource : public TokenSource {
 public:
  explicit FixedSource(base::Result<auth::Token> tok) : tok_(std::move(tok)) {}
  base::Result<auth::Token> Token(const base::Context&) override { return tok_; }

 private:
  base::Result<auth::Token> tok_;
};

TEST(PersistingTokenSourceTest, PersistsOnlyANewRefreshToken) {
  struct Case {
    std::string name;
    base::Result<Token> from_base;
    // Saves expected over two Token calls, so 1 also means that the second call does not save the
    // same refresh token again.
    int want_calls;
  };
  std::vector<Case> cases = {
      {"empty refresh token", Token{"at", "", "", {}}, 0},
      {"same refresh token", Token{"at", "", "stored", {}}, 0},
      {"new refresh token", Token{"at", "", "rotated", {}}, 1},
      {"base fails", base::Error::New("boom"), 0},
  };
  for (const Case& c : cases) {
    int calls = 0;
    // "stored" tells the source which refresh token is already saved; the second case returns that
    // same value and must not trigger the callback.
    auto src = NewPersistingTokenSource(std::make_shared<FixedSource>(c.from_base), "stored",
                                        [&](const std::string&) { ++calls; });
    auto tok = src->Token(base::Context::Background());
    EXPECT_EQ(tok.has_value(), c.from_base.has_value()) << c.name;
    (void)src->Token(base::Context::Background());
    EXPECT_EQ(calls, c.want_calls) << c.name;
  }
}

TEST(PersistingTokenSourceTest, ConcurrentRefreshPersistsOnce) {
  RotatingEndpoint ep;
  auto http = std::make_shared<httpx::Client>();
  Config c = TestConfig(ep.srv);
  // Only the stored refresh token: the first use refreshes.
  auto base = NewTokenSource(c, http, Token{"", "", "stored", {}});
  std::mutex mu;
  std::vector<std::string> persisted;
  auto src = NewPersistingTokenSource(base, "stored", [&](const std::string& rt) {
    std::lock_guard lock(mu);
    persisted.push_back(rt);
  });
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      auto tok = src->Token(base::Context::Background());
      // Every thread must see at1: a second refresh would have handed somebody at2.
      if (!tok || tok->AccessToken != "at1") ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // All 16 threads start without an access token, yet the reuse source lets one refresh through
  // and the others wait for its result.
  EXPECT_EQ(ep.refreshes.load(), 1);
  EXPECT_EQ(persisted, std::vector<std::string>{"rt1"});
}

TEST(AuthorizedClientTest, SetsTheAuthorizationHeader) {
  httpx::LoopbackServer srv;
  std::string seen;
  srv.server().Get("/api", [&](const httplib::Request& r, httplib::Response& w) {
    seen = r.get_header_value("Authorization");
    w.set_content("{}", "application/json");
  });
  srv.Start();
  auto http = std::make_shared<httpx::Client>();
  AuthorizedClient client(http, std::make_shared<FixedSource>(Token{"tok", "bearer", "", {}}));
  ASSERT_TRUE(client.Do(base::Context::Background(), {"GET", srv.URL("/api"), {}, ""}));
  // The source spells the type "bearer"; the header must carry the normalised scheme.
  EXPECT_EQ(seen, "Bearer tok");

  AuthorizedClient failing(
      http, std::make_shared<FixedSource>(base::Error::Typed(
                "oauth2: \"invalid_grant\"", base::OAuthTokenError{400, "invalid_grant"})));
  auto resp = failing.Do(base::Context::Background(), {"GET", srv.URL("/api"), {}, ""});
  ASSERT_FALSE(resp);
  // The source's error comes back with its type intact, so callers can still tell a refused grant
  // from a transport failure.
  EXPECT_NE(base::As<base::OAuthTokenError>(resp.error()), nullptr);
}

// A token revoked before its stored expiry: the first 401 refreshes and
// repeats the request once; the rotated refresh token is persisted; a server
// that refuses the fresh token too gets one refresh, not a loop.
TEST(AuthorizedClientTest, A401RefreshesOnceAndRepeatsTheRequestOnce) {
  RotatingEndpoint ep;
  httpx::LoopbackServer api;
  std::mutex mu;
  std::vector<std::string> seen;
  // The API takes this one token, which is what the first refresh hands out.
  std::string accepted = "at1";
  api.server().Post("/api", [&](const httplib::Request& r, httplib::Response& w) {
    std::lock_guard lock(mu);
    // The body is recorded with the header, so the list proves that the repeat carries the payload
    // again.
    seen.push_back(r.get_header_value("Authorization") + " " + r.body);
    w.status = r.get_header_value("Authorization") == "Bearer " + accepted ? 200 : 401;
  });
  api.Start();
  auto http = std::make_shared<httpx::Client>();
  std::vector<std::string> persisted;
  // The token has an hour left by its Expiry, so the reuse source hands it out and the 401 is what
  // sets off the refresh.
  auto tokens = NewPersistingTokenSource(
      NewTokenSource(TestConfig(ep.srv), http, Token{"revoked", "Bearer", "rt0", base::Now() + 1h}),
      "rt0", [&](const std::string& rt) { persisted.push_back(rt); });
  AuthorizedClient client(http, tokens);
  httpx::Request req{"POST", api.URL("/api"), {}, "payload"};

  auto resp = client.Do(base::Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(seen, (std::vector<std::string>{"Bearer revoked payload", "Bearer at1 payload"}));
  EXPECT_EQ(persisted, std::vector<std::string>{"rt1"});
  ASSERT_TRUE(client.Do(base::Context::Background(), req));  // the fresh token is reused
  EXPECT_EQ(ep.refreshes.load(), 1);

  {
    std::lock_guard lock(mu);
    // No token matches now: at1 is refused, the refresh brings at2, and that is refused too. This
    // gives two requests and a total of two refreshes.
    accepted = "none";
    seen.clear();
  }
  resp = client.Do(base::Context::Background(), req);
  // A 401 is an answer, not an error, so resp holds a value even though the request was refused
  // twice.
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->status, 401);
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(ep.refreshes.load(), 2);

  // A source that has nothing fresher to give: the 401 is the answer, once.
  seen.clear();
  AuthorizedClient fixed(http, std::make_shared<FixedSource>(Token{"tok", "bearer", "", {}}));
  resp = fixed.Do(base::Context::Background(), req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 401);
  // Invalidate changes nothing in FixedSource, the same token comes back, and the request is not
  // repeated.
  EXPECT_EQ(seen.size(), 1u);
}

// A refresh the token endpoint refuses fails the request with that refusal.
TEST(AuthorizedClientTest, A401WithARefusedRefreshIsTheRefusal) {
  httpx::LoopbackServer idp;
  idp.server().Post("/token", [](const httplib::Request&, httplib::Response& w) {
    w.status = 400;
    w.set_content(R"({"error":"invalid_grant"})", "application/json");
  });
  idp.Start();
  httpx::LoopbackServer api;
  api.server().Get("/api", [](const httplib::Request&, httplib::Response& w) { w.status = 401; });
  api.Start();
  auto http = std::make_shared<httpx::Client>();
  // The token looks valid by its Expiry, so the request goes out first and the refusal can come
  // from the refresh alone.
  AuthorizedClient client(
      http, NewTokenSource(TestConfig(idp), http, Token{"at", "Bearer", "rt", base::Now() + 1h}));
  auto resp = client.Do(base::Context::Background(), {"GET", api.URL("/api"), {}, ""});
  ASSERT_FALSE(resp);
  const auto* te = base::As<base::OAuthTokenError>(resp.error());
  ASSERT_NE(te, nullptr);
  // The caller gets the token endpoint's error, not the API's 401 that led to it.
  EXPECT_EQ(te->error_code, "invalid_grant");
}

}  // namespace
}  // namespace varlo::auth
