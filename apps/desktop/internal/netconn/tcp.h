// TCP (and other stream-socket) connections with interruptible waits, and the
// dialer.
//
// Thread-safety: as Conn; WaitReady is for the layer above (TLS) and follows
// the same rule (one waiter per side at a time).
#pragma once

#include <poll.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/netconn/conn.h"

namespace varlo::netconn {

class TCPConn final : public Conn {
 public:
  enum class Side { kRead = 0, kWrite = 1 };

  // Adopts a connected stream socket (made non-blocking here); `net` names
  // the kind in error texts ("tcp", "unix"). Takes ownership of `fd` even on
  // failure.
  static base::Result<std::unique_ptr<TCPConn>> FromFD(int fd, std::string net = "tcp");

  ~TCPConn() override;
  TCPConn(const TCPConn&) = delete;
  TCPConn& operator=(const TCPConn&) = delete;

  base::Result<size_t> Read(std::span<char> buf) override;
  base::Status Write(std::string_view data) override;
  void SetReadDeadline(Deadline when) override;
  void SetWriteDeadline(Deadline when) override;
  base::Status Close() override;
  void Watch(const base::Context& ctx) override;
  // Stops the effect of an earlier Watch (a context that has not ended yet).
  void Unwatch();
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

  // Blocks until the socket reports one of `events` (POLLIN, POLLOUT), or
  // fails when the connection was closed or cancelled or `side`'s deadline
  // passed. `op` names the operation in the error ("read", "write"). With
  // no events it waits only for Wake, Close, cancellation or the deadline.
  base::Status WaitReady(Side side, short events, std::string_view op);

  // Wakes the waiter of `side`, which then looks at its conditions again.
  void Wake(Side side);

  // Fails as WaitReady would without waiting: closed, cancelled or past the
  // deadline of `side`.
  base::Status CheckLive(Side side, std::string_view op) const;

  // The error for a failed system call on this connection; a connection that
  // was closed or cancelled meanwhile reports that instead.
  base::Error ErrnoError(std::string_view op, int errnum) const;

  // True once Close was called or a watched context ended.
  bool Interrupted() const;

  int fd() const { return fd_; }

 private:
  struct State;
  TCPConn(int fd, std::string net, std::shared_ptr<State> state);
  base::Error OpError(std::string_view op, const base::Error& cause, bool timeout) const;

  int fd_;
  std::string net_;
  std::string local_;
  std::string remote_;
  std::shared_ptr<State> state_;
};

// Splits "host:port" or "[v6addr]:port". A missing port is an error
// ("address example.org: missing port in address").
base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

// "host:port", the host in square brackets when it contains ":" (an IPv6
// literal).
std::string JoinHostPort(std::string_view host, int port);

// Connects to `address` ("host:port"), trying each resolved address in turn,
// within `timeout` (0: none) and until `ctx` ends. The connection is not
// watched by `ctx` afterwards; callers that want that call Watch.
base::Result<std::unique_ptr<TCPConn>> DialTCP(const base::Context& ctx, std::string_view address,
                                               std::chrono::steady_clock::duration timeout);

}  // namespace varlo::netconn
