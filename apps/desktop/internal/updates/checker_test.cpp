/*
 * Tests the version comparison directly and the checker against a real HTTPS server on loopback.
 * Endpoint counts requests, serves whatever answer was last set and can hold a request open, which
 * makes the "checking" state observable. The fixture hands each checker it builds the test CA and
 * a clock read from now_, so a test moves time by changing that field. Most expectations pair the
 * returned Status with the hit count, which tells a cached answer from a fetched one.
 */
#include "internal/updates/checker.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "dovecot/dovecot.h"

namespace varlo::updates {
namespace {

using namespace std::chrono_literals;

TEST(VersionTest, ParseAndCompare) {
  struct Case {
    const char* latest;
    const char* current;
    bool newer;
  };
  // "1.10" beats "1.9.3" because parts compare as numbers, 10 against 9. "1.2" equals "1.2.0", so
  // it isn't newer. The last text is 2^64, refused for its 20 digits before it could wrap round to
  // 0.
  const Case cases[] = {
      {"1.10", "1.9.3", true},   {"1.2", "1.2.0", false},
      {"2", "1.99.99", true},    {"1.2.4", "1.2.3", true},
      {"1.2.3", "1.2.4", false}, {" 1.3 ", "1.2", true},
      {"1.2.3.4", "1.0", false}, {"v1.3", "1.2", false},
      {"1..3", "1.2", false},    {"-1", "0", false},
      {"", "1", false},          {"1.3", "x", false},
      {"1.3.", "1.2", false},    {"18446744073709551616", "1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsNewer(c.latest, c.current), c.newer) << c.latest << " vs " << c.current;
  }
}

// The release endpoint over HTTPS on loopback, signed by a test CA.
class Endpoint {
 public:
  explicit Endpoint(const dovecottest::TestCA& ca)
      : srv_(ca.cert_file.c_str(), ca.key_file.c_str()) {
    srv_.Get("/api/releases/latest", [this](const httplib::Request&, httplib::Response& w) {
      hits++;
      std::unique_lock lock(mu_);
      entered_ = true;
      cv_.notify_all();
      // The wait gives up the lock, so Hold, Answer and Release can run meanwhile. The answer is
      // read after it, so one set during a hold is the one served. The limit keeps a forgotten
      // Release from blocking for good.
      cv_.wait_for(lock, 60s, [&] { return !held_; });
      w.status = status_;
      w.set_content(body_, "application/json");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    // listen_after_bind runs on the other thread; wait up to about three seconds for it to accept
    // requests.
    for (int i = 0; i < 3000 && !srv_.is_running(); i++) std::this_thread::sleep_for(1ms);
  }
  ~Endpoint() {
    // A handler still held would keep the server thread busy, and the join below would wait for
    // it.
    Release();
    srv_.stop();
    thread_.join();
  }
  std::string URL() const { return "https://localhost:" + std::to_string(port_); }
  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
    // Earlier requests left this true; without the reset WaitEntered would return before the held
    // request arrives.
    entered_ = false;
  }
  void WaitEntered() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 60s, [&] { return entered_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  std::atomic<int> hits{0};

 private:
  httplib::SSLServer srv_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false, entered_ = false;
  int status_ = 200;
  std::string body_;
};

class CheckerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = dovecottest::MakeTestCA();
    ASSERT_TRUE(ca) << ca.error().text();
    ca_ = std::move(*ca);
    endpoint_ = std::make_unique<Endpoint>(*ca_);
  }
  std::unique_ptr<Checker> NewChecker(std::string current) {
    httpx::Options o = Checker::DefaultHTTPOptions();
    o.ca_file = ca_->ca_file;
    return std::make_unique<Checker>(endpoint_->URL(), std::move(current), o,
                                     [this] { return now_; });
  }
  std::unique_ptr<dovecottest::TestCA> ca_;
  std::unique_ptr<Endpoint> endpoint_;
  // Starts away from the zero time, which Check takes to mean that no check has succeeded yet.
  base::Time now_ = base::Time(std::chrono::hours(24 * 20000));
};

TEST_F(CheckerTest, CachesOnlyASuccessForAnHour) {
  auto checker = NewChecker("1.9.3");
  // A failure (an empty answer) is not cached: the next call asks again.
  EXPECT_EQ(checker->Check(false).State, "failed");
  endpoint_->Answer(200, R"({"version":" 1.10 ","notes":"x"})");
  Status s = checker->Check(false);
  EXPECT_EQ(s, (Status{"available", true, "1.9.3", " 1.10 ", base::FormatRFC3339(now_)}));
  EXPECT_EQ(endpoint_->hits, 2);

  now_ += 59min;
  EXPECT_EQ(checker->Check(false), s);
  EXPECT_EQ(endpoint_->hits, 2);
  endpoint_->Answer(200, R"({"version":"1.9.3"})");
  EXPECT_EQ(checker->Check(true).State, "current");
  EXPECT_EQ(endpoint_->hits, 3);
  // Counted from the forced check, which restarted the hour: 61 minutes later the cache has run
  // out.
  now_ += 61min;
  endpoint_->Answer(200, R"({"version":"2.0.0"})");
  EXPECT_EQ(checker->Check(false).LatestVersion, "2.0.0");
  EXPECT_EQ(endpoint_->hits, 4);
}

TEST_F(CheckerTest, FailuresKeepTheLastGoodValues) {
  auto checker = NewChecker("1.0");
  endpoint_->Answer(200, R"({"version":"1.1"})");
  Status good = checker->Check(false);
  ASSERT_EQ(good.State, "available");

  struct Case {
    int status;
    std::string body;
    std::string log;
  };
  // The 503 carries a valid body, so it shows that the status is judged first. The others arrive
  // with 200 and fail on their content: two objects, trailing text, four parts, a number instead
  // of a text, and an array.
  const Case cases[] = {
      {503, R"({"version":"9"})", "class=http status=503"},
      {200, R"({"version":"9"} {"version":"9"})", "class=response status=200"},
      {200, R"({"version":"9"} trailing)", "class=response status=200"},
      {200, R"({"version":"1.2.3.4"})", "class=response status=200"},
      {200, R"({"version":9})", "class=response status=200"},
      {200, R"(["9"])", "class=response status=200"},
  };
  for (const Case& c : cases) {
    endpoint_->Answer(c.status, c.body);
    int before = endpoint_->hits;
    testing::internal::CaptureStderr();
    // Forced, because the good result is still within its hour and would be returned without a
    // request.
    Status s = checker->Check(true);
    std::string log = testing::internal::GetCapturedStderr();
    Status want = good;
    // Only the state may differ: Available stays true and the latest version stays "1.1", never
    // "9".
    want.State = "failed";
    EXPECT_EQ(s, want) << c.body;
    EXPECT_NE(log.find("operation=update_check outcome=failed retry=true " + c.log),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("{"), std::string::npos) << "the answer reached the log: " << log;
    EXPECT_EQ(endpoint_->hits, before + 1);
  }
}

TEST_F(CheckerTest, UnreachableEndpointIsANetworkFailure) {
  // Relies on nothing listening on port 1 of loopback, so the connection itself fails and no HTTP
  // status exists.
  Checker checker("https://127.0.0.1:1", "1.0", Checker::DefaultHTTPOptions());
  testing::internal::CaptureStderr();
  EXPECT_EQ(checker.Check(false), (Status{"failed", false, "1.0", "", ""}));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("outcome=failed retry=true class=network"),
            std::string::npos);
}

TEST_F(CheckerTest, DevelopmentBuildsNeverFetch) {
  auto checker = NewChecker("");
  EXPECT_EQ(checker->Check(true), Status{"development"});
  EXPECT_EQ(checker->Check(false), Status{"development"});
  EXPECT_EQ(endpoint_->hits, 0);
}

TEST_F(CheckerTest, ACallDuringAFetchAnswersChecking) {
  auto checker = NewChecker("1.0");
  endpoint_->Answer(200, R"({"version":"1.0"})");
  ASSERT_EQ(checker->Check(false).State, "current");
  endpoint_->Hold();
  Status slow;
  // Forced, since the check above filled the cache and an unforced call would never reach the
  // endpoint.
  std::thread t([&] { slow = checker->Check(true); });
  // Makes sure the thread's call owns the fetch; otherwise the call below might start it and be
  // held itself.
  endpoint_->WaitEntered();
  Status during = checker->Check(true);
  EXPECT_EQ(during.State, "checking");
  EXPECT_EQ(during.LatestVersion, "1.0");
  endpoint_->Release();
  t.join();
  EXPECT_EQ(slow.State, "current");
  // One request from the first check and one from the thread; the call in between sent none.
  EXPECT_EQ(endpoint_->hits, 2);
}

}  // namespace
}  // namespace varlo::updates
