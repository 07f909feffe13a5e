// The network manager: the program's one shared HTTP client and the path
// its connections take (direct, a SOCKS5 proxy, or the SSH tunnel).
//
// Every request of the shared client asks the manager for the path in
// force when it starts, so Apply takes effect for new connections at once;
// pooled idle connections are dropped on a switch, and transfers in flight
// finish on the path they started on. In ssh mode a request waits for the
// tunnel (at most its dial wait) and never falls back to a direct
// connection.
//
// Thread-safety: every method may be called from any thread. The status
// function is called outside the manager's locks, from the caller of Apply
// or from the tunnel's thread; it must not call Apply or Close.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/httpx/client.h"
#include "internal/netx/config.h"
#include "internal/netx/ssh.h"
#include "internal/netx/tunnel.h"

namespace varlo::netx {

class Manager {
 public:
  // NewManager: applies `cfg`, or the direct path when it does not
  // validate; reports no status. `http` adjusts the shared client's options
  // (tests add a CA file).
  explicit Manager(const Config& cfg, SSHOptions ssh = defaultSSHOptions(),
                   httpx::Options http = DefaultHTTPOptions());
  // Closes.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The shared client's settings: no overall time-out (contexts and the
  // connect time-out bound requests), 15 s connect time-out, idle
  // connections closed after 90 s, TCP keep-alive every 30 s.
  static httpx::Options DefaultHTTPOptions();

  // The shared HTTP client; the same object for the manager's life. A copy
  // kept past the manager's end fails its requests ("ssh tunnel is down" or
  // direct, as the manager was left) instead of touching freed state.
  std::shared_ptr<httpx::Doer> Client() const { return client_; }
  // A copy of the configuration in force.
  Config Current() const;
  void SetStatusFunc(StatusFunc fn);
  // Validates and switches the path; a rejected configuration changes
  // nothing. Reports ("off", "") unless the new mode is ssh, whose
  // supervisor reports its own states.
  base::Status Apply(const Config& cfg);
  // Stops the tunnel and drops idle connections (at shutdown).
  void Close();

 private:
  struct Core;
  class SharedClient;
  std::shared_ptr<Core> core_;
  std::shared_ptr<httpx::Doer> client_;
};

}  // namespace varlo::netx
