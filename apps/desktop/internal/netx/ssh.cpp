#include "internal/netx/ssh.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive, which clients use too
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>

#include "internal/base/format.h"
#include "internal/base/syserr.h"
#include "internal/netconn/tcp.h"

namespace varlo::netx {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

SSHOptions defaultSSHOptions() {
  SSHOptions o;
  o.signers = agentSigners;
  const char* home = std::getenv("HOME");
  o.knownHostsPath = std::string(home ? home : "") + "/.ssh/known_hosts";
  o.backoff = defaultBackoff;
  return o;
}

milliseconds defaultBackoff(int attempt) {
  milliseconds d = milliseconds(1000) * (1 << std::min(attempt, 5));
  d = std::min(d, milliseconds(30'000));
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> jitter(0, d.count() / 5 - 1);
  return d - d / 10 + milliseconds(jitter(rng));
}

base::Status CheckKnownHostsReadable(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    return base::Errorf(
        "cannot read known_hosts at %s: %s; connect once with `ssh <host>` in Terminal to "
        "record the host key",
        path, base::MakePathError("open", path, errno).text());
  }
  return base::Ok();
}

// Shuts the socket down from any thread while the client lives; the
// destructor turns it off before the descriptor is released.
struct SSHClient::Interrupter {
  std::mutex mu;
  int fd = -1;
  void Fire() {
    std::lock_guard lock(mu);
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
  }
  void Disarm() {
    std::lock_guard lock(mu);
    fd = -1;
  }
};

SSHClient::~SSHClient() {
  if (interrupter_) interrupter_->Disarm();
  if (event_ != nullptr) {
    ssh_event_remove_session(event_, session_);
    ssh_event_free(event_);
  }
  if (session_ != nullptr) {
    if (ssh_is_connected(session_)) ssh_disconnect(session_);
    ssh_free(session_);  // closes the socket too
  }
}

void SSHClient::Interrupt() {
  if (interrupter_) interrupter_->Fire();
}

short SSHClient::PollEvents() const {
  short events = POLLIN;
  if (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) events |= POLLOUT;
  return events;
}

base::Status SSHClient::Process() {
  if (ssh_event_dopoll(event_, 0) == SSH_ERROR || !ssh_is_connected(session_)) {
    const char* why = ssh_get_error(session_);
    return base::Error::New(why && *why ? why : "connection closed by the server");
  }
  return base::Ok();
}

base::Status SSHClient::SendKeepalive() {
  // The library clears the outcome of the previous request only when a new
  // one is asked for, and sends nothing in that call; the second call sends.
  // When the state is clear, the first call sends and the second finds the
  // request pending and sends nothing more.
  ssh_send_keepalive(session_);
  ssh_send_keepalive(session_);
  return Process();
}

uint64_t SSHClient::ReceivedBytes() const {
  struct tcp_info info {};
  socklen_t len = sizeof info;
  if (getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
  return info.tcpi_bytes_received;
}

namespace {

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

std::string LibraryError(ssh_session s, std::string_view fallback) {
  const char* why = ssh_get_error(s);
  return why && *why ? std::string(why) : std::string(fallback);
}

// The session's settings: the connected socket, the agent's keys, the user's
// known_hosts alone.
void SetSessionOptions(ssh_session s, const SSHOptions& options, const Config& cfg, int fd,
                       const std::string& agent_socket) {
  int port = static_cast<int>(cfg.SSHPort);
  long timeout_s = std::max<long>(1, (options.dialTimeout.count() + 999) / 1000);
  int verbosity = SSH_LOG_NOLOG;
  int no = 0, yes = 1;
  ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
  ssh_options_set(s, SSH_OPTIONS_HOST, cfg.SSHHost.c_str());
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_USER, cfg.SSHUser.c_str());
  ssh_options_set(s, SSH_OPTIONS_FD, &fd);
  // Only the user's known_hosts is read: no system-wide file, no ssh_config.
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, options.knownHostsPath.c_str());
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s, SSH_OPTIONS_IDENTITY_AGENT, agent_socket.c_str());
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout_s);
  ssh_options_set(s, SSH_OPTIONS_NODELAY, &yes);
}

// Why the server's host key is not accepted, or nothing when known_hosts
// holds it.
std::optional<base::Error> CheckHostKey(ssh_session s, const std::string& address) {
  switch (ssh_session_is_known_server(s)) {
    case SSH_KNOWN_HOSTS_OK:
      return std::nullopt;
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER:
      return base::Errorf(
          "host key mismatch for %s: the server's key changed; verify it and update known_hosts",
          address);
    case SSH_KNOWN_HOSTS_UNKNOWN:
    case SSH_KNOWN_HOSTS_NOT_FOUND:
      return base::Errorf(
          "%s is not in known_hosts; connect once with `ssh` in Terminal to record its host key",
          address);
    default:
      return base::Errorf("ssh: check host key of %s: %s", address,
                          LibraryError(s, "unreadable known_hosts"));
  }
}

}  // namespace

base::Result<std::unique_ptr<SSHClient>> sshConnect(const base::Context& ctx,
                                                    const SSHOptions& options, const Config& cfg) {
  InitLibrary();
  AgentKeys keys = TRY(options.signers());
  TRY(CheckKnownHostsReadable(options.knownHostsPath));
  std::string address = JoinHostPort(cfg.SSHHost, cfg.SSHPort);

  auto conn = netconn::DialTCP(ctx, address, options.dialTimeout);
  if (!conn) return base::Errorf("cannot reach %s: %w", address, conn.error());
  int fd = fcntl((*conn)->fd(), F_DUPFD_CLOEXEC, 0);
  int dup_errno = errno;
  conn->reset();
  if (fd < 0) return base::Errorf("cannot reach %s: %s", address, base::ErrnoText(dup_errno));

  std::unique_ptr<SSHClient> client(new SSHClient);
  client->address_ = address;
  client->fd_ = fd;
  client->interrupter_ = std::make_shared<SSHClient::Interrupter>();
  client->interrupter_->fd = fd;
  client->session_ = ssh_new();
  if (client->session_ == nullptr) {
    close(fd);
    return base::Errorf("ssh: cannot start a session");
  }
  ssh_session s = client->session_;
  SetSessionOptions(s, options, cfg, fd, keys.socket);

  // The context's end (its deadline included) breaks the socket under the
  // library's blocking waits, so a server that stalls the handshake cannot
  // hold an attempt longer than the context allows.
  auto interrupter = client->interrupter_;
  base::Context::AfterFuncHandle watch = ctx.AfterFunc([interrupter] { interrupter->Fire(); });
  auto fail = [&](base::Error err) -> base::Error {
    watch.Stop();
    if (auto cause = ctx.Err()) return base::Errorf("ssh handshake with %s: %w", address, *cause);
    return err;
  };

  if (ssh_connect(s) != SSH_OK) {
    return fail(base::Errorf("ssh: handshake with %s failed: %s", address,
                             LibraryError(s, "connection closed")));
  }
  if (auto refused = CheckHostKey(s, address)) return fail(*refused);
  if (ssh_userauth_agent(s, nullptr) != SSH_AUTH_SUCCESS) {
    return fail(base::Errorf("ssh: unable to authenticate as %s with the agent's keys: %s",
                             cfg.SSHUser, LibraryError(s, "refused")));
  }
  if (!watch.Stop() || ctx.Done()) return fail(base::Errorf("ssh: handshake interrupted"));

  ssh_set_blocking(s, 0);
  client->event_ = ssh_event_new();
  if (client->event_ == nullptr || ssh_event_add_session(client->event_, s) != SSH_OK) {
    return base::Errorf("ssh: cannot watch the session");
  }
  return client;
}

namespace {

// Waits for the reply to a keep-alive just sent: any bytes from the server
// after it count, a positive or a negative reply alike.
base::Status AwaitKeepalive(SSHClient& client, uint64_t received_before, milliseconds timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    TRY(client.Process());
    if (client.ReceivedBytes() > received_before) return base::Ok();
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return base::Errorf("keepalive timed out");
    pollfd p{client.fd(), client.PollEvents(), 0};
    poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)) + 1);
  }
}

}  // namespace

base::Status testSSHWithOptions(const base::Context& ctx, const SSHOptions& options,
                                const Config& cfg) {
  TRY(cfg.Validate());
  auto client = TRY(sshConnect(ctx, options, cfg));
  uint64_t before = client->ReceivedBytes();
  auto st = client->SendKeepalive();
  if (st) st = AwaitKeepalive(*client, before, options.keepaliveTimeout);
  if (!st) return base::Errorf("connected but keepalive failed: %w", st.error());
  return base::Ok();
}

base::Status TestSSH(const base::Context& ctx, const Config& cfg) {
  return testSSHWithOptions(ctx, defaultSSHOptions(), cfg);
}

}  // namespace varlo::netx
