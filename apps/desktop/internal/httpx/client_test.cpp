/*
 * Exercises Client end to end against a LoopbackServer running in the same process, so real
 * sockets and real libcurl transfers are involved. A test adds its routes, starts the server,
 * sends requests from its own thread, then checks both the result of Do and what the handlers
 * noted in captured locals. Tests that need a request to hang park the handler in a Gate, which
 * has to be released before the server goes out of scope, because stopping the server waits for
 * running handlers. Errors are checked by walking their chain with base::Is and base::As, not by
 * their text.
 */
#include "internal/httpx/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "internal/base/syserr.h"
#include "internal/httpx/server.h"

namespace varlo::httpx {
namespace {

using namespace std::chrono_literals;

using TestServer = LoopbackServer;

// Holds a handler until released, so a test can act while a request is in
// flight without sleeping.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  // Both flags are guarded by mu and never go back to false, so a gate works once: after Release,
  // later handlers pass straight through.
  bool entered = false;
  bool released = false;
  void Enter() {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    // The 30 s limit turns a missed Release into a slow end instead of a hang. It is also shorter
    // than the client's default 60 s time-out, so a cancel or header time-out that did not work
    // would let the handler answer and the test would see a success.
    cv.wait_for(lock, 30s, [&] { return released; });
  }
  void WaitEntered() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 30s, [&] { return entered; });
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

TEST(ClientTest, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  TestServer srv;
  std::string seen;
  auto echo = [&](const httplib::Request& r, httplib::Response& w) {
    // One string is enough because the requests run one after another. For the POST case it
    // becomes "POST /p v1 a=1"; for GET it ends in a space, as the body is empty.
    seen = r.method + " " + r.path + " " + r.get_header_value("X-Test") + " " + r.body;
    w.status = 201;
    w.set_header("X-Answer", "yes");
    w.set_content("hello " + r.method, "text/plain");
  };
  srv.server().Post("/p", echo);
  srv.server().Put("/p", echo);
  srv.server().Delete("/p", echo);
  srv.server().Get("/p", echo);
  srv.Start();

  Client client;
  struct Case {
    std::string method;
    std::string body;
  };
  for (const Case& c :
       {Case{"GET", ""}, Case{"POST", "a=1"}, Case{"PUT", "{}"}, Case{"DELETE", ""}}) {
    Request req{c.method, srv.URL("/p"), {{"X-Test", "v1"}}, c.body};
    auto resp = client.Do(base::Context::Background(), req);
    ASSERT_TRUE(resp) << c.method << ": " << resp.error().text();
    EXPECT_EQ(resp->status, 201);
    EXPECT_EQ(resp->body, "hello " + c.method);
    // Asked in lower case although the handler sent "X-Answer", which covers the case-insensitive
    // lookup.
    EXPECT_EQ(resp->HeaderValue("x-answer"), "yes");
    EXPECT_EQ(seen, c.method + " /p v1 " + c.body);
  }
}

TEST(ClientTest, ErrorStatusIsAResponse) {
  TestServer srv;
  srv.server().Get("/missing", [](const httplib::Request&, httplib::Response& w) {
    w.status = 404;
    w.set_content("{}", "application/json");
  });
  srv.Start();
  Client client;
  // The braces fill method, url, headers and body in order; check_headers and read_body_bytes keep
  // their defaults.
  auto resp = client.Do(base::Context::Background(), {"GET", srv.URL("/missing"), {}, ""});
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 404);
}

TEST(ClientTest, CancelEndsAWaitingRequestAtOnce) {
  TestServer srv;
  Gate gate;
  srv.server().Get("/slow", [&](const httplib::Request&, httplib::Response& w) {
    gate.Enter();
    w.set_content("late", "text/plain");
  });
  srv.Start();
  Client client;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Waiting for the handler to be entered ensures the cancel hits a request already waiting for
  // its answer, not one still connecting.
  std::thread canceller([&, cancel = cancel] {
    gate.WaitEntered();
    cancel();
  });
  auto resp = client.Do(ctx, {"GET", srv.URL("/slow"), {}, ""});
  canceller.join();
  // Released only after Do has returned, so the answer cannot be what ended it, and before the
  // assertions, since an early return would leave the server's destructor waiting for the parked
  // handler.
  gate.Release();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::Is(resp.error(), base::ErrCanceled)) << resp.error().text();
}

TEST(ClientTest, FailuresCarryTheirLogClass) {
  TestServer srv;
  Gate gate;
  srv.server().Get("/slow", [&](const httplib::Request&, httplib::Response& w) { gate.Enter(); });
  srv.server().Get("/big", [](const httplib::Request&, httplib::Response& w) {
    w.set_content(std::string(5000, 'x'), "text/plain");
  });
  srv.Start();

  {  // the client's own time-out
    Options opts;
    // The context has no deadline here, so only this limit can end the request.
    opts.timeout = 200ms;
    Client client(opts);
    auto resp = client.Do(base::Context::Background(), {"GET", srv.URL("/slow"), {}, ""});
    ASSERT_FALSE(resp);
    const auto* net = base::As<base::NetError>(resp.error());
    ASSERT_NE(net, nullptr) << resp.error().text();
    EXPECT_TRUE(net->timeout);
    // A time-out must not also match URLError, or the log could not tell the two classes apart.
    EXPECT_EQ(base::As<base::URLError>(resp.error()), nullptr);
  }
  {  // the context's deadline
    // Default options allow 60 s, so the context's 200 ms runs out first and its own error is the
    // one expected.
    Client client;
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 200ms);
    auto resp = client.Do(ctx, {"GET", srv.URL("/slow"), {}, ""});
    ASSERT_FALSE(resp);
    EXPECT_TRUE(base::Is(resp.error(), base::ErrDeadlineExceeded)) << resp.error().text();
  }
  gate.Release();
  {  // nothing listens
    // Binding and then stopping yields a real port number on which nothing listens any more.
    TestServer closed;
    std::string url = closed.URL("/");
    closed.Stop();
    Client client;
    auto resp = client.Do(base::Context::Background(), {"GET", url, {}, ""});
    ASSERT_FALSE(resp);
    const auto* u = base::As<base::URLError>(resp.error());
    ASSERT_NE(u, nullptr) << resp.error().text();
    EXPECT_EQ(u->url, url);
  }
  {  // a body over the cap
    Options opts;
    // The route sends 5000 bytes, 904 more than this cap.
    opts.max_body_bytes = 4096;
    Client client(opts);
    auto resp = client.Do(base::Context::Background(), {"GET", srv.URL("/big"), {}, ""});
    ASSERT_FALSE(resp);
    EXPECT_TRUE(base::Is(resp.error(), ErrResponseTooLarge)) << resp.error().text();
  }
  {  // only the first bytes of a body read on purpose; the cap never met
    Options opts;
    opts.max_body_bytes = 4096;
    Client client(opts);
    Request req{"GET", srv.URL("/big"), {}, ""};
    // Same body and cap as above, but reading ends at 100 bytes, before 4096 is reached, so Do
    // succeeds with a cut body.
    req.read_body_bytes = 100;
    auto resp = client.Do(base::Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body.size(), 100u);
  }
  {  // a header line cannot smuggle another header in
    Client client;
    auto resp = client.Do(base::Context::Background(),
                          {"GET", srv.URL("/big"), {{"X-A", "1\r\nX-B: 2"}}, ""});
    EXPECT_FALSE(resp);
  }
}

TEST(ClientTest, DirectModeIgnoresProxyEnvironment) {
  TestServer srv;
  srv.server().Get("/", [](const httplib::Request&, httplib::Response& w) {
    w.set_content("direct", "text/plain");
  });
  srv.Start();
  // A proxy that does not exist: any use of it would fail the request.
  for (const char* var : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    // libcurl reads http_proxy in lower case only, hence that spelling.
    setenv(var, "http://127.0.0.1:1", 1);
  }
  Client client;
  auto resp = client.Do(base::Context::Background(), {"GET", srv.URL("/"), {}, ""});
  // Cleared before the assertion, which returns on failure and would otherwise leave the variables
  // set for later tests in the process.
  for (const char* var : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) unsetenv(var);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->body, "direct");
}

TEST(ClientTest, ConcurrentRequestsShareTheClient) {
  TestServer srv;
  srv.server().Get(R"(/n/(\d+))", [](const httplib::Request& r, httplib::Response& w) {
    // The answer is the number in the path, so a response delivered to the wrong thread would show
    // up as a wrong number.
    w.set_content(r.matches[1].str(), "text/plain");
  });
  srv.Start();
  Client client;
  std::vector<std::thread> threads;
  // Sized up front: each thread writes only its own element, so no lock is needed, and the joins
  // come before the reads.
  std::vector<std::string> got(16);
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 5; ++k) {
        auto resp = client.Do(base::Context::Background(),
                              {"GET", srv.URL("/n/" + std::to_string(i)), {}, ""});
        got[i] = resp ? resp->body : "error";
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 16; ++i) EXPECT_EQ(got[i], std::to_string(i));
}

TEST(ClientTest, AddressCheckRunsOnTheAddressDialled) {
  TestServer srv;
  std::atomic<int> served = 0;
  srv.server().Get("/", [&](const httplib::Request&, httplib::Response& w) {
    ++served;
    w.set_content("ok", "text/plain");
  });
  srv.Start();
  const base::Error refused = base::Error::New("address refused");
  std::vector<std::string> asked;
  std::mutex mu;
  bool allow = false;
  Options opts;
  opts.check_address = [&](const std::string& ip) -> base::Status {
    std::lock_guard l(mu);
    asked.push_back(ip);
    if (allow) return {};
    return refused;
  };
  Client client(opts);
  // A name is checked by what it resolves to, not by its text.
  std::string by_name = "http://localhost:" + std::to_string(srv.port()) + "/";
  auto resp = client.Do(base::Context::Background(), {"GET", by_name, {}, ""});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::Is(resp.error(), refused)) << resp.error().text();
  // The refusal is wrapped: the chain holds both the callback's own error and a URLError.
  EXPECT_NE(base::As<base::URLError>(resp.error()), nullptr);
  EXPECT_EQ(served, 0);
  {
    std::lock_guard l(mu);
    // A search rather than a comparison, since localhost may resolve to ::1 as well.
    EXPECT_NE(std::find(asked.begin(), asked.end(), "127.0.0.1"), asked.end());
    allow = true;
  }
  resp = client.Do(base::Context::Background(), {"GET", srv.URL("/"), {}, ""});
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->body, "ok");
}

TEST(ClientTest, RedirectsHeadersAndUserAgentUnderTheCallersRules) {
  TestServer srv;
  std::string agent = "<unset>";
  srv.server().Get("/moved", [](const httplib::Request&, httplib::Response& w) {
    // Nothing is routed at /there, so a followed redirect would come back as 404 instead of 302.
    w.set_redirect("/there", 302);
  });
  srv.server().Get("/page", [&](const httplib::Request& r, httplib::Response& w) {
    agent = r.has_header("User-Agent") ? r.get_header_value("User-Agent") : "<none>";
    w.set_header("X-Kind", "page");
    // Far below the default body cap, so only check_headers can make this request fail.
    w.set_content(std::string(100'000, 'x'), "text/html");
  });
  srv.Start();
  Options opts;
  opts.follow_redirects = false;
  opts.user_agent = "";
  Client client(opts);
  auto moved = client.Do(base::Context::Background(), {"GET", srv.URL("/moved"), {}, ""});
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(moved->HeaderValue("Location"), "/there");

  const base::Error not_wanted = base::Error::New("not wanted");
  Request req{"GET", srv.URL("/page"), {}, ""};
  int seen_status = 0;
  std::string seen_kind;
  req.check_headers = [&](const Response& r) -> base::Status {
    seen_status = r.status;
    seen_kind = r.HeaderValue("x-kind");
    EXPECT_TRUE(r.body.empty());
    return not_wanted;
  };
  auto page = client.Do(base::Context::Background(), req);
  ASSERT_FALSE(page);
  EXPECT_TRUE(base::Is(page.error(), not_wanted)) << page.error().text();
  EXPECT_EQ(seen_status, 200);
  EXPECT_EQ(seen_kind, "page");
  EXPECT_EQ(agent, "<none>");
}

TEST(ClientTest, HeaderTimeoutEndsAWaitForHeaders) {
  TestServer srv;
  Gate gate;
  srv.server().Get("/slow", [&](const httplib::Request&, httplib::Response&) { gate.Enter(); });
  srv.Start();
  Options opts;
  // The overall time-out stays at 60 s, so this shorter limit is what has to end the wait.
  opts.header_timeout = 200ms;
  Client client(opts);
  auto resp = client.Do(base::Context::Background(), {"GET", srv.URL("/slow"), {}, ""});
  gate.Release();
  ASSERT_FALSE(resp);
  const auto* net = base::As<base::NetError>(resp.error());
  ASSERT_NE(net, nullptr) << resp.error().text();
  EXPECT_TRUE(net->timeout);
}

}  // namespace
}  // namespace varlo::httpx
