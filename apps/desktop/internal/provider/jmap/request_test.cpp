// The session and the rules of every request and answer, against the
// scripted server.
#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/provider/jmap/fake_jmap_test.h"

namespace varlo::jmap {
namespace {

base::Context Ctx() { return base::Context::Background(); }

TEST(Session, StatusesOfTheSessionFetch) {
  // Only a refused token takes the account to auth-error; an outage or a
  // throttled session fetch is transient.
  struct Case {
    int status;
    bool auth;
    std::string text;
  } cases[] = {
      {401, true, "jmap authenticate: provider: authentication failed: couldn't authenticate"},
      {403, true, "jmap authenticate: provider: authentication failed: couldn't authenticate"},
      {500, false, "jmap authenticate: HTTP 500 Internal Server Error"},
      {503, false, "jmap authenticate: HTTP 503 Service Unavailable"},
      {429, false, "jmap authenticate: HTTP 429 Too Many Requests"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    FakeJMAP fake;
    // The body "no" appears in none of the expected texts: for the session fetch the status alone
    // makes the message.
    fake.sessionReply = {c.status, "text/plain", "no"};
    auto a = Adapter::New(Ctx(), fake.SessionURL(), "secret-token", nullptr);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().text(), c.text);
    // Is looks through the wrapping text, so this checks the kind of the error apart from its
    // wording.
    EXPECT_EQ(base::Is(a.error(), provider::ErrAuthenticationFailed), c.auth);
  }
}

// The same fake session is cut down step by step, with a new adapter after each cut, to show which
// parts New can do without.
TEST(Session, AccountAndAddress) {
  FakeJMAP fake;
  auto a = Adapter::New(Ctx(), fake.SessionURL(), "secret-token", nullptr);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ((*a)->AccountEmail(), "me@example.com");
  EXPECT_EQ((*a)->accountID(), "A1");
  // Relative URLs of the session are resolved against the session URL.
  EXPECT_EQ((*a)->session().apiUrl,
            fake.SessionURL().substr(0, fake.SessionURL().size() - 8) + "/api");

  // The account's own entry supplies the address. Without it New still succeeds, since the account
  // id comes from primaryAccounts, and the address is just empty.
  fake.session["accounts"].erase("A1");
  a = Adapter::New(Ctx(), fake.SessionURL(), "secret-token", nullptr);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->AccountEmail(), "");

  // Without a primary mail account there is no account id to put into the calls, so New fails
  // instead of returning an adapter that cannot ask for anything.
  fake.session["primaryAccounts"].erase("urn:ietf:params:jmap:mail");
  a = Adapter::New(Ctx(), fake.SessionURL(), "secret-token", nullptr);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(), "jmap: no primary mail account");

  // A wrong token is refused by the server itself.
  a = Adapter::New(Ctx(), fake.SessionURL(), "other", nullptr);
  ASSERT_FALSE(a);
  EXPECT_TRUE(base::Is(a.error(), provider::ErrAuthenticationFailed));
}

// Each request names the capabilities its methods use, and a method whose capability the session
// lacks is refused locally.
TEST(Request, CallIdsUsingAndCapabilityCheck) {
  FakeFixture f;
  f.fake.session["capabilities"].erase("urn:ietf:params:jmap:submission");
  // The fixture's adapter was made from the full session, so it is replaced by one that reads the
  // session without submission.
  f.adapter = std::move(*Adapter::New(f.ctx, f.fake.SessionURL(), "secret-token", nullptr));
  f.fake.methods["Email/query"] = [](const JSON&) { return JSON{{"ids", {"e1"}}}; };
  f.fake.methods["Email/get"] = [](const JSON&) { return JSON{{"list", JSON::array()}}; };

  // Reading works without submission.
  ASSERT_TRUE(f.adapter->FindByMessageID(f.ctx, "<x@y>", "sent"));
  JSON req = f.fake.Requests().back();
  // "using" holds what these two methods need and nothing for sending; a server rejects a request
  // that names a capability it does not know.
  EXPECT_EQ(req["using"], JSON({"urn:ietf:params:jmap:core", "urn:ietf:params:jmap:mail"}));
  // The third element of a call is its id, here the call's position written as a string.
  EXPECT_EQ(req["methodCalls"][0][2], "0");
  EXPECT_EQ(req["methodCalls"][1][2], "1");
  // The get does not wait for the query's answer: it refers to the "/ids" of call "0", and the
  // server fills them in. Both calls thus travel in one request, and the reference breaks if the
  // query's call id changes.
  EXPECT_EQ(req["methodCalls"][1][1]["#ids"],
            JSON({{"resultOf", "0"}, {"name", "Email/query"}, {"path", "/ids"}}));

  // Sending needs submission: refused before anything is sent.
  size_t before = f.fake.Requests().size();
  auto id = f.adapter->identityForEmail(f.ctx, "me@example.com");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().text(),
            "jmap Identity/get: server doesn't support required capability "
            "'urn:ietf:params:jmap:submission'");
  // An unchanged count shows that the refusal came from the session's capability list and not from
  // the server.
  EXPECT_EQ(f.fake.Requests().size(), before);
}

// The cases run from the HTTP status through the problem document to the shape of methodResponses.
// The detail of a problem replaces the status text, and its limit is appended. An invocation needs
// a name, arguments and a call id, so one with two elements is refused.
TEST(Request, FailedAnswers) {
  struct Case {
    std::string name;
    FakeJMAP::Reply reply;
    std::string text;
    bool auth;
  } cases[] = {
      // A revoked token: the status decides, whatever the body says.
      {"401 html",
       {401, "text/html", "<h1>no</h1>"},
       "jmap Email/get(state): provider: authentication failed: HTTP 401 Unauthorized",
       true},
      {"401 problem",
       {401, "application/problem+json",
        R"({"type":"about:blank","status":401,"detail":"token revoked"})"},
       "jmap Email/get(state): provider: authentication failed: token revoked",
       true},
      {"problem with limit",
       {400, "application/json; charset=utf-8",
        R"({"type":"urn:ietf:params:jmap:error:limit","status":400,"detail":"too big","limit":"maxSizeRequest"})"},
       "jmap Email/get(state): too big: maxSizeRequest",
       false},
      {"undecodable problem",
       {500, "application/json", "{"},
       "jmap Email/get(state): HTTP 500 Internal Server Error (failed to decode JSON body: "
       "unexpected end of JSON input)",
       false},
      {"throttled",
       {429, "text/plain", "slow down"},
       "jmap Email/get(state): HTTP 429 Too Many Requests",
       false},
      {"short invocation",
       {200, "application/json", R"({"methodResponses":[["Email/get",{}]]})"},
       "jmap Email/get(state): Not enough values in invocation",
       false},
      {"unknown response",
       {200, "application/json", R"({"methodResponses":[["Foo/bar",{},"0"]]})"},
       "jmap Email/get(state): method 'Foo/bar' not registered",
       false},
      {"not json", {200, "application/json", "<html>"}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFixture f;
    // Replaces the whole HTTP answer, so the scripted methods play no part and the adapter sees
    // just this status, type and body.
    f.fake.api = [&](const JSON&) { return c.reply; };
    auto state = f.adapter->CurrentState(f.ctx);
    ASSERT_FALSE(state);
    // An empty text marks the case whose message ends in the JSON parser's own words; there the
    // prefix alone is compared.
    if (!c.text.empty())
      EXPECT_EQ(state.error().text(), c.text);
    else
      EXPECT_TRUE(state.error().text().starts_with("jmap Email/get(state): error? "));
    EXPECT_EQ(base::Is(state.error(), provider::ErrAuthenticationFailed), c.auth);
  }
}

// The answer holds an error and a usable Email/get side by side, and the error must win.
// "forbidden" is the refusal of one method, so unlike an HTTP 401 it must not count as a failed
// authentication.
TEST(Request, MethodErrorComesFirstAndIsNeverAuth) {
  FakeFixture f;
  f.fake.api = [](const JSON&) {
    return FakeJMAP::Reply{
        200, "application/json",
        R"({"methodResponses":[["error",{"type":"forbidden"},"0"],["Email/get",{"state":"9"},"0"]]})"};
  };
  auto state = f.adapter->CurrentState(f.ctx);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().text(), "jmap method error: forbidden");
  EXPECT_FALSE(base::Is(state.error(), provider::ErrAuthenticationFailed));
  // asMethodError gives null for an error of another kind, so this has to stop the test before the
  // pointer is used.
  ASSERT_NE(asMethodError(state.error()), nullptr);
  EXPECT_EQ(asMethodError(state.error())->type, "forbidden");

  // A well-formed answer without any response is an error too, not an empty state.
  f.fake.api = [](const JSON&) {
    return FakeJMAP::Reply{200, "application/json", R"({"methodResponses":[]})"};
  };
  state = f.adapter->CurrentState(f.ctx);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().text(), "jmap: no Email/get in response");
}

// The session may give its URLs in full or relative, so the cases cover a full URL, an absolute
// path, a relative path, a reference without a scheme, and a base without a path.
TEST(Request, ResolveURL) {
  struct Case {
    const char* base;
    const char* ref;
    const char* want;
  } cases[] = {
      {"https://h/jmap/session", "https://o/api", "https://o/api"},
      {"https://h/jmap/session", "/jmap/", "https://h/jmap/"},
      {"https://h:8/jmap/session", "api/", "https://h:8/jmap/api/"},
      {"https://h/jmap/session", "//o/x", "https://o/x"},
      {"http://h", "api", "http://h/api"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolveURL(c.base, c.ref), c.want) << c.ref;
}

}  // namespace
}  // namespace varlo::jmap
