/*
 * Reads and writes an agent's socket without ever blocking inside recv or send. Each operation
 * first tries the call, and when the socket is not ready it waits in ppoll and tries again. The
 * closed flag and the time limit are checked before and after each wait, so a Close from another
 * thread or a passed deadline ends the loop with an error.
 */
#include "internal/agentserver/conn.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/netconn/conn.h"

namespace varlo::agentserver {

UnixConn::~UnixConn() { ::close(fd_); }

void UnixConn::Close() {
  if (closed_.exchange(true)) return;
  // Wakes a poll on this socket in another thread; the descriptor stays
  // valid until the destructor, so it is never reused under that thread.
  ::shutdown(fd_, SHUT_RDWR);
}

base::Status UnixConn::live(std::string_view op, Clock::time_point until) const {
  // The closed flag is tested first, so a connection closed after its deadline reports the close
  // and not a timeout.
  if (closed_.load()) return netconn::MakeOpError(op, "", "", netconn::ErrClosed, false);
  if (Clock::now() >= until) return netconn::MakeOpError(op, "", "", netconn::ErrTimeout, true);
  return base::Ok();
}

// Success does not promise readiness: a signal also ends the poll with success, so callers must
// loop and try their call again.
base::Status UnixConn::wait(short events, std::string_view op, Clock::time_point until) {
  TRY(live(op, until));
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now());
  if (left <= std::chrono::nanoseconds::zero()) left = std::chrono::nanoseconds::zero();
  // 1.5 s left becomes 1 second and 500,000,000 nanoseconds.
  timespec ts{static_cast<time_t>(left.count() / 1'000'000'000),
              static_cast<long>(left.count() % 1'000'000'000)};
  pollfd p{fd_, events, 0};
  if (::ppoll(&p, 1, &ts, nullptr) < 0 && errno != EINTR) {
    return netconn::MakeErrnoError(op, "", "", errno);
  }
  return live(op, until);
}

base::Result<size_t> UnixConn::Read(std::span<char> buf) {
  // A peer that stops sending holds its connection only this long.
  Clock::time_point until = deadline_;
  // The idle limit starts anew with each Read but cannot pass the deadline: 5 s idle with 2 s left
  // gives 2 s.
  if (idle_ > Clock::duration::zero()) until = std::min(until, Clock::now() + idle_);
  for (;;) {
    TRY(live("read unix", until));
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n >= 0) {
      // A shutdown by Close reads as an end: report the close instead.
      if (n == 0) TRY(live("read unix", until));
      return static_cast<size_t>(n);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return netconn::MakeErrnoError("read unix", "", "", errno);
    }
    TRY(wait(POLLIN, "read unix", until));
  }
}

base::Status UnixConn::Write(std::string_view data) {
  while (!data.empty()) {
    TRY(live("write unix", deadline_));
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return netconn::MakeErrnoError("write unix", "", "", errno);
    }
    TRY(wait(POLLOUT, "write unix", deadline_));
  }
  return base::Ok();
}

// After false a part of `data` may already be sent, so the caller cannot simply send it again from
// the start.
bool UnixConn::TryWrite(std::string_view data) {
  if (closed_.load()) return false;
  ssize_t n;
  do {
    n = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n >= 0 && static_cast<size_t>(n) == data.size();
}

}  // namespace varlo::agentserver
