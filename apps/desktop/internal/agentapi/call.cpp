#include "internal/agentapi/call.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include "internal/agentapi/line.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/syserr.h"

namespace varlo::agentapi {
namespace {

using Clock = std::chrono::steady_clock;

inline const base::Error ErrTimeout = base::Error::New("i/o timeout");
inline const base::Error ErrInterrupted = base::Error::New("connection interrupted");

// The socket and whether the context's end has cut it off. The context's
// callback may run on another thread while the caller waits on the
// descriptor: it marks the cut and writes to the wake descriptor, which
// every wait polls too. Both sides take the lock, and once `released` is
// set the callback leaves the descriptors alone.
struct Socket {
  std::mutex mu;
  int fd = -1;
  int wake = -1;
  bool cut = false;
  bool released = false;

  void Cut() {
    std::lock_guard lock(mu);
    if (released) return;
    cut = true;
    uint64_t one = 1;
    if (wake >= 0) (void)!::write(wake, &one, sizeof one);
  }
  bool WasCut() {
    std::lock_guard lock(mu);
    return cut;
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    if (fd >= 0) ::close(fd);
    if (wake >= 0) ::close(wake);
    fd = wake = -1;
  }
};

// Waits for `events` until `deadline` (none: without end).
base::Status Wait(Socket& s, short events, std::optional<Clock::time_point> deadline) {
  for (;;) {
    if (s.WasCut()) return ErrInterrupted;
    int timeout_ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return ErrTimeout;
      timeout_ms = static_cast<int>(std::min<int64_t>(left.count(), 60'000));
    }
    pollfd p[2] = {{s.fd, events, 0}, {s.wake, POLLIN, 0}};
    int n = ::poll(p, 2, timeout_ms);
    if (n < 0 && errno != EINTR) return base::Error::New(base::ErrnoText(errno));
    if (p[1].revents != 0) return ErrInterrupted;
    if (p[0].revents != 0) return base::Ok();
  }
}

// A Unix socket connects at once or not at all: a full backlog fails with
// EAGAIN instead of completing later, and counts as any other failure.
bool Connect(Socket& s, std::string_view path) {
  sockaddr_un addr{};
  if (s.fd < 0 || s.wake < 0 || path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  for (;;) {
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
    if (errno == EISCONN) return true;  // an interrupted attempt completed
    if (errno != EINTR) return false;
  }
}

base::Status WriteAll(Socket& s, std::string_view data,
                      std::optional<Clock::time_point> deadline) {
  while (!data.empty()) {
    if (s.WasCut()) return ErrInterrupted;
    ssize_t n = ::send(s.fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Error::New(base::ErrnoText(errno));
    TRY(Wait(s, POLLOUT, deadline));
  }
  return base::Ok();
}

base::Result<size_t> ReadSome(Socket& s, std::span<char> buf,
                              std::optional<Clock::time_point> deadline) {
  for (;;) {
    if (s.WasCut()) return ErrInterrupted;
    ssize_t n = ::recv(s.fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Error::New(base::ErrnoText(errno));
    TRY(Wait(s, POLLIN, deadline));
  }
}

// The context's error once it has ended. The deadline timer may fire a
// moment after a wait gave up at that same deadline, so a passed deadline
// counts as ended already.
std::optional<base::Error> Ended(const base::Context& ctx) {
  if (auto e = ctx.Err()) return e;
  if (auto d = ctx.Deadline(); d && Clock::now() >= *d) return base::ErrDeadlineExceeded;
  return std::nullopt;
}

}  // namespace

base::Result<CallResult> Call(const base::Context& ctx, std::string_view path, Request req) {
  req.Protocol = ProtocolVersion;
  const std::optional<Clock::time_point> deadline = ctx.Deadline();

  auto sock = std::make_shared<Socket>();
  sock->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sock->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  struct Release {
    std::shared_ptr<Socket> s;
    ~Release() { s->Release(); }
  } release{sock};
  // From here on the end of the context (an interrupt, the deadline) cuts
  // the connection, which wakes whatever wait is in progress.
  base::Context::AfterFuncHandle cut = ctx.AfterFunc([sock] { sock->Cut(); });
  struct StopCut {
    base::Context::AfterFuncHandle& h;
    ~StopCut() { h.Stop(); }
  } stop_cut{cut};
  if (ctx.Done() || !Connect(*sock, path)) return ErrAppNotRunning;

  std::string line = base::EncodeJSON(Json(req));
  if (line.size() >= MaxMessageBytes) {
    return Errorf(kCodeInvalidInput, "request is larger than %d bytes", MaxMessageBytes);
  }
  line += '\n';
  if (auto st = WriteAll(*sock, line, deadline); !st) {
    if (auto e = Ended(ctx)) return *e;
    return base::Errorf("send request to Varlo: %w", st.error());
  }
  line.clear();
  line.shrink_to_fit();

  BufferedReader reader(
      [&](std::span<char> buf) { return ReadSome(*sock, buf, deadline); });
  auto answer = readLine(reader);
  if (!answer) {
    if (AsError(answer.error())) return answer.error();
    if (auto e = Ended(ctx)) return *e;
    return base::Errorf("read response from Varlo: %w", answer.error());
  }
  auto resp = DecodeResponse(*answer);
  if (!resp) return base::Errorf("decode response from Varlo: %w", resp.error());
  if (resp->Error) return MakeError(std::move(*resp->Error));
  return CallResult{std::move(resp->Result), std::move(resp->AppVersion)};
}

}  // namespace varlo::agentapi
