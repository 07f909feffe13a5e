// The SOCKS5 server through which the shared HTTP client reaches the SSH
// tunnel: it listens on a Unix socket in a private folder (mode 0700), so
// only this user's processes can connect, reads each connection's SOCKS5
// request (no authentication, CONNECT only; host names arrive unresolved)
// and hands the connection to the dial function, which joins it to a
// forwarded channel.
//
// Every wait of the bridge ends: a request must arrive within the handshake
// time-out, the dial is bounded by its own waits and by the bridge's
// closing, and Close joins the accepting thread and every handshake thread.
//
// Thread-safety: Close may be called from any thread, more than once; the
// dial function runs on the bridge's handshake threads, several at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace varlo::netx {

class Bridge {
 public:
  // Connects `fd` to host:port. On success it takes the descriptor and must
  // write `reply` to it before any other byte; on failure the descriptor
  // stays with the caller.
  using DialFunc = std::function<base::Status(const base::Context& ctx, const std::string& host,
                                              int port, int fd, std::string reply)>;

  // Creates the private folder and socket and starts accepting.
  static base::Result<std::unique_ptr<Bridge>> Start(
      DialFunc dial, std::chrono::milliseconds handshake_timeout = std::chrono::seconds(10));
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  const std::string& socket_path() const { return socket_path_; }
  // The proxy URL naming this bridge for libcurl.
  std::string ProxyURL() const { return "socks5h://localhost" + socket_path_; }

  // Stops accepting, ends every handshake in progress, joins the threads
  // and removes the socket and its folder.
  void Close();

 private:
  struct State;
  Bridge() = default;
  std::string dir_;
  std::string socket_path_;
  std::shared_ptr<State> state_;
};

}  // namespace varlo::netx
