// Byte-stream connections whose every wait can be interrupted.
//
// A Conn is a full-duplex byte stream (TCP, or TLS over TCP) with Go-style
// absolute deadlines for reading and writing. Waits never block in a system
// call: they poll the socket together with a wake descriptor, so Close(), a
// changed deadline or the end of a watched Context interrupts a Read or Write
// that is in progress on another thread at once.
//
// Failures are base::Error values carrying a base::NetError payload; a passed
// deadline or a context deadline sets NetError::timeout. A connection closed
// locally gives errors that wrap ErrClosed; a watched context that ends gives
// errors that wrap the context's cause (base::ErrCanceled,
// base::ErrDeadlineExceeded or the cancel cause).
//
// Thread-safety: one thread may read while another writes; deadlines, Close
// and Watch may be called from any thread at any time. Close only interrupts
// and marks the connection closed: the descriptor itself is released by the
// destructor, so a reader thread must be joined before the Conn is destroyed.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace varlo::netconn {

// Go's net.ErrClosed: the operation ran on a connection closed locally.
inline const base::Error ErrClosed = base::Error::New("use of closed network connection");
// Go's os.ErrDeadlineExceeded: a read or write deadline passed.
inline const base::Error ErrTimeout = base::Error::New("i/o timeout");

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

class Conn {
 public:
  virtual ~Conn() = default;

  // Reads at most buf.size() bytes; 0 means the peer ended the stream
  // cleanly. Blocks until some data, the end, an error or an interruption.
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;

  // Writes all of `data` or fails.
  virtual base::Status Write(std::string_view data) = 0;

  // Absolute deadlines; nullopt clears. A change wakes a wait in progress,
  // which then observes the new deadline.
  virtual void SetReadDeadline(Deadline when) = 0;
  virtual void SetWriteDeadline(Deadline when) = 0;

  // Interrupts every wait and makes every later operation fail with
  // ErrClosed. The first call gives Ok; later calls give an error wrapping
  // ErrClosed.
  virtual base::Status Close() = 0;

  // Ends the connection when `ctx` ends: waits in progress and later
  // operations fail with the context's cause. Replaces an earlier watch.
  virtual void Watch(const base::Context& ctx) = 0;

  // "127.0.0.1:993" style texts for messages.
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
};

// Sets both deadlines to now + d (d <= 0 clears them), the way commands bound
// one exchange.
inline std::optional<Clock::time_point> DeadlineIn(Clock::duration d) {
  if (d <= Clock::duration::zero()) return std::nullopt;
  return Clock::now() + d;
}

// A network error in Go's net.OpError form:
// "read tcp 127.0.0.1:5000->127.0.0.1:993: i/o timeout". `cause` stays
// findable with base::Is, and the NetError payload with base::As.
base::Error MakeOpError(std::string_view op, std::string_view local, std::string_view remote,
                        const base::Error& cause, bool timeout);

// The error for an errno value, as MakeOpError does for sentinels.
base::Error MakeErrnoError(std::string_view op, std::string_view local, std::string_view remote,
                           int errnum);

}  // namespace varlo::netconn
