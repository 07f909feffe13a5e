/*
 * Runs a small SOCKS5 server on a Unix socket, with one accepting thread and one thread per
 * client. Start creates the folder and socket and launches State::Accept, which gives each
 * connection to Serve; Negotiate then reads the greeting and request and calls the dial function,
 * which owns the descriptor from then on if it succeeds. State is shared by all these threads.
 * Closing works through two signals: the cancelled context reaches the dials, and the eventfd ends
 * the polls of the acceptor and of the handshakes.
 */
#include "internal/netx/bridge.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/syserr.h"
#include "internal/netx/fdio.h"

namespace varlo::netx {

namespace {

using Clock = std::chrono::steady_clock;

// SOCKS5 (RFC 1928) values the bridge reads and answers with.
constexpr uint8_t kVersion = 5;
constexpr uint8_t kNoAuth = 0;
constexpr uint8_t kNoAcceptableMethod = 0xff;
constexpr uint8_t kConnect = 1;
constexpr uint8_t kAtypIPv4 = 1;
constexpr uint8_t kAtypDomain = 3;
constexpr uint8_t kAtypIPv6 = 4;
constexpr uint8_t kSucceeded = 0;
constexpr uint8_t kGeneralFailure = 1;
constexpr uint8_t kCommandNotSupported = 7;
constexpr uint8_t kAddressNotSupported = 8;

std::string Reply(uint8_t code) {
  // Bound address 0.0.0.0:0: the client has no use for it.
  return std::string{char(kVersion), char(code), 0, char(kAtypIPv4), 0, 0, 0, 0, 0, 0};
}

}  // namespace

// What the threads share. `mu` guards `closing` and `handlers`; the dial function, time-out,
// descriptors and context are set before the acceptor starts and are only read by the threads. The
// descriptors close when the last owner lets go, which is after Close has joined every thread that
// polls them.
struct Bridge::State {
  DialFunc dial;
  std::chrono::milliseconds handshake_timeout{};
  int listen_fd = -1;
  int wake_fd = -1;  // eventfd, readable once closing
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;

  std::mutex mu;
  bool closing = false;
  struct Handler {
    std::thread thread;
    bool finished = false;
  };
  std::list<Handler> handlers;
  std::thread acceptor;

  ~State() {
    if (listen_fd >= 0) close(listen_fd);
    if (wake_fd >= 0) close(wake_fd);
  }

  base::Status Wait(int fd, short events, Clock::time_point deadline) {
    return WaitFD(fd, events, deadline, wake_fd);
  }

  base::Status ReadFull(int fd, char* buf, size_t len, Clock::time_point deadline) {
    return netx::ReadFull(fd, buf, len, deadline, wake_fd);
  }

  // Reports nothing on failure: a client that has gone away shows up at the next read or in the
  // dial. The descriptor is non-blocking, so a full buffer gives EAGAIN and leads back to Wait,
  // and MSG_NOSIGNAL turns a broken connection into an error instead of a SIGPIPE.
  void WriteAll(int fd, const std::string& data, Clock::time_point deadline) {
    size_t done = 0;
    while (done < data.size()) {
      if (!Wait(fd, POLLOUT, deadline)) return;
      ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno != EINTR && errno != EAGAIN) return;
      if (n > 0) done += static_cast<size_t>(n);
    }
  }

  // One client: the SOCKS5 greeting and request, then the dial. The
  // descriptor is closed here unless the dial took it.
  void Serve(int fd) {
    Clock::time_point deadline = Clock::now() + handshake_timeout;
    bool taken = false;
    auto st = Negotiate(fd, deadline, taken);
    if (!taken) close(fd);
    (void)st;
  }

  base::Status Negotiate(int fd, Clock::time_point deadline, bool& taken) {
    unsigned char head[2];
    TRY(ReadFull(fd, reinterpret_cast<char*>(head), 2, deadline));
    if (head[0] != kVersion) return base::Errorf("socks5: version %d", int(head[0]));
    // The method count is a single byte, so 255 entries hold the longest list. A count of 0 reads
    // nothing, finds no match below and is refused.
    char methods[255];
    TRY(ReadFull(fd, methods, head[1], deadline));
    if (std::memchr(methods, kNoAuth, head[1]) == nullptr) {
      WriteAll(fd, std::string{char(kVersion), char(kNoAcceptableMethod)}, deadline);
      return base::Errorf("socks5: no acceptable method");
    }
    WriteAll(fd, std::string{char(kVersion), char(kNoAuth)}, deadline);

    unsigned char req[4];
    TRY(ReadFull(fd, reinterpret_cast<char*>(req), 4, deadline));
    if (req[0] != kVersion) return base::Errorf("socks5: version %d", int(req[0]));
    std::string host;
    switch (req[3]) {
      case kAtypIPv4:
      case kAtypIPv6: {
        bool v4 = req[3] == kAtypIPv4;
        unsigned char raw[16];
        TRY(ReadFull(fd, reinterpret_cast<char*>(raw), v4 ? 4 : 16, deadline));
        char text[INET6_ADDRSTRLEN] = {0};
        inet_ntop(v4 ? AF_INET : AF_INET6, raw, text, sizeof text);
        host = text;
        break;
      }
      case kAtypDomain: {
        unsigned char len;
        TRY(ReadFull(fd, reinterpret_cast<char*>(&len), 1, deadline));
        host.resize(len);
        TRY(ReadFull(fd, host.data(), len, deadline));
        break;
      }
      default:
        // The address length depends on its type, so with an unknown type the rest of the request
        // cannot be read and the refusal goes out at once.
        WriteAll(fd, Reply(kAddressNotSupported), deadline);
        return base::Errorf("socks5: address type %d", int(req[3]));
    }
    unsigned char port_bytes[2];
    TRY(ReadFull(fd, reinterpret_cast<char*>(port_bytes), 2, deadline));
    // The port arrives high byte first: bytes 31 and 144 give 31 * 256 + 144 = 8080.
    int port = (port_bytes[0] << 8) | port_bytes[1];
    // Checked only after the address and port are read, so the client's whole request is consumed
    // before it gets the refusal.
    if (req[1] != kConnect) {
      WriteAll(fd, Reply(kCommandNotSupported), deadline);
      return base::Errorf("socks5: command %d", int(req[1]));
    }
    // The success reply is handed over rather than written here, because the dial function may
    // start forwarding as soon as it has the descriptor and the reply must come before any
    // forwarded byte.
    auto dialled = dial(ctx, host, port, fd, Reply(kSucceeded));
    if (!dialled) {
      // The dial may have used up the handshake deadline, so the failure reply gets a second of
      // its own.
      WriteAll(fd, Reply(kGeneralFailure), Clock::now() + std::chrono::seconds(1));
      return dialled.error();
    }
    taken = true;
    return base::Ok();
  }

  void Accept() {
    for (;;) {
      pollfd p[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      int n = poll(p, 2, -1);
      if (n < 0 && errno != EINTR) return;
      // Nothing reads the eventfd, so once written it stays readable and wakes this loop and every
      // waiting handshake, not just one of them.
      if (p[1].revents) return;
      if (!(p[0].revents & POLLIN)) continue;
      int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) continue;
      std::list<std::thread> done;
      {
        std::lock_guard lock(mu);
        if (closing) {
          close(fd);
          return;
        }
        // Finished threads are collected whenever a new client arrives, so the list does not grow
        // with every connection ever served. They are moved out here and joined after the lock is
        // released.
        for (auto it = handlers.begin(); it != handlers.end();) {
          if (it->finished) {
            done.push_back(std::move(it->thread));
            it = handlers.erase(it);
          } else {
            ++it;
          }
        }
        handlers.emplace_back();
        // List iterators stay valid while other entries are added or erased, and also across the
        // swap in Close, so the thread can keep `self` to its own entry. It needs `mu` to set the
        // flag, which cannot happen before its std::thread is stored.
        auto self = std::prev(handlers.end());
        self->thread = std::thread([this, fd, self] {
          Serve(fd);
          std::lock_guard lock(mu);
          self->finished = true;
        });
      }
      // These set their flag as their last step, so the joins are immediate.
      for (std::thread& t : done) t.join();
    }
  }
};

base::Result<std::unique_ptr<Bridge>> Bridge::Start(DialFunc dial,
                                                    std::chrono::milliseconds handshake_timeout) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string base_dir = runtime && *runtime ? runtime : "/tmp";
  std::string tmpl = base_dir + "/varlo-tunnel-XXXXXX";
  // mkdtemp replaces the X's in place, so afterwards tmpl holds the real folder name, and it
  // creates the folder with mode 0700.
  if (mkdtemp(tmpl.data()) == nullptr) return base::MakePathError("mkdtemp", tmpl, errno);
  std::unique_ptr<Bridge> b(new Bridge);
  b->dir_ = tmpl;
  b->socket_path_ = tmpl + "/socks.sock";
  auto state = std::make_shared<State>();
  state->dial = std::move(dial);
  state->handshake_timeout = handshake_timeout;
  std::tie(state->ctx, state->cancel) = base::Context::WithCancel(base::Context::Background());
  b->state_ = state;

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // From here on an early return destroys `b`, whose Close removes the folder; the acceptor is not
  // joinable yet, so there is nothing to wait for.
  if (b->socket_path_.size() >= sizeof addr.sun_path) {
    return base::MakePathError("listen unix", b->socket_path_, ENAMETOOLONG);
  }
  std::memcpy(addr.sun_path, b->socket_path_.data(), b->socket_path_.size());
  state->listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  state->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->listen_fd < 0 || state->wake_fd < 0 ||
      bind(state->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(state->listen_fd, 64) != 0) {
    return base::MakePathError("listen unix", b->socket_path_, errno);
  }
  state->acceptor = std::thread([state] { state->Accept(); });
  return b;
}

Bridge::~Bridge() { Close(); }

void Bridge::Close() {
  if (!state_) return;
  std::shared_ptr<State> s = std::move(state_);
  s->cancel();
  uint64_t one = 1;
  (void)!write(s->wake_fd, &one, sizeof one);
  // Joined before the handlers are taken, since only the acceptor adds entries; after this the
  // list can no longer grow.
  if (s->acceptor.joinable()) s->acceptor.join();
  std::list<State::Handler> handlers;
  {
    std::lock_guard lock(s->mu);
    s->closing = true;
    handlers.swap(s->handlers);
  }
  // Joined without `mu`: each handler takes it as its last step, so holding it here would
  // deadlock.
  for (auto& h : handlers) h.thread.join();
  unlink(socket_path_.c_str());
  rmdir(dir_.c_str());
}

}  // namespace varlo::netx
