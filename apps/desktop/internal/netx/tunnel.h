// The SSH tunnel's supervisor: it keeps one SSH connection to the user's
// server up (connect, watch with keep-alives, reconnect with growing
// delays), reports each state change, and carries the shared HTTP client's
// connections as forwarded "direct-tcpip" channels through its bridge.
//
// One thread (`run`) owns the SSH connection: it connects, then moves the
// bytes of every forwarded connection and sends the keep-alives, since the
// SSH library's session belongs to one thread. Dials from other threads
// wait for the tunnel (at most dialWait), then ask that thread for a
// channel. Traffic never falls back to a direct connection.
//
// Thread-safety: every public method may be called from any thread. The
// status function is called from the supervisor's thread and never after
// Close has returned.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/netx/config.h"
#include "internal/netx/ssh.h"

namespace varlo::netx {

inline constexpr std::string_view kTunnelOff = "off";
inline constexpr std::string_view kTunnelConnecting = "connecting";
inline constexpr std::string_view kTunnelUp = "up";
inline constexpr std::string_view kTunnelDown = "down";

struct TunnelStatus {
  std::string State;   // "state"
  std::string Detail;  // "detail"
  bool operator==(const TunnelStatus&) const = default;
};
using StatusFunc = std::function<void(const TunnelStatus&)>;

class Bridge;

class sshSupervisor {
 public:
  // newSSHSupervisorWithOptions: starts the bridge and the supervisor's
  // thread and returns at once; fails only when the bridge cannot listen.
  static base::Result<std::unique_ptr<sshSupervisor>> New(StatusFunc status, SSHOptions options,
                                                          Config cfg);
  // Closes and joins every thread (each ends promptly once closed).
  ~sshSupervisor();
  sshSupervisor(const sshSupervisor&) = delete;
  sshSupervisor& operator=(const sshSupervisor&) = delete;

  const Config& config() const { return cfg_; }

  // Waits until the tunnel is up: errTunnelDown when dialWait passes first
  // or the supervisor is closed, the context's error when it ends first.
  base::Status WaitUp(const base::Context& ctx);

  // The proxy URL that sends a libcurl transfer through the tunnel.
  std::string ProxyURL() const;

  // Stops the supervisor and ends the SSH connection and every connection
  // it carries; reports nothing more. Returns without waiting for the
  // thread. A second call does nothing.
  void Close();

 private:
  struct State;
  static base::Status Dial(State& s, const base::Context& ctx, const std::string& host, int port,
                           int fd, std::string reply);
  sshSupervisor() = default;
  Config cfg_;
  std::shared_ptr<State> state_;
  std::unique_ptr<Bridge> bridge_;
};

}  // namespace varlo::netx
