/*
 * Turns non-blocking stream sockets into connections whose calls block but can be interrupted, and
 * dials them. Read and Write try the system call first and go to WaitReady only when the kernel
 * has no data or room. There ppoll watches the socket together with an eventfd belonging to that
 * side. Close, a watched context and an earlier deadline record their change under the State mutex
 * and then signal the eventfd, so the woken thread finds the reason in CheckLive. DialTCP resolves
 * the host, tries the addresses one after another under a single deadline and hands the connected
 * descriptor to FromFD.
 */
#include "internal/netconn/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/syserr.h"

namespace varlo::netconn {

using base::Error;
using base::Errorf;
using base::Result;
using base::Status;

// Builds texts such as "read tcp A->B: cause", or "eventfd: cause" when both addresses are empty.
// The result wraps the cause itself as well as a NetError, so callers can match the original error
// and still read the timeout flag.
Error MakeOpError(std::string_view op, std::string_view local, std::string_view remote,
                  const Error& cause, bool timeout) {
  std::string text(op);
  if (!remote.empty() || !local.empty()) {
    text += ' ';
    if (!local.empty()) {
      text += local;
      text += "->";
    }
    text += remote;
  }
  text += ": ";
  text += cause.text();
  return Error::Wrap(std::move(text), {cause, Error::Typed(cause.text(), base::NetError{timeout})});
}

// Of the errno values only ETIMEDOUT is flagged as a timeout.
Error MakeErrnoError(std::string_view op, std::string_view local, std::string_view remote,
                     int errnum) {
  return MakeOpError(op, local, remote, Error::New(base::ErrnoText(errnum)), errnum == ETIMEDOUT);
}

namespace {

// Families other than IPv4 and IPv6, such as Unix sockets, give an empty text, which MakeOpError
// then leaves out. IPv6 hosts get brackets so that the port's colon stays distinct.
std::string SockAddrText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return base::Sprintf("%s:%d", host, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return base::Sprintf("[%s]:%d", host, ntohs(in6->sin6_port));
  }
  return "";
}

std::string LocalText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockAddrText(reinterpret_cast<sockaddr*>(&ss));
}

std::string RemoteText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockAddrText(reinterpret_cast<sockaddr*>(&ss));
}

// An eventfd adds up its writes and stays readable until it is read, so a signal sent before the
// waiter reaches ppoll is not lost. The result can be ignored: a write refused because the counter
// is full means the descriptor is readable already.
void Signal(int efd) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(efd, &one, sizeof one);
}

// One read resets the counter to zero however many signals came in. Without it the next ppoll
// would return at once, again and again.
void Drain(int efd) {
  uint64_t v;
  [[maybe_unused]] ssize_t n = ::read(efd, &v, sizeof v);
}

// Milliseconds-precision is not enough for short deadlines in tests; ppoll
// takes a timespec.
std::optional<timespec> Remaining(const Deadline& when, bool* passed) {
  *passed = false;
  // No deadline gives no timespec, which ppoll takes as waiting without limit.
  if (!when) return std::nullopt;
  auto left = *when - Clock::now();
  if (left <= Clock::duration::zero()) {
    *passed = true;
    // A zero timespec makes ppoll look once without blocking.
    return timespec{0, 0};
  }
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  // For 1.5 s left, 1500000000 ns becomes 1 s and 500000000 ns; ppoll rejects a nanosecond part of
  // a full second or more.
  return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

}  // namespace

// Shared with context callbacks, which may run on any thread while the
// connection is being destroyed; they hold it through a weak reference.
struct TCPConn::State {
  // Guards closed, cause, deadline and waiting. The descriptors below are set by FromFD before the
  // state is shared and only read afterwards.
  mutable std::mutex mu;
  bool closed = false;
  std::optional<Error> cause;  // a watched context ended
  Deadline deadline[2];
  // A thread is in (or about to enter) ppoll on that side with the deadline
  // it read: only then does a deadline change need a wake-up.
  bool waiting[2] = {false, false};
  // One eventfd per side, indexed by the value of Side. -1 marks one not created yet, which the
  // destructor skips when FromFD fails halfway.
  int wake[2] = {-1, -1};
  // Used for shutdown only; TCPConn closes it.
  int fd = -1;
  base::Context::AfterFuncHandle watch;

  // Callers hold mu and have set closed or cause beforehand, so a woken thread sees why. Shutdown
  // ends transfers on the socket, while the signals also reach waiters that passed no socket
  // events. The descriptor stays open until ~TCPConn, so its number cannot be reused while another
  // thread is still in a call on it.
  void Interrupt() {
    ::shutdown(fd, SHUT_RDWR);
    Signal(wake[0]);
    Signal(wake[1]);
  }
  ~State() {
    for (int w : wake)
      if (w >= 0) ::close(w);
  }
};

TCPConn::TCPConn(int fd, std::string net, std::shared_ptr<State> state)
    : fd_(fd), net_(std::move(net)), state_(std::move(state)) {
  // Taken once here, because getpeername fails after the peer has gone and later error texts still
  // need both addresses.
  local_ = LocalText(fd_);
  remote_ = RemoteText(fd_);
}

Result<std::unique_ptr<TCPConn>> TCPConn::FromFD(int fd, std::string net) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    ::close(fd);
    return MakeErrnoError("setnonblock", "", "", e);
  }
  auto state = std::make_shared<State>();
  state->fd = fd;
  for (int& w : state->wake) {
    w = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (w < 0) {
      int e = errno;
      ::close(fd);
      // Returning drops the state, whose destructor closes an eventfd made in an earlier round.
      return MakeErrnoError("eventfd", "", "", e);
    }
  }
  return std::unique_ptr<TCPConn>(new TCPConn(fd, std::move(net), std::move(state)));
}

TCPConn::~TCPConn() {
  // Stopped before the close because the callback calls shutdown on this same descriptor number.
  state_->watch.Stop();
  ::close(fd_);
}

Error TCPConn::OpError(std::string_view op, const Error& cause, bool timeout) const {
  return MakeOpError(base::Sprintf("%s %s", op, net_), local_, remote_, cause, timeout);
}

// Leaves deadlines out on purpose of the callers: they use it to tell a shut-down connection from
// a real end of stream or a system error.
bool TCPConn::Interrupted() const {
  std::lock_guard l(state_->mu);
  return state_->closed || state_->cause.has_value();
}

// Checks in order of weight: closed, then cancelled, then the deadline, so a closed connection
// reports ErrClosed even if its deadline has passed too.
Status TCPConn::CheckLive(Side side, std::string_view op) const {
  std::lock_guard l(state_->mu);
  if (state_->closed) return OpError(op, ErrClosed, false);
  if (state_->cause)
    return OpError(op, *state_->cause, base::Is(*state_->cause, base::ErrDeadlineExceeded));
  const Deadline& d = state_->deadline[static_cast<int>(side)];
  // A deadline equal to the current time counts as passed, just as in Remaining. If the two
  // disagreed at that instant, WaitReady would spin between them.
  if (d && Clock::now() >= *d) return OpError(op, ErrTimeout, true);
  return base::Ok();
}

Error TCPConn::ErrnoError(std::string_view op, int errnum) const {
  if (auto st = CheckLive(Side::kRead, op); !st) {
    // CheckLive also fails on a passed read deadline, which has nothing to do with this failed
    // call, so its error is used only for a closed or cancelled connection. CheckLive has released
    // mu by now; the mutex is not recursive.
    std::lock_guard l(state_->mu);
    if (state_->closed || state_->cause) return st.error();
  }
  return OpError(op, Error::New(base::ErrnoText(errnum)), errnum == ETIMEDOUT);
}

// Each round checks the connection, reads the current deadline and polls. Time-outs, signals and
// interrupted calls return to the top, where CheckLive decides whether there is an error to
// report.
Status TCPConn::WaitReady(Side side, short events, std::string_view op) {
  const int s = static_cast<int>(side);
  for (;;) {
    if (auto st = CheckLive(side, op); !st) return st;
    Deadline d;
    {
      // Reading the deadline and setting waiting under one lock closes a gap: a setter runs either
      // before, and its deadline is read here, or after, and then it sees the flag and signals.
      std::lock_guard l(state_->mu);
      d = state_->deadline[s];
      state_->waiting[s] = true;
    }
    bool passed = false;
    std::optional<timespec> left = Remaining(d, &passed);
    // ppoll ignores a negative descriptor. With no events the socket must be left out entirely,
    // since it would otherwise still report errors and hang-ups.
    pollfd fds[2] = {{events ? fd_ : -1, events, 0}, {state_->wake[s], POLLIN, 0}};
    int n = ppoll(fds, 2, left ? &*left : nullptr, nullptr);
    {
      std::lock_guard l(state_->mu);
      state_->waiting[s] = false;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(op, errno);
    }
    // Looked at before the socket, because Interrupt makes both ready: the close has to win over a
    // plain "ready" answer.
    if (fds[1].revents & POLLIN) {
      Drain(state_->wake[s]);
      if (events == 0) return CheckLive(side, op);  // the caller looks at its own condition
      continue;  // closed, cancelled or a new deadline: look again
    }
    if (n == 0) continue;  // the deadline passed; CheckLive reports it
    // Errors and hang-ups count as ready too; the caller's next system call picks up the actual
    // error.
    if (fds[0].revents) return base::Ok();
  }
}

// Returns what a single recv delivers, which may be less than buf holds; 0 stands for the end of
// the stream.
Result<size_t> TCPConn::Read(std::span<char> buf) {
  for (;;) {
    TRY(CheckLive(Side::kRead, "read"));
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n >= 0) {
      // shutdown() by Close makes recv see an end; report the close instead.
      if (n == 0 && Interrupted()) TRY(CheckLive(Side::kRead, "read"));
      return static_cast<size_t>(n);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return ErrnoError("read", errno);
    TRY(WaitReady(Side::kRead, POLLIN, "read"));
  }
}

// Loops until everything is accepted: if send takes 4 of 10 bytes, the next round offers the other
// 6. On an error some of the data may already be sent, and the count is not reported. Empty data
// succeeds without a look at the connection.
Status TCPConn::Write(std::string_view data) {
  while (!data.empty()) {
    TRY(CheckLive(Side::kWrite, "write"));
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE that would end
    // the process.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return ErrnoError("write", errno);
    TRY(WaitReady(Side::kWrite, POLLOUT, "write"));
  }
  return base::Ok();
}

void TCPConn::Wake(Side side) { Signal(state_->wake[static_cast<int>(side)]); }

namespace {

// A waiter only needs waking when the new deadline is earlier than the one
// it waits with; a later one it finds when its own time-out passes and it
// looks again. Nobody waiting, nothing to wake: the common case of a reader
// that sets a deadline per response while data is already buffered.
bool NeedsWake(bool waiting, const Deadline& old_when, const Deadline& when) {
  // No old deadline means an unlimited wait, so any new one is earlier. For a waiter at 10 s, a
  // change to 5 s signals, while 20 s or none does not.
  return waiting && when && (!old_when || *when < *old_when);
}

}  // namespace

void TCPConn::SetReadDeadline(Deadline when) {
  std::lock_guard l(state_->mu);
  // Compared before the next line overwrites the old deadline, and under the lock WaitReady uses
  // to publish its flag.
  bool wake = NeedsWake(state_->waiting[0], state_->deadline[0], when);
  state_->deadline[0] = when;
  if (wake) Signal(state_->wake[0]);
}

void TCPConn::SetWriteDeadline(Deadline when) {
  std::lock_guard l(state_->mu);
  bool wake = NeedsWake(state_->waiting[1], state_->deadline[1], when);
  state_->deadline[1] = when;
  if (wake) Signal(state_->wake[1]);
}

// Only the first call acts; later ones get ErrClosed. The descriptor itself is released by the
// destructor, not here.
Status TCPConn::Close() {
  std::lock_guard l(state_->mu);
  if (state_->closed) return OpError("close", ErrClosed, false);
  state_->closed = true;
  state_->Interrupt();
  return base::Ok();
}

// A cause that was already recorded stays, and the connection remains cancelled.
void TCPConn::Unwatch() { state_->watch.Stop(); }

void TCPConn::Watch(const base::Context& ctx) {
  // A connection has one watch at a time; the new context replaces the previous one.
  state_->watch.Stop();
  std::weak_ptr<State> weak = state_;
  base::Context c = ctx;
  state_->watch = ctx.AfterFunc([weak, c] {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard l(s->mu);
    // The first ending wins: a context that ends after Close, or after another cause, changes
    // nothing.
    if (s->closed || s->cause) return;
    s->cause = c.Cause().value_or(base::ErrCanceled);
    s->Interrupt();
  });
}

// For "[::1]:993" the bracket is found at 4, so the host is the 3 characters from 1, "::1", and
// the rest ":993" gives port "993". The port is not checked: it may be a service name, or empty as
// in "host:".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  auto missing = [&](std::string_view why) { return Errorf("address %s: %s", address, why); };
  std::string_view host, port;
  if (!address.empty() && address.front() == '[') {
    size_t end = address.find(']');
    if (end == std::string_view::npos) return missing("missing ']' in address");
    host = address.substr(1, end - 1);
    std::string_view rest = address.substr(end + 1);
    if (rest.empty()) return missing("missing port in address");
    if (rest.front() != ':') return missing("unexpected character after ']'");
    port = rest.substr(1);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return missing("missing port in address");
    host = address.substr(0, colon);
    // An IPv6 literal needs brackets, as "::1" could otherwise be read as a host with port 1.
    if (host.find(':') != std::string_view::npos) return missing("too many colons in address");
    port = address.substr(colon + 1);
  }
  return std::pair<std::string, std::string>(std::string(host), std::string(port));
}

std::string JoinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return base::Sprintf("[%s]:%d", host, port);
  return base::Sprintf("%s:%d", host, port);
}

namespace {

struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const {
    if (ai) freeaddrinfo(ai);
  }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// Name lookups block in the C library with no way to interrupt them, so a
// lookup that is not a numeric address runs on a helper thread that owns its
// own state; a cancelled caller stops waiting and the thread finishes alone.
Result<AddrInfoPtr> Resolve(const base::Context& ctx, const std::string& host,
                            const std::string& port, Deadline deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With both flags getaddrinfo only parses and asks no name server, so it can run on the caller's
  // thread. Any failure, including a port given by name, falls through to the helper thread.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) == 0) return AddrInfoPtr(res);

  // Shared by the helper thread, the waiting caller and the context callback. Whoever drops it
  // last frees a result nobody collected.
  struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    addrinfo* res = nullptr;
    ~Lookup() {
      if (res) freeaddrinfo(res);
    }
  };
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host, port] {
    addrinfo h{};
    h.ai_family = AF_UNSPEC;
    h.ai_socktype = SOCK_STREAM;
    h.ai_flags = AI_ADDRCONFIG;
    addrinfo* r = nullptr;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &h, &r);
    std::lock_guard l(lookup->mu);
    lookup->rc = rc;
    lookup->res = r;
    lookup->done = true;
    lookup->cv.notify_all();
  }).detach();
  auto wake = ctx.AfterFunc([lookup] {
    // Taking the lock before notifying keeps the wake-up from falling between the caller's
    // ctx.Done() test and its wait.
    std::lock_guard l(lookup->mu);
    lookup->cv.notify_all();
  });
  std::unique_lock l(lookup->mu);
  for (;;) {
    // Tested first, so an answer that arrives together with a cancellation is still used.
    if (lookup->done) break;
    if (ctx.Done()) {
      wake.Stop();
      return Errorf("lookup %s: %w", host, ctx.Cause().value_or(base::ErrCanceled));
    }
    if (deadline && Clock::now() >= *deadline) {
      wake.Stop();
      return MakeOpError("lookup", "", host, ErrTimeout, true);
    }
    if (deadline)
      lookup->cv.wait_until(l, *deadline);
    else
      lookup->cv.wait(l);
  }
  wake.Stop();
  if (lookup->rc != 0) {
    return Error::Typed(base::Sprintf("lookup %s: %s", host, gai_strerror(lookup->rc)),
                        base::NetError{false});
  }
  AddrInfoPtr out(lookup->res);
  // The list now belongs to out; leaving the pointer would make ~Lookup free it a second time.
  lookup->res = nullptr;
  return out;
}

}  // namespace

Result<std::unique_ptr<TCPConn>> DialTCP(const base::Context& ctx, std::string_view address,
                                         Clock::duration timeout) {
  auto [host, port] = TRY(SplitHostPort(address));
  // One deadline covers the lookup and all connection attempts, taking the earlier of the two
  // limits: a 30 s timeout with a context ending in 10 s gives 10 s. A timeout of zero or less
  // sets no limit of its own.
  Deadline deadline;
  if (timeout > Clock::duration::zero()) deadline = Clock::now() + timeout;
  if (auto ctx_deadline = ctx.Deadline(); ctx_deadline && (!deadline || *ctx_deadline < *deadline))
    deadline = ctx_deadline;
  auto fail = [&](const Error& cause, bool timed_out) {
    return MakeOpError("dial tcp", "", address, cause, timed_out);
  };
  if (ctx.Done()) return fail(*ctx.Cause(), base::Is(*ctx.Err(), base::ErrDeadlineExceeded));
  auto addrs_or = Resolve(ctx, host, port, deadline);
  if (!addrs_or) {
    // The lookup's timeout flag is carried over to the outer error.
    return MakeOpError("dial tcp", "", address, addrs_or.error(),
                       base::As<base::NetError>(addrs_or.error()) &&
                           base::As<base::NetError>(addrs_or.error())->timeout);
  }
  AddrInfoPtr addrs = std::move(*addrs_or);

  // The cancel callback may run on another thread at any moment, so it owns
  // a reference to the wake descriptor rather than borrowing it.
  int wfd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wfd < 0) return fail(Error::New(base::ErrnoText(errno)), false);
  std::shared_ptr<int> wake_ref(new int(wfd), [](int* p) {
    ::close(*p);
    delete p;
  });
  const int wake = wfd;
  auto cancel_watch = ctx.AfterFunc([wake_ref] { Signal(*wake_ref); });
  // Stops the callback on every way out of the function.
  struct StopWatch {
    base::Context::AfterFuncHandle& h;
    ~StopWatch() { h.Stop(); }
  } stop_watch{cancel_watch};

  // Stands if the list is empty; otherwise each failed address replaces it, so the caller sees the
  // last one's error.
  Error last = fail(Error::New("no suitable address found"), false);
  for (addrinfo* ai = addrs.get(); ai; ai = ai->ai_next) {
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = fail(Error::New("socket: " + base::ErrnoText(errno)), false);
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    int err = rc == 0 ? 0 : errno;
    // An interrupted connect goes on in the background like one in progress, so both wait for the
    // socket to become writable instead of calling connect again.
    while (err == EINPROGRESS || err == EINTR) {
      bool passed = false;
      std::optional<timespec> left = Remaining(deadline, &passed);
      // Cancellation and the deadline end the whole dial, unlike a refused connection, which moves
      // on to the next address.
      if (ctx.Done()) {
        ::close(fd);
        return fail(*ctx.Cause(), base::Is(*ctx.Err(), base::ErrDeadlineExceeded));
      }
      if (passed) {
        ::close(fd);
        return fail(ErrTimeout, true);
      }
      pollfd fds[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
      int n = ppoll(fds, 2, left ? &*left : nullptr, nullptr);
      if (n < 0 && errno != EINTR) {
        err = errno;
        break;
      }
      if (n > 0 && fds[0].revents) {
        // Writable only means that the attempt has ended; SO_ERROR holds its outcome, with 0 for
        // connected.
        socklen_t len = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        break;
      }
      // Reached after a time-out, a cancel signal or an interrupted call; the top of the loop
      // finds out which.
      err = EINPROGRESS;
    }
    if (err != 0) {
      ::close(fd);
      last = fail(Error::New("connect: " + base::ErrnoText(err)), false);
      continue;
    }
    int one = 1;
    // Sends small writes at once instead of gathering them. The result is ignored, as the
    // connection works without it.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return TCPConn::FromFD(fd, "tcp");
  }
  return last;
}

}  // namespace varlo::netconn
