/*
 * Checks how a Graph request is sent, retried and turned into an error, mostly against a scripted
 * fake server. Single requests go through `doRequest`, which waits out throttling by itself;
 * `read` wraps attempts in a policy that adds back-off, a per-attempt time limit and counters, and
 * `logRead` turns those counters into a log line. The fixture records the requested waits instead
 * of sleeping, so tests compare exact durations. Failures are scripted before the call that should
 * meet them, and the scripted count decides whether a retry finds a good answer.
 */
#include "internal/provider/graph/request.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/syserr.h"
#include "internal/logging/logging.h"
#include "internal/provider/graph/fake_graph_test.h"

namespace varlo::graph {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Parses the header against a fixed `now`, so date forms give exact waits. Results are held
// between 1 and 30 seconds: "120" becomes 30, "-4" and a date a minute in the past become 1. Text
// that is neither a number nor a date, and an empty header, give the default of 5. A number too
// large for an integer type must count as large, not as unreadable, hence 30 and not 5.
TEST(RequestTest, ThrottleDelay) {
  base::Time now = *base::ParseRFC3339("2025-03-01T08:15:00Z");
  struct Case {
    std::string header;
    Duration want;
  };
  std::vector<Case> cases = {
      {"0", seconds(1)},
      {"-4", seconds(1)},
      {" 7 ", seconds(7)},
      {"+3", seconds(3)},
      {"120", seconds(30)},
      {"99999999999999999999999", seconds(30)},
      {"", seconds(5)},
      {"soon", seconds(5)},
      {"Sat, 01 Mar 2025 08:15:10 GMT", seconds(10)},
      {"Saturday, 01-Mar-25 08:15:12 GMT", seconds(12)},
      {"Sat Mar  1 08:15:20 2025", seconds(20)},
      {"Sat, 01 Mar 2025 08:14:00 GMT", seconds(1)},
      {"Sat, 01 Mar 2025 09:00:00 GMT", seconds(30)},
  };
  for (const Case& c : cases) EXPECT_EQ(throttleDelay(c.header, now), c.want) << c.header;
}

TEST(RequestTest, URLQueryAndPreferHeader) {
  // The endpoint is given with two trailing slashes and must lose both, because request paths
  // bring their own leading slash.
  GraphFixture f;
  auto a = Adapter::NewForAccountWithEndpoint(std::make_shared<httpx::Client>(), "x",
                                              f.fake.Endpoint() + "//");
  EXPECT_EQ(a->endpoint(), f.fake.Endpoint());
  JSON out;
  ASSERT_TRUE(a->doRequest(f.ctx, {.path = "/me", .out = &out}));
  EXPECT_EQ(StringField(out, "mail"), "me@example.com");
  // A complete URL (a next link) is used unchanged, query and all.
  ASSERT_TRUE(a->doRequest(f.ctx, {.path = f.fake.Endpoint() + "/me/mailFolders?$skip=1&$top=1",
                                   .prefer = "odata.maxpagesize=200"}));
  // The value holds a space and an ampersand. Sent unescaped, the ampersand would end the value at
  // "a b" and start another parameter, so reading back "a b&c" shows that the query is encoded.
  ASSERT_TRUE(a->doRequest(
      f.ctx, {.path = "/me/mailFolders", .query = {{"$top", "2"}, {"$orderby", "a b&c"}}}));
  auto reqs = f.fake.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/me");
  EXPECT_EQ(reqs[0].prefer, R"(IdType="ImmutableId")");
  EXPECT_EQ(QueryValue(reqs[1].query, "$skip"), "1");
  // The caller's preference is appended to the immutable-id one after a comma. Replacing it
  // instead would make this request return ids of another kind than the rest.
  EXPECT_EQ(reqs[1].prefer, R"(IdType="ImmutableId", odata.maxpagesize=200)");
  EXPECT_EQ(QueryValue(reqs[2].query, "$orderby"), "a b&c");
  EXPECT_EQ(reqs[2].contentType, "");
}

TEST(RequestTest, StatusErrors) {
  struct Case {
    int status;
    const base::Error* sentinel;
  };
  std::vector<Case> cases = {{401, &provider::ErrAuthenticationFailed},
                             {404, &errNotFound},
                             {410, &errGone},
                             {429, &provider::ErrThrottled},
                             {400, nullptr},
                             {503, nullptr}};
  // Each error is tested against all four sentinels, so a 404 has to match `errNotFound` and none
  // of the other three, while 400 and 503 have to match none.
  const base::Error* all[] = {&provider::ErrAuthenticationFailed, &errNotFound, &errGone,
                              &provider::ErrThrottled};
  for (const Case& c : cases) {
    GraphFixture f;
    // Four failures are needed for the 429 case: `doRequest` sends the request once and repeats it
    // up to three times, so with fewer the last try would succeed. The other statuses use up only
    // the first.
    f.fake.Fail("GET /me", {c.status, "SomeCode"}, 4);
    base::Status st = f.adapter->doRequest(f.ctx, {.path = "/me"});
    ASSERT_FALSE(st) << c.status;
    for (const base::Error* s : all)
      EXPECT_EQ(base::Is(st.error(), *s), s == c.sentinel) << c.status;
    const GraphError* ge = asGraphError(st.error());
    ASSERT_NE(ge, nullptr);
    EXPECT_EQ(ge->Status, c.status);
    EXPECT_EQ(ge->Code, "SomeCode");
    // The classification carries the class and status alone; the server's code "SomeCode" stays
    // out of it.
    EXPECT_EQ(logging::Classification(st.error()), "class=http status=" + std::to_string(c.status));
  }
  GraphFixture f;
  f.fake.Fail("GET /me/messages/x", {404, "ErrorItemNotFound"});
  base::Status st = f.adapter->doRequest(f.ctx, {.path = "/me/messages/x"});
  EXPECT_EQ(st.error().text(),
            "graph: GET /me/messages/x: graph: not found: HTTP 404 ErrorItemNotFound: scripted");
  // A body that is no Graph error object still gives the status.
  f.fake.Fail("GET /me", {502, ""});
  st = f.adapter->doRequest(f.ctx, {.path = "/me"});
  // Code and message are both empty here, which leaves the bare separators after the status.
  EXPECT_EQ(st.error().text(), "graph: GET /me: HTTP 502 : ");
}

// Stands in for the HTTP client and answers each request with the same error, so the transport
// path can be tested without a server or a timeout.
class FailingDoer : public httpx::Doer {
 public:
  explicit FailingDoer(base::Error err) : err_(std::move(err)) {}
  base::Result<httpx::Response> Do(const base::Context&, const httpx::Request&) override {
    return err_;
  }

 private:
  base::Error err_;
};

// Of the three transport errors only the OAuth "invalid_grant" also counts as an authentication
// failure. A token server's 500 and a refused connection must not, since a caller would otherwise
// take a passing fault for a lost sign-in. In each case the text gains the method and path, and
// the first error can still be found with `Is`.
TEST(RequestTest, TransportErrors) {
  auto refused =
      base::Error::Typed("oauth2: invalid_grant", base::OAuthTokenError{400, "invalid_grant"});
  auto other =
      base::Error::Typed("oauth2: server_error", base::OAuthTokenError{500, "server_error"});
  auto net = base::Error::Typed("connection refused", base::URLError{"Get", "x"});
  for (const auto& [err, auth] :
       std::vector<std::pair<base::Error, bool>>{{refused, true}, {other, false}, {net, false}}) {
    auto a =
        Adapter::NewForAccountWithEndpoint(std::make_shared<FailingDoer>(err), "x", "http://h");
    base::Status st = a->doRequest(base::Context::Background(), {.path = "/me"});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with("graph: GET /me: ")) << st.error().text();
    EXPECT_EQ(base::Is(st.error(), provider::ErrAuthenticationFailed), auth) << err.text();
    EXPECT_TRUE(base::Is(st.error(), err));
  }
}

TEST(RequestTest, ThrottlingWaitsThreeTimesThenFails) {
  GraphFixture f;
  // One first try plus three repeats makes four requests with three waits between them. Each wait
  // is the 2 seconds of the scripted header, and no wait follows the last answer.
  f.fake.Fail("GET /me", {429, "TooManyRequests", "2"}, 4);
  base::Status st = f.adapter->doRequest(f.ctx, {.path = "/me"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), provider::ErrThrottled));
  EXPECT_EQ(f.fake.RequestsTo("GET /me").size(), 4u);
  EXPECT_EQ(f.sleeps, (std::vector<Duration>{seconds(2), seconds(2), seconds(2)}));

  // Three throttled answers and then a good one succeed.
  GraphFixture g;
  // Without a Retry-After value each wait falls back to the default 5 seconds. Three failures
  // leave the fourth and last try to succeed.
  g.fake.Fail("GET /me", {429, "TooManyRequests"}, 3);
  EXPECT_TRUE(g.adapter->doRequest(g.ctx, {.path = "/me"}));
  EXPECT_EQ(g.sleeps, (std::vector<Duration>{seconds(5), seconds(5), seconds(5)}));
}

TEST(RequestTest, CancelDuringThrottleWaitReturnsTheThrottleError) {
  GraphFixture f;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Cancels from inside the wait and then runs the real `sleepContext` on the cancelled context,
  // so the wait ends with an error at once. The caller must still see the throttling error and not
  // the cancellation, and no second request may go out.
  f.adapter->sleep = [&](const base::Context& c, Duration d) {
    cancel();
    return sleepContext(c, d);
  };
  f.fake.Fail("GET /me", {429, "TooManyRequests", "1"}, 4);
  base::Status st = f.adapter->doRequest(ctx, {.path = "/me"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), provider::ErrThrottled));
  EXPECT_FALSE(base::Is(st.error(), base::ErrCanceled));
  EXPECT_EQ(f.fake.RequestsTo("GET /me").size(), 1u);
}

TEST(RequestTest, SleepContextEndsWithTheContext) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // The thread is declared after `cancel`, so it is joined before the function it calls is
  // destroyed. If the wait ignored cancellation, the test would hang for the full 60 seconds.
  std::jthread t([&] { cancel(); });
  base::Status st = sleepContext(ctx, seconds(60));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled));
  EXPECT_TRUE(sleepContext(base::Context::Background(), milliseconds(1)));
}

// Short back-off steps of 250 ms and then 1 s; the tests choose the number of attempts and the
// limit for each one.
readRetry TestPolicy(int attempts, Duration attempt_timeout) {
  return {"test_read", attempts, attempt_timeout, {}, {milliseconds(250), seconds(1)}};
}

// The fake stalls 700 ms against a 200 ms limit. Attempt one is cut off and repeated with no
// back-off, as `sleeps` stays empty; attempt two is the last, has no limit of its own and outlives
// the stall. The reset callback runs once per attempt, so a caller can clear partial output each
// time.
TEST(RequestTest, ReadRetriesATimedOutAttemptAtOnceAndTheLastRunsUnbounded) {
  GraphFixture f;
  // Both attempts outlast the attempt time limit; only the first has one.
  f.fake.Stall("GET /me", milliseconds(700), 2);
  readStats stats;
  JSON out;
  int resets = 0;
  base::Status st = f.adapter->read(f.ctx, stats, [&] { ++resets; },
                                    TestPolicy(2, milliseconds(200)), {.path = "/me", .out = &out});
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(stats.attempts, 2);
  EXPECT_EQ(resets, 2);
  EXPECT_EQ(stats.retried, std::vector<std::string>{"attempt_timeout"});
  EXPECT_TRUE(f.sleeps.empty());
  EXPECT_EQ(StringField(out, "mail"), "me@example.com");
}

TEST(RequestTest, ReadRetryRules) {
  struct Case {
    std::string name;
    int status;
    std::string retry_after;
    int want_attempts;
    std::vector<Duration> want_sleeps;
  };
  std::vector<Case> cases = {
      {"503 backs off then succeeds", 503, "", 2, {milliseconds(250)}},
      {"429 waits its Retry-After", 429, "3", 2, {seconds(3)}},
      {"400 is not retried", 400, "", 1, {}},
      {"401 is not retried", 401, "", 1, {}},
  };
  for (const Case& c : cases) {
    GraphFixture f;
    // A single failure is scripted, so a status that is retried succeeds on attempt two, and one
    // that is not leaves the call failed after one attempt.
    f.fake.Fail("GET /me", {c.status, "Code", c.retry_after});
    readStats stats;
    base::Status st =
        f.adapter->read(f.ctx, stats, nullptr, searchEnvelopesPolicy(), {.path = "/me"});
    EXPECT_EQ(stats.attempts, c.want_attempts) << c.name;
    EXPECT_EQ(f.sleeps, c.want_sleeps) << c.name;
    EXPECT_EQ(bool(st), c.want_attempts == 2) << c.name;
    if (c.status == 401) {
      EXPECT_TRUE(base::Is(st.error(), provider::ErrAuthenticationFailed));
    }
  }
  // Every attempt failing returns the last error after the policy's
  // attempts, with the back-off list's entries in turn.
  GraphFixture f;
  // Five failures outnumber the policy's three attempts. Only failures followed by another attempt
  // are listed in `retried`, so three attempts leave two entries and two waits.
  f.fake.Fail("GET /me", {500, "Code"}, 5);
  readStats stats;
  base::Status st =
      f.adapter->read(f.ctx, stats, nullptr, searchEnvelopesPolicy(), {.path = "/me"});
  ASSERT_FALSE(st);
  EXPECT_EQ(asGraphError(st.error())->Status, 500);
  EXPECT_EQ(stats.attempts, 3);
  EXPECT_EQ(f.sleeps, (std::vector<Duration>{milliseconds(250), seconds(1)}));
  EXPECT_EQ(stats.retried, (std::vector<std::string>{"status_500", "status_500"}));
}

TEST(RequestTest, NoRetryThatWouldEatTheDeadlineReserve) {
  GraphFixture f;
  f.fake.Fail("GET /me", {503, "Busy"});
  // The 250 ms back-off would leave less than 1.95 of the 2.2 seconds, which cuts into the
  // reserve. The read then gives up after its first attempt, although the policy allows more and
  // the fake would have answered the next one.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), milliseconds(2200));
  readStats stats;
  base::Status st = f.adapter->read(ctx, stats, nullptr, searchEnvelopesPolicy(), {.path = "/me"});
  cancel();
  ASSERT_FALSE(st);
  EXPECT_EQ(stats.attempts, 1);
  EXPECT_TRUE(stats.retried.empty());
  EXPECT_TRUE(f.sleeps.empty());
}

TEST(RequestTest, AttemptContextKeepsRoomForTheReserve) {
  readRetry p = TestPolicy(3, seconds(6));
  // Taken before both contexts are made, so the deadline of `tight` cannot fall below `now` plus 7
  // seconds.
  auto now = base::Context::Clock::now();
  auto [roomy, c1] = base::Context::WithTimeout(base::Context::Background(), seconds(60));
  auto [tight, c2] = base::Context::WithTimeout(base::Context::Background(), seconds(7));
  // Tells whether the attempt got a limit of its own. A 6 second limit ends before `now` plus 7
  // seconds, while an inherited deadline of 7 or 60 seconds does not, and a context without a
  // deadline gives false.
  auto bounded = [&](int n, const base::Context& ctx) {
    auto [actx, cancel] = p.attemptContext(n, ctx);
    bool own = actx.Deadline() && *actx.Deadline() < now + seconds(7);
    cancel();
    return own;
  };
  EXPECT_TRUE(bounded(1, base::Context::Background()));
  EXPECT_TRUE(bounded(2, roomy));
  EXPECT_FALSE(bounded(3, roomy));  // the last attempt
  EXPECT_FALSE(bounded(1, tight));  // 7 s left is not 6 s plus the reserve
  c1();
  c2();
}

TEST(RequestTest, LogRead) {
  readRetry p = searchEnvelopesPolicy();
  auto line = [&](const readStats& stats, const base::Status& st) {
    testing::internal::CaptureStderr();
    logRead(p, stats, st);
    return testing::internal::GetCapturedStderr();
  };
  readStats quiet;
  quiet.attempts = 1;
  // A read that succeeds on its first attempt writes nothing.
  EXPECT_EQ(line(quiet, base::Ok()), "");

  GraphFixture f;
  f.fake.Fail("GET /me", {503, "Busy"});
  readStats stats;
  base::Status st = f.adapter->read(f.ctx, stats, nullptr, p, {.path = "/me"});
  ASSERT_TRUE(st);
  std::string ok = line(stats, st);
  // The expected text stops at "duration_ms=" because the value differs from run to run.
  EXPECT_NE(ok.find("graph read: op=search_envelopes outcome=ok attempts=2 retries=1 "
                    "retried=status_503 duration_ms="),
            std::string::npos)
      << ok;

  readStats failed;
  // A single failed attempt is logged even though nothing was retried; the error's classification
  // closes the line.
  failed.attempts = 1;
  std::string bad = line(failed, base::Status(graphError(503, "Busy", "")));
  EXPECT_NE(bad.find("outcome=failed attempts=1 retries=0 retried=none duration_ms="),
            std::string::npos)
      << bad;
  EXPECT_TRUE(bad.ends_with(" class=http status=503\n")) << bad;
}

}  // namespace
}  // namespace varlo::graph
