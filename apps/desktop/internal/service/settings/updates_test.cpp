/*
 * Runs the update service against a loopback server and a fake opener, so neither the network
 * outside nor a browser is needed. The first test counts the requests that reach the server; the
 * second reads the log lines from captured stderr.
 */
#include "internal/service/settings/updates.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <map>

#include <httplib.h>

#include "internal/base/syserr.h"
#include "internal/httpx/server.h"

namespace varlo::service {
namespace {

TEST(UpdatesTest, EnvironmentPicksTheEndpointAndDemoModeNeverChecks) {
  httpx::LoopbackServer srv;
  // Atomic because the handler runs on a server thread while the test reads the count.
  std::atomic<int> hits{0};
  srv.server().Get("/api/releases/latest", [&](const httplib::Request&, httplib::Response& w) {
    hits++;
    w.set_content(R"({"version":"2.1"})", "application/json");
  });
  srv.Start();
  std::map<std::string, std::string> env = {{"VARLO_API", srv.URL()}};
  // Reads the map by reference, so a later entry is seen by the next newUpdatesFrom. A missing
  // name yields an empty string.
  auto getenv = [&](const char* name) { return env[name]; };

  auto u = newUpdatesFrom("2.0.4", getenv);
  updates::Status s = u->GetUpdateStatus(false);
  EXPECT_EQ(s.State, "available");
  EXPECT_EQ(s.LatestVersion, "2.1");
  EXPECT_EQ(hits, 1);

  env["VARLO_DEMO"] = "1";
  auto demo = newUpdatesFrom("2.0.4", getenv);
  EXPECT_EQ(demo->GetUpdateStatus(true), updates::Status{"development"});
  auto unversioned = newUpdatesFrom("", getenv);
  EXPECT_EQ(unversioned->GetUpdateStatus(true), updates::Status{"development"});
  // Still 1: neither forced check sent a request.
  EXPECT_EQ(hits, 1);
}

TEST(UpdatesTest, OpenDownloadPageReportsTheOpenersOutcome) {
  std::string opened;
  base::Status result = base::Ok();
  Updates u([](bool) { return updates::Status{}; },
            [&](const std::string& url) {
              opened = url;
              return result;
            });
  testing::internal::CaptureStderr();
  EXPECT_TRUE(u.OpenDownloadPage());
  EXPECT_EQ(opened, "https://varlo.app/download/latest");
  // The opener returns this variable by reference, so the assignment makes the second call fail.
  result = base::MakePathError("fork/exec", "/usr/bin/xdg-open", ENOENT);
  auto st = u.OpenDownloadPage();
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), result.error().text());
  EXPECT_NE(log.find("operation=update_download_open outcome=succeeded retry=false"),
            std::string::npos);
  EXPECT_NE(log.find("operation=update_download_open outcome=failed retry=true class=filesystem"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace varlo::service
