/*
 * Drives a running Host over real loopback HTTP and checks the status, headers and body it answers
 * with. A Fixture builds a small registry, starts the Host on it and makes clients that carry the
 * token and origin; tests that need other credentials build their own headers. Calls of Slow.Wait
 * block on the fixture's Latch, so a test can hold a known number of requests inside the Host,
 * probe it meanwhile and then release them. Order matters throughout: wait until the calls are
 * blocked, probe, open the latch, join, and stop the Host last.
 */
#include "cmd/varlo-testhost/testhost.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace varlo::testhost {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// A method that blocks until the test opens the latch.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // Calls now inside Wait. It rises before blocking and falls after release, both under mu.
  int waiting = 0;

  void Wait() {
    std::unique_lock lock(mu);
    ++waiting;
    // Callers and the test share one condition variable, so notify_all is needed: notify_one could
    // wake another blocked caller instead of AwaitWaiting.
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    --waiting;
  }
  // Waits (with a guard against a hang) until `n` calls are blocked.
  bool AwaitWaiting(int n) {
    std::unique_lock lock(mu);
    // The match is exact, so a count above n does not satisfy it. On a timeout the result is the
    // predicate's last value, which lets the caller assert on it.
    return cv.wait_for(lock, 30s, [&] { return waiting == n; });
  }
  // Opening is permanent: nothing closes the latch again, so a later Wait returns at once and
  // repeated calls do no harm.
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

// Callers blocked on a latch: on leaving, even through a failed ASSERT, the
// latch opens and every caller is joined, so a failure is reported and
// never ends the run with a thread still joinable.
struct Callers {
  // Held by reference, so the latch's owner must be declared before this object and thus be
  // destroyed after it.
  Latch& latch;
  std::vector<std::thread> threads;
  ~Callers() { Join(); }
  // Can run twice, as when a test joins early and the destructor follows: a joined thread is no
  // longer joinable and is skipped.
  void Join() {
    latch.Open();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }
};

// The Host keeps a pointer to registry, and the lambdas capture this, so the object must stay
// where it was built; its mutex and atomic members rule out copies and moves. Members are
// destroyed in reverse order, so host goes before the registry and latch it uses.
struct Fixture {
  Latch latch;
  shell::Registry registry{{
      {"Echo.Args", 1, [](const Json& args) -> base::Result<Json> { return args[0]; }},
      {"Fail.Now", 0,
       [](const Json&) -> base::Result<Json> { return base::Error::New("remote_gone"); }},
      {"Slow.Wait", 0,
       [this](const Json&) -> base::Result<Json> {
         latch.Wait();
         return Json("late");
       }},
  }};
  // Atomic because on_quit runs on one of the Host's threads while the test reads the count from
  // its own.
  std::atomic<int> quits{0};
  std::unique_ptr<Host> host;

  explicit Fixture(Limits limits = {}) {
    Host::Options o;
    o.registry = &registry;
    o.assets = [](std::string_view path) -> std::optional<AssetFile> {
      if (path == "/" || path == "/index.html") return AssetFile{"text/html", "<p>page</p>"};
      if (path == "/assets/app.js") return AssetFile{"text/javascript", "1;"};
      return std::nullopt;
    };
    o.on_quit = [this] { ++quits; };
    o.limits = limits;
    host = std::make_unique<Host>(std::move(o));
    EXPECT_TRUE(host->Start());
  }
  ~Fixture() {
    // The latch must open first: Stop waits for every connection thread, and one still blocked in
    // Slow.Wait would keep it waiting forever.
    latch.Open();
    host->Stop();
  }

  httplib::Client Client() {
    httplib::Client c("127.0.0.1", host->port());
    c.set_read_timeout(30s);
    return c;
  }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(host->port()); }
  httplib::Headers Auth() { return {{"X-Varlo-Token", host->token()}, {"Origin", Origin()}}; }

  // Status and body of one call.
  std::pair<int, std::string> Call(std::string method, Json args) {
    // A fresh client for each call gives it a connection of its own, so calls from several threads
    // run side by side instead of queuing on one.
    auto c = Client();
    auto res = c.Post("/api/call", Auth(),
                      Json{{"method", std::move(method)}, {"args", std::move(args)}}.dump(),
                      "application/json");
    // Status 0 means that no HTTP answer arrived; the body then names the transport error, which
    // shows up in a failed comparison.
    if (!res) return {0, httplib::to_string(res.error())};
    return {res->status, res->body};
  }
};

TEST(TestHostTest, RefusesRequestsWithoutTheTokenOrFromElsewhere) {
  Fixture f;
  std::string port = std::to_string(f.host->port());
  std::string call = R"({"method":"Echo.Args","args":[1]})";
  struct Case {
    std::string name;
    std::string method, path;
    httplib::Headers headers;
    int want;
  };
  const std::string token = f.host->token();
  // The wrong token is the right one with a "0" added, so a check that compared just the leading
  // characters would fail this case.
  const Case cases[] = {
      {"no token", "POST", "/api/call", {}, 403},
      {"wrong token", "POST", "/api/call", {{"X-Varlo-Token", token + "0"}}, 403},
      {"token", "POST", "/api/call", {{"X-Varlo-Token", token}}, 200},
      {"token in the query", "POST", "/api/call?token=" + token, {}, 200},
      {"other host",
       "POST",
       "/api/call",
       {{"X-Varlo-Token", token}, {"Host", "evil.test:" + port}},
       403},
      {"host on another port",
       "POST",
       "/api/call",
       {{"X-Varlo-Token", token}, {"Host", "127.0.0.1:1"}},
       403},
      {"localhost",
       "POST",
       "/api/call",
       {{"X-Varlo-Token", token}, {"Host", "localhost:" + port}},
       200},
      {"other origin",
       "POST",
       "/api/call",
       {{"X-Varlo-Token", token}, {"Origin", "http://evil.test"}},
       403},
      {"null origin", "POST", "/api/call", {{"X-Varlo-Token", token}, {"Origin", "null"}}, 403},
      {"own origin", "POST", "/api/call", {{"X-Varlo-Token", token}, {"Origin", f.Origin()}}, 200},
      {"page without token", "GET", "/", {}, 403},
      {"page", "GET", "/?token=" + token, {}, 200},
      {"asset without token", "GET", "/assets/app.js", {}, 403},
      {"asset with the page's cookie",
       "GET",
       "/assets/app.js",
       {{"Cookie", "varlo_token=" + token}},
       200},
      // The cookie stands for the token only for the page's own files.
      {"call with the cookie", "POST", "/api/call", {{"Cookie", "varlo_token=" + token}}, 403},
      {"events without token", "GET", "/api/events", {}, 403},
      {"quit without token", "POST", "/api/quit", {}, 403},
      {"unknown file", "GET", "/nope?token=" + token, {}, 404},
  };
  for (const Case& c : cases) {
    auto client = f.Client();
    auto res = c.method == "GET" ? client.Get(c.path, c.headers)
                                 : client.Post(c.path, c.headers, call, "application/json");
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.want) << c.name << ": " << res->body;
  }
  // The refused quit request must not have reached the callback either.
  EXPECT_EQ(f.quits.load(), 0);

  auto page = f.Client().Get("/?token=" + token);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, "<p>page</p>");
  EXPECT_NE(page->get_header_value("Set-Cookie").find("varlo_token=" + token), std::string::npos);
}

TEST(TestHostTest, ServesThePageFilesUncompressedToBrowsersThatOfferCompression) {
  Fixture f;
  auto client = f.Client();
  // Keeps the client from decoding the body, so the comparison below sees the bytes as they were
  // sent.
  client.set_decompress(false);
  httplib::Headers offer = f.Auth();
  offer.emplace("Accept-Encoding", "gzip, deflate, br");
  auto res = client.Get("/assets/app.js", offer);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // get_header_value gives an empty string for an absent header.
  EXPECT_EQ(res->get_header_value("Content-Encoding"), "");
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/javascript");
  EXPECT_EQ(res->body, "1;");
}

TEST(TestHostTest, AnswersCallsWithTheirJSONOrTheirError) {
  Fixture f;
  EXPECT_EQ(f.Call("Echo.Args", Json::array({Json{{"a", "<b>"}}})),
            (std::pair<int, std::string>{200, R"({"a":"\u003cb\u003e"})"}));
  EXPECT_EQ(f.Call("Fail.Now", Json::array()),
            (std::pair<int, std::string>{500, R"({"error":"remote_gone"})"}));
  EXPECT_EQ(
      f.Call("Echo.Args", Json::array()),
      (std::pair<int, std::string>{500, R"({"error":"Echo.Args: expected 1 argument, got 0"})"}));
  EXPECT_EQ(f.Call("No.Such", Json::array()),
            (std::pair<int, std::string>{500, R"({"error":"unknown method \"No.Such\""})"}));

  auto c = f.Client();
  for (std::string body : {"not json", "[]", R"({"method":1})"}) {
    auto res = c.Post("/api/call", f.Auth(), body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << body;
  }

  // The arguments as the envelope holds them: absent, not a list, and one
  // text of megabytes that arrives over many reads and comes back whole.
  std::string big(3 << 20, 'A');
  // Every seventh byte gets a varying letter: offset 0 gives 'a', 7 gives 'h', 14 gives 'o', 28
  // gives 'c'. The pattern repeats after 182 bytes, so most lost or swapped pieces would show.
  // Letters need no JSON escaping, so the answer must equal the quoted input.
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  const std::pair<std::string, std::pair<int, std::string>> envelopes[] = {
      {R"({"method":"Echo.Args"})",
       {500, R"({"error":"Echo.Args: expected 1 argument, got 0"})"}},
      {R"({"method":"Echo.Args","args":{"a":1}})",
       {500, R"({"error":"Echo.Args: arguments must be a JSON array, got object"})"}},
      {R"({"method":"Echo.Args","args":[")" + big + R"("]})", {200, "\"" + big + "\""}},
  };
  for (const auto& [body, want] : envelopes) {
    auto res = c.Post("/api/call", f.Auth(), body, "application/json");
    ASSERT_TRUE(res);
    // Prints just the start of the body, since the last one is over three megabytes.
    EXPECT_EQ((std::pair<int, std::string>{res->status, res->body}), want) << body.substr(0, 60);
  }

  auto clip = c.Post("/api/clipboard", f.Auth(), R"({"text":"copied"})", "application/json");
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->body, "true");
  EXPECT_EQ(f.host->Clipboard(), std::vector<std::string>{"copied"});

  auto quit = c.Post("/api/quit", f.Auth(), "", "application/json");
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->status, 200);
  EXPECT_EQ(f.quits.load(), 1);
}

TEST(TestHostTest, NamedMethodsFailUntilTheSetIsReplaced) {
  Fixture f;
  auto c = f.Client();
  auto set = c.Post("/api/fail", f.Auth(), R"({"Echo.Args":"disk full","Other.Call":""})",
                    "application/json");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->status, 200);
  EXPECT_EQ(f.Call("Echo.Args", Json::array({1})),
            (std::pair<int, std::string>{500, R"({"error":"disk full"})"}));
  // Other.Call is not in the registry, so a blank error instead of "unknown method" shows that the
  // failure set is consulted first, and that a blank text still counts as a failure.
  EXPECT_EQ(f.Call("Other.Call", Json::array()),
            (std::pair<int, std::string>{500, R"({"error":""})"}));

  for (std::string body : {"[]", R"({"Echo.Args":1})"}) {
    auto bad = c.Post("/api/fail", f.Auth(), body, "application/json");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400) << body;
  }
  EXPECT_EQ(f.Call("Echo.Args", Json::array({1})).first, 500) << "a refused set keeps the old one";

  // An empty object replaces the set with nothing, so the call reaches the registry again.
  ASSERT_TRUE(c.Post("/api/fail", f.Auth(), "{}", "application/json"));
  EXPECT_EQ(f.Call("Echo.Args", Json::array({1})), (std::pair<int, std::string>{200, "1"}));
}

TEST(TestHostTest, AnEventReachesEveryStreamClient) {
  Fixture f;
  std::mutex mu;
  std::condition_variable cv;
  std::string received[2];
  std::vector<std::thread> clients;
  for (int i = 0; i < 2; ++i) {
    clients.emplace_back([&, i] {
      auto c = f.Client();
      // The receiver returns true to keep reading and false to end the request, so Get blocks
      // until the event has arrived. It searches all the text so far because an event may be split
      // over several reads.
      c.Get("/api/events?token=" + f.host->token(), [&](const char* data, size_t n) {
        std::lock_guard lock(mu);
        received[i].append(data, n);
        cv.notify_all();
        return received[i].find("event: sync:updated\ndata: {\"account_id\":\"a1\"}\n\n") ==
               std::string::npos;
      });
    });
  }
  {
    // Both streams are open once each has had its greeting.
    std::unique_lock lock(mu);
    // An event goes to the streams open at that moment, so emitting before both greetings could
    // miss a client.
    ASSERT_TRUE(
        cv.wait_for(lock, 30s, [&] { return !received[0].empty() && !received[1].empty(); }));
  }
  f.host->Emit("sync:updated", Json{{"account_id", "a1"}});
  // After the joins no thread writes to received, so it is read below without the lock.
  for (auto& t : clients) t.join();
  for (const std::string& r : received) {
    EXPECT_NE(r.find("event: sync:updated\ndata: {\"account_id\":\"a1\"}\n\n"), std::string::npos)
        << r;
  }
}

TEST(TestHostTest, StalledCallsDoNotHoldBackAFastOne) {
  Fixture f;
  std::atomic<int> answered{0};
  // Declared after f and answered, so its destructor joins the threads while both still exist.
  Callers slow{f.latch, {}};
  for (int i = 0; i < 20; ++i) {
    slow.threads.emplace_back([&] {
      if (f.Call("Slow.Wait", Json::array()).second == R"("late")") ++answered;
    });
  }
  ASSERT_TRUE(f.latch.AwaitWaiting(20));
  // All twenty are still blocked while the fast call is answered.
  EXPECT_EQ(f.Call("Echo.Args", Json::array({7})), (std::pair<int, std::string>{200, "7"}));
  // Shows that the fast answer did not come after the slow calls had finished.
  EXPECT_EQ(answered.load(), 0);
  slow.Join();
  EXPECT_EQ(answered.load(), 20);
}

TEST(TestHostTest, RefusesCallsAndStreamsOverTheirBounds) {
  // With room for no stream at all, the first event request is already over its bound.
  Fixture f(Limits{.calls = 2, .event_streams = 0});
  Callers slow{f.latch, {}};
  for (int i = 0; i < 2; ++i) slow.threads.emplace_back([&] { f.Call("Slow.Wait", Json::array()); });
  // Both places must be taken before the third call, or it could be let in.
  ASSERT_TRUE(f.latch.AwaitWaiting(2));
  EXPECT_EQ(f.Call("Echo.Args", Json::array({1})),
            (std::pair<int, std::string>{503, R"({"error":"too many calls in progress"})"}));
  auto events = f.Client().Get("/api/events?token=" + f.host->token());
  ASSERT_TRUE(events);
  EXPECT_EQ(events->status, 503);
  // Ends both slow calls, which frees their places for the call below.
  slow.Join();
  EXPECT_EQ(f.Call("Echo.Args", Json::array({1})), (std::pair<int, std::string>{200, "1"}));
}

TEST(TestHostTest, RefusesABodyOverTheCapAndGoesOn) {
  // The 8192 letters alone are twice the cap, whatever the envelope around them adds.
  Fixture f(Limits{.body_bytes = 4096});
  auto res = f.Client().Post("/api/call", f.Auth(),
                             R"({"method":"Echo.Args","args":[")" + std::string(8192, 'A') + R"("]})",
                             "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(f.Call("Echo.Args", Json::array({1})), (std::pair<int, std::string>{200, "1"}));
}

TEST(TestHostTest, RefusesConnectionsOverTheThreadBoundWithoutStartingOne) {
  Fixture f(Limits{.connections = 1});
  std::thread slow([&] { f.Call("Slow.Wait", Json::array()); });
  // The one permitted connection thread is now held by the slow call, so the next client's
  // connection is over the bound.
  ASSERT_TRUE(f.latch.AwaitWaiting(1));
  auto [status, body] = f.Call("Echo.Args", Json::array({1}));
  EXPECT_EQ(status, 503) << body;
  // Opened before the join, which would otherwise wait on a call that is still blocked.
  f.latch.Open();
  slow.join();
}

}  // namespace
}  // namespace varlo::testhost
