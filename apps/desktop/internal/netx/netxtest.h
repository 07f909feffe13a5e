// Fixtures shared by the tests of this package: a status recorder and a
// loopback HTTP target.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <httplib.h>

#include "internal/base/format.h"
#include "internal/httpx/server.h"
#include "internal/netx/manager.h"

namespace varlo::netx::netxtest {

// Records statuses and lets a test wait for one.
struct StatusLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<TunnelStatus> seen;

  StatusFunc Func() {
    return [this](const TunnelStatus& s) {
      std::lock_guard lock(mu);
      seen.push_back(s);
      cv.notify_all();
    };
  }
  // Waits (60 s guard) for a status in `state` after the first `from`
  // entries; answers its index, or -1.
  int WaitFor(std::string_view state, size_t from = 0) {
    std::unique_lock lock(mu);
    int found = -1;
    cv.wait_for(lock, std::chrono::seconds(60), [&] {
      for (size_t i = from; i < seen.size(); i++) {
        if (seen[i].State == state) {
          found = static_cast<int>(i);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<TunnelStatus> Snapshot() {
    std::lock_guard lock(mu);
    return seen;
  }
  std::vector<TunnelStatus> Take() {
    std::lock_guard lock(mu);
    return std::exchange(seen, {});
  }
};

// A loopback HTTP server answering "pong" on /ping, and how many times.
struct Target {
  httpx::LoopbackServer srv;
  std::atomic<int> hits{0};
  Target() {
    srv.server().Get("/ping", [this](const httplib::Request&, httplib::Response& w) {
      hits++;
      w.set_content("pong", "text/plain");
    });
    srv.Start();
  }
  // Named by a host name, which only the far side of a proxy or tunnel
  // resolves.
  std::string URL() const { return base::Sprintf("http://localhost:%d/ping", srv.port()); }
};

inline base::Result<httpx::Response> Get(Manager& m, const std::string& url) {
  return m.Client()->Do(base::Context::Background(), httpx::Request{"GET", url});
}

}  // namespace varlo::netx::netxtest
