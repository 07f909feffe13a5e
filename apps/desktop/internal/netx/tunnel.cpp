/*
 * Keeps one SSH connection alive on a background thread and carries local sockets over it as
 * forwarded channels. The bridge hands each accepted destination and socket to Dial, which waits
 * for the live Link, queues an OpenRequest on it and blocks until the supervisor's thread answers.
 * That thread alone uses the SSH session: it connects, opens channels, relays bytes and sends
 * keep-alives, and starts over when the connection ends. Dials and the thread share only the State
 * and the Link, each under its own mutex, with an eventfd to break the thread's poll.
 */
#include "internal/netx/tunnel.h"

#include <libssh/libssh.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/base/format.h"
#include "internal/netx/bridge.h"

namespace varlo::netx {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// The most one pass reads in each direction of a connection, so one busy transfer cannot hold up
// the others for long.
constexpr size_t kChunk = 32 * 1024;

// One dial's wish for a channel, shared by the dial and the supervisor's thread. Phase and error
// are guarded by the Link's mutex, and the phase leaves kPending once. The descriptor stays the
// dial's unless the phase becomes kOpened, which hands it to a Forward.
struct OpenRequest {
  enum class Phase { kPending, kOpened, kFailed, kAbandoned };
  std::string host;
  int port = 0;
  int fd = -1;
  std::string reply;
  Phase phase = Phase::kPending;
  std::optional<base::Error> error;
};

// The live connection's mailbox: dials queue channel requests here and the
// supervisor's thread answers them.
struct Link {
  std::mutex mu;
  std::condition_variable cv;  // a request was answered, or the link died
  // Part of the supervisor's poll set. It is non-blocking, so TakeAll's read returns at once on
  // passes where nobody called Wake.
  int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  bool dead = false;
  std::deque<std::shared_ptr<OpenRequest>> queue;

  ~Link() {
    if (wake_fd >= 0) close(wake_fd);
  }

  void Wake() {
    uint64_t one = 1;
    (void)!write(wake_fd, &one, sizeof one);
  }

  // Refuses once the link is dead. The check and the push share one lock, so no request can slip
  // into the queue after Kill has emptied it.
  bool Submit(std::shared_ptr<OpenRequest> req) {
    {
      std::lock_guard lock(mu);
      if (dead) return false;
      queue.push_back(std::move(req));
    }
    Wake();
    return true;
  }

  // The counter is drained before the queue is taken. In the reverse order, a request pushed
  // between the two steps would lose its wake-up and sit until the poll timed out; this way the
  // worst case is one extra pass.
  std::deque<std::shared_ptr<OpenRequest>> TakeAll() {
    uint64_t n;
    (void)!read(wake_fd, &n, sizeof n);
    std::lock_guard lock(mu);
    return std::exchange(queue, {});
  }

  // Moves a pending request to its outcome; false when the dial gave up
  // first (then the descriptor is still the dial's).
  bool Finish(OpenRequest& req, OpenRequest::Phase phase, std::optional<base::Error> err) {
    std::lock_guard lock(mu);
    bool ok = req.phase == OpenRequest::Phase::kPending;
    if (ok) {
      req.phase = phase;
      req.error = std::move(err);
    }
    cv.notify_all();
    return ok;
  }

  bool Abandoned(const OpenRequest& req) {
    std::lock_guard lock(mu);
    return req.phase == OpenRequest::Phase::kAbandoned;
  }

  // Covers the requests still queued; those already taken as openings are failed by Supervise.
  // They are answered after the lock is released because Finish takes the same non-recursive
  // mutex.
  void Kill() {
    std::deque<std::shared_ptr<OpenRequest>> left;
    {
      std::lock_guard lock(mu);
      dead = true;
      left.swap(queue);
    }
    for (auto& req : left) Finish(*req, OpenRequest::Phase::kFailed, errTunnelDown);
    std::lock_guard lock(mu);
    cv.notify_all();
  }
};

// One forwarded connection: the local socket and its channel.
struct Forward {
  ssh_channel ch = nullptr;
  int fd = -1;
  std::string to_client;  // read from the channel, not yet written
  // Marks how much of to_client is written: if 20000 of 32768 bytes are sent, the next pass
  // continues with the remaining 12768.
  size_t to_client_off = 0;
  std::string to_channel;  // read from the socket, not yet taken by the channel
  bool client_eof = false;
  bool channel_eof = false;
  bool shut_wr = false;

  bool Flushed() const { return to_client_off == to_client.size(); }

  // Moves what can move without blocking. `progress` is set when bytes
  // moved; false is returned once the connection is over.
  bool Relay(bool& progress) {
    char buf[kChunk];
    // Nothing more is read from the channel until the previous chunk is written out, so a slow
    // local client holds at most one chunk here.
    if (Flushed() && !channel_eof) {
      to_client.clear();
      to_client_off = 0;
      int n = ssh_channel_read_nonblocking(ch, buf, sizeof buf, 0);
      if (n == SSH_ERROR) return false;
      if (n > 0) {
        to_client.assign(buf, static_cast<size_t>(n));
        progress = true;
      } else if (ssh_channel_is_eof(ch) || ssh_channel_is_closed(ch)) {
        // An empty read alone only means that nothing has arrived yet; the direction ends when the
        // channel says so.
        channel_eof = true;
      }
    }
    if (!Flushed()) {
      // MSG_NOSIGNAL turns a write to a closed socket into an error instead of a SIGPIPE that
      // could end the process; MSG_DONTWAIT keeps the shared thread from blocking.
      ssize_t n = send(fd, to_client.data() + to_client_off, to_client.size() - to_client_off,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        to_client_off += static_cast<size_t>(n);
        progress = true;
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        return false;
      }
    }
    // The end of the stream is passed on only after the last buffered byte, so the client never
    // sees it early. The other direction stays open.
    if (channel_eof && Flushed() && !shut_wr) {
      shutdown(fd, SHUT_WR);
      shut_wr = true;
    }
    if (!client_eof && !ssh_channel_is_closed(ch)) {
      if (to_channel.empty()) {
        // Reads no more than the server currently accepts: with a window of 10000, at most 10000
        // bytes are taken although the buffer holds 32768. At zero nothing is read, and TCP slows
        // the local sender.
        uint32_t window = ssh_channel_window_size(ch);
        if (window > 0) {
          ssize_t n = recv(fd, buf, std::min<size_t>(window, sizeof buf), MSG_DONTWAIT);
          if (n > 0) {
            to_channel.assign(buf, static_cast<size_t>(n));
          } else if (n == 0) {
            // This point is reached only with to_channel empty, so the end-of-file follows every
            // byte the client sent.
            client_eof = true;
            ssh_channel_send_eof(ch);
            progress = true;
          } else if (errno != EAGAIN && errno != EINTR) {
            return false;
          }
        }
      }
      if (!to_channel.empty()) {
        int n = ssh_channel_write(ch, to_channel.data(), static_cast<uint32_t>(to_channel.size()));
        if (n == SSH_ERROR) return false;
        if (n > 0) {
          to_channel.erase(0, static_cast<size_t>(n));
          progress = true;
        }
      }
    }
    // Both directions must be finished. A closed channel also ends the client's side, since its
    // bytes have nowhere to go.
    bool over = channel_eof && Flushed() && (client_eof || ssh_channel_is_closed(ch));
    return !over;
  }

  // Asks only for events that Relay can act on. Polling for input while a chunk is pending or the
  // window is zero would return at once each time and spin the loop; a window update arrives on
  // the SSH socket, which is polled too.
  short Events() const {
    short events = 0;
    if (!Flushed()) events |= POLLOUT;
    if (!client_eof && to_channel.empty() && ssh_channel_window_size(ch) > 0) events |= POLLIN;
    return events;
  }

  // There is no destructor doing this, so a Forward can be moved within the vector, but it must be
  // released before it is erased. The session must still exist, as the channel belongs to it.
  void Release() {
    if (fd >= 0) close(fd);
    fd = -1;
    if (ch != nullptr) ssh_channel_free(ch);
    ch = nullptr;
  }
};

}  // namespace

// The supervisor's shared state, which the thread keeps alive while it runs. Where both locks are
// needed, emit_mu is taken before mu. The status function runs with emit_mu held, so calling Close
// from it would deadlock.
struct sshSupervisor::State {
  SSHOptions opts;
  Config cfg;
  StatusFunc status;

  // Held while a status is reported, and by Close while it marks the
  // supervisor closed: nothing is reported once Close has returned.
  std::mutex emit_mu;
  std::mutex mu;
  std::condition_variable cv;  // link came up, or closed
  std::shared_ptr<Link> link;  // present while the tunnel is up
  bool closed = false;
  base::CancelFunc attempt_cancel;  // interrupts a connection attempt
  std::thread thread;

  bool Closed() {
    std::lock_guard lock(mu);
    return closed;
  }

  void Emit(std::string_view state, std::string detail) {
    std::lock_guard emit(emit_mu);
    if (Closed() || !status) return;
    status(TunnelStatus{std::string(state), std::move(detail)});
  }

  // Waits until the tunnel is up or closed, the context ends or `wait`
  // passes.
  base::Result<std::shared_ptr<Link>> WaitLink(const base::Context& ctx, milliseconds wait) {
    Clock::time_point deadline = Clock::now() + wait;
    // Registered before the lock: the callback runs at once on this thread
    // when the context has already ended.
    auto watch = ctx.AfterFunc([this] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    for (;;) {
      // Tested before the link, because Close leaves the link in place until the thread removes
      // it.
      if (closed) break;
      if (link) {
        auto up = link;
        lock.unlock();
        watch.Stop();
        return up;
      }
      if (auto err = ctx.Err()) {
        lock.unlock();
        watch.Stop();
        return *err;
      }
      // A link that appears just as the time runs out is still returned, by one more turn of the
      // loop.
      if (cv.wait_until(lock, deadline) == std::cv_status::timeout && !link) break;
    }
    lock.unlock();
    watch.Stop();
    return errTunnelDown;
  }

  // The thread's body. Each outage starts again at attempt 0 without a delay; only failed attempts
  // wait, about 1, 2 and 4 s after the first three with the default backoff.
  void Run() {
    for (;;) {
      std::unique_ptr<SSHClient> client;
      for (int attempt = 0; !client; attempt++) {
        if (Closed()) return;
        Emit(kTunnelConnecting, "");
        // Bounds the whole attempt, handshake and login included: 15 s with the default
        // dialTimeout of 10 s.
        auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(),
                                                        opts.dialTimeout + milliseconds(5000));
        {
          std::lock_guard lock(mu);
          // Checking the flag and storing the cancel function under one lock means that Close
          // either finds the function to call or is noticed here.
          if (closed) {
            cancel();
            return;
          }
          attempt_cancel = cancel;
        }
        auto connected = sshConnect(ctx, opts, cfg);
        {
          std::lock_guard lock(mu);
          attempt_cancel = nullptr;
        }
        cancel();
        if (connected) {
          client = std::move(*connected);
          break;
        }
        milliseconds delay = opts.backoff(attempt);
        Emit(kTunnelDown,
             base::Sprintf("%v (retrying in %s)", connected.error().text(),
                           base::FormatDuration(std::chrono::round<std::chrono::seconds>(delay))));
        std::unique_lock lock(mu);
        // Close cuts the delay short, so shutting down does not wait out a 30 s backoff.
        if (cv.wait_for(lock, delay, [this] { return closed; })) return;
      }

      auto up = std::make_shared<Link>();
      {
        std::lock_guard lock(mu);
        if (closed) return;  // the late connection is dropped unreported
        // Published before "up" is reported, so whoever reacts to the status finds the link.
        link = up;
      }
      cv.notify_all();
      Emit(kTunnelUp, "");
      std::string reason = Supervise(*client, *up);
      {
        std::lock_guard lock(mu);
        // Removed before Kill, so new dials wait for the next link; dials already holding this one
        // are refused or failed by it.
        link.reset();
      }
      up->Kill();
      client.reset();
      if (Closed()) return;
      Emit(kTunnelDown, reason);
    }
  }

  // A channel being opened for a forwarded connection.
  struct Opening {
    std::shared_ptr<OpenRequest> req;
    ssh_channel ch;
  };

  // The keep-alive schedule: one is sent every interval, and the connection
  // is given up when nothing arrives within the timeout after it.
  struct KeepaliveClock {
    Clock::time_point next;
    std::optional<Clock::time_point> deadline;
    uint64_t received_before = 0;

    // Why the connection is to end, or nothing.
    std::optional<std::string> Tick(SSHClient& client, Clock::time_point now,
                                    const SSHOptions& opts) {
      // Any received bytes count as the answer. With the defaults, a keep-alive sent at 30 s must
      // see some by 40 s, and the next is due at 60 s.
      if (deadline) {
        if (client.ReceivedBytes() > received_before) {
          deadline.reset();
        } else if (now >= *deadline) {
          return "keepalive timed out";
        }
      }
      if (!deadline && now >= next) {
        // Counted before sending, because SendKeepalive also processes input and a quick reply
        // could arrive during that call.
        received_before = client.ReceivedBytes();
        if (auto st = client.SendKeepalive(); !st) {
          return base::Sprintf("keepalive failed: %v", st.error().text());
        }
        deadline = now + opts.keepaliveTimeout;
        next = now + opts.keepaliveInterval;
      }
      return std::nullopt;
    }
    Clock::time_point WakeAt() const { return deadline ? *deadline : next; }
  };

  // Runs the connection: channel requests, the bytes of every forwarded
  // connection, keep-alives. Answers why it ended.
  std::string Supervise(SSHClient& client, Link& link) {
    std::vector<Opening> openings;
    std::vector<Forward> forwards;
    // Runs on every exit, while the session still exists. Dials with a channel half open are told
    // the reason and keep their descriptors; those of the forwards are closed.
    auto finish = [&](std::string reason) {
      for (Opening& o : openings) {
        ssh_channel_free(o.ch);
        link.Finish(*o.req, OpenRequest::Phase::kFailed, base::Errorf("ssh tunnel: %s", reason));
      }
      for (Forward& f : forwards) f.Release();
      return reason;
    };

    KeepaliveClock keepalive{Clock::now() + opts.keepaliveInterval};
    for (;;) {
      if (Closed()) return finish("closed");
      TakeOpenRequests(client, link, openings);
      bool progress = AdvanceOpenings(client, link, openings, forwards);
      for (auto it = forwards.begin(); it != forwards.end();) {
        if (it->Relay(progress)) {
          ++it;
        } else {
          it->Release();
          it = forwards.erase(it);
        }
      }

      Clock::time_point now = Clock::now();
      if (auto reason = keepalive.Tick(client, now, opts)) return finish(*reason);

      std::vector<pollfd> fds;
      fds.push_back({link.wake_fd, POLLIN, 0});
      fds.push_back({client.fd(), client.PollEvents(), 0});
      for (const Forward& f : forwards) fds.push_back({f.fd, f.Events(), 0});
      auto wait = std::chrono::duration_cast<milliseconds>(keepalive.WakeAt() - now);
      // After progress the poll does not sleep, since the library may hold data it has already
      // read from the socket, which poll cannot see. Otherwise 1 ms makes up for the truncated
      // cast (0.6 ms left gives 1, not 0), and the 1 s cap bounds every sleep.
      int timeout = progress ? 0 : static_cast<int>(std::clamp<int64_t>(wait.count() + 1, 0, 1000));
      // The returned events are not inspected: poll only decides when to wake, and the next pass
      // tries every connection.
      poll(fds.data(), fds.size(), timeout);

      if (auto st = client.Process(); !st) {
        return finish(base::Sprintf("connection lost: %v", st.error().text()));
      }
    }
  }

  // A new channel for every request still wanted.
  static void TakeOpenRequests(SSHClient& client, Link& link, std::vector<Opening>& openings) {
    for (auto& req : link.TakeAll()) {
      if (link.Abandoned(*req)) continue;
      ssh_channel ch = ssh_channel_new(client.session());
      if (ch == nullptr) {
        link.Finish(*req, OpenRequest::Phase::kFailed,
                    base::Errorf("ssh tunnel: cannot create a channel"));
        continue;
      }
      openings.push_back({req, ch});
    }
  }

  // Moves every channel whose opening ended to the forwards (or frees it);
  // true when one became a forward.
  static bool AdvanceOpenings(SSHClient& client, Link& link, std::vector<Opening>& openings,
                              std::vector<Forward>& forwards) {
    bool progress = false;
    for (auto it = openings.begin(); it != openings.end();) {
      OpenRequest& req = *it->req;
      // The session is non-blocking, so the same call is repeated each pass until the server
      // answers. An abandoned request is treated as failed, which frees its channel below.
      int rc = link.Abandoned(req)
                   ? SSH_ERROR
                   : ssh_channel_open_forward(it->ch, req.host.c_str(), req.port, "127.0.0.1", 0);
      if (rc == SSH_AGAIN) {
        ++it;
        continue;
      }
      // Finish settles who owns the socket. If the dial gave up just before, it returns false, the
      // descriptor stays with the dial and only the channel is freed.
      if (rc == SSH_OK && link.Finish(req, OpenRequest::Phase::kOpened, std::nullopt)) {
        // The reply becomes the first data for the client, ahead of anything read from the
        // channel.
        forwards.push_back(Forward{it->ch, req.fd, std::move(req.reply)});
        progress = true;
      } else {
        if (rc != SSH_OK) {
          link.Finish(
              req, OpenRequest::Phase::kFailed,
              base::Errorf("ssh tunnel: %w", base::Error::New(ssh_get_error(client.session()))));
        }
        ssh_channel_free(it->ch);
      }
      it = openings.erase(it);
    }
    return progress;
  }
};

base::Result<std::unique_ptr<sshSupervisor>> sshSupervisor::New(StatusFunc status,
                                                                SSHOptions options, Config cfg) {
  std::unique_ptr<sshSupervisor> sup(new sshSupervisor);
  sup->cfg_ = cfg;
  auto state = std::make_shared<State>();
  state->opts = std::move(options);
  state->cfg = std::move(cfg);
  state->status = std::move(status);
  sup->state_ = state;
  // The bridge holds the state weakly, so a handshake that outlives the supervisor gets "ssh
  // tunnel is down" instead of keeping the state alive.
  std::weak_ptr<State> weak = state;
  sup->bridge_ = TRY(Bridge::Start(
      [weak](const base::Context& ctx, const std::string& host, int port, int fd,
             std::string reply) -> base::Status {
        auto s = weak.lock();
        if (!s) return errTunnelDown;
        return Dial(*s, ctx, host, port, fd, std::move(reply));
      },
      state->opts.dialTimeout));
  state->thread = std::thread([state] { state->Run(); });
  return sup;
}

// Success means that the descriptor now belongs to the supervisor's thread; on an error it is
// still the caller's. The wait for a link and the wait for the channel are bounded separately, 10
// s each by default.
base::Status sshSupervisor::Dial(State& s, const base::Context& ctx, const std::string& host,
                                 int port, int fd, std::string reply) {
  std::shared_ptr<Link> link = TRY(s.WaitLink(ctx, s.opts.dialWait));
  auto req = std::make_shared<OpenRequest>();
  req->host = host;
  req->port = port;
  req->fd = fd;
  req->reply = std::move(reply);
  if (!link->Submit(req)) return errTunnelDown;
  Clock::time_point deadline = Clock::now() + s.opts.dialTimeout;
  auto watch = ctx.AfterFunc([link] {
    std::lock_guard lock(link->mu);
    link->cv.notify_all();
  });
  std::unique_lock lock(link->mu);
  link->cv.wait_until(lock, deadline, [&] {
    return req->phase != OpenRequest::Phase::kPending || link->dead || ctx.Done();
  });
  std::optional<base::Error> err;
  // The phase is read under the lock, so an answer that came together with the timeout still
  // counts.
  switch (req->phase) {
    case OpenRequest::Phase::kOpened:
      break;
    case OpenRequest::Phase::kFailed:
      err = req->error ? *req->error : errTunnelDown;
      break;
    default:
      // Set under the lock that Finish takes, so a late answer can no longer claim the descriptor.
      req->phase = OpenRequest::Phase::kAbandoned;
      if (auto cerr = ctx.Err()) {
        err = *cerr;
      } else if (link->dead) {
        err = errTunnelDown;
      } else {
        err = base::Errorf("ssh tunnel: no answer to the channel request in time");
      }
  }
  lock.unlock();
  watch.Stop();
  // Lets the thread notice an abandoned request now and free its channel, rather than at its next
  // wake-up.
  link->Wake();
  if (err) return *err;
  return base::Ok();
}

base::Status sshSupervisor::WaitUp(const base::Context& ctx) {
  TRY(state_->WaitLink(ctx, state_->opts.dialWait));
  return base::Ok();
}

std::string sshSupervisor::ProxyURL() const { return bridge_->ProxyURL(); }

// Waits for a status being reported, then marks the supervisor closed, cancels a running attempt
// and wakes the thread. It does not join, so it may be called under a caller's lock; the
// destructor joins. A second call does nothing.
void sshSupervisor::Close() {
  std::lock_guard emit(state_->emit_mu);
  std::shared_ptr<Link> up;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return;
    state_->closed = true;
    if (state_->attempt_cancel) state_->attempt_cancel();
    up = state_->link;
  }
  state_->cv.notify_all();
  if (up) up->Wake();
}

sshSupervisor::~sshSupervisor() {
  if (!state_) return;
  Close();
  // The bridge's handshakes end on the closed supervisor; then the thread,
  // which ends at its next look at the closed flag.
  bridge_->Close();
  if (state_->thread.joinable()) state_->thread.join();
}

}  // namespace varlo::netx
