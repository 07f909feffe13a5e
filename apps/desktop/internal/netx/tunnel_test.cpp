/*
 * Runs the SSH connection check, the Manager with its tunnel, and the bridge against a real sshd
 * and ssh-agent on the loopback address. A test starts a Peer, derives SSHOptions and a Config
 * from it, and passes them either to testSSHWithOptions for a single attempt or to a Manager,
 * whose tunnel reports into a StatusLog from its own thread. Requests go through Get to a Target,
 * so a "pong" body shows that the whole path works. WaitFor yields an index into the log, negative
 * on failure, and later checks count on from that index. Whatever an option callback captures by
 * reference is declared before the Manager, so that it outlives the tunnel's thread.
 */
#include "internal/netx/tunnel.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/base/format.h"
#include "internal/httpx/server.h"
#include "internal/netx/bridge.h"
#include "internal/netx/manager.h"
#include "internal/netx/netxtest.h"
#include "sshd/sshd.h"

namespace varlo::netx {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

using netxtest::Get;
using netxtest::StatusLog;
using netxtest::Target;

// A real sshd with an agent holding the client key and a known_hosts file
// with the server's key.
struct Peer {
  std::unique_ptr<sshtest::Server> server;
  std::unique_ptr<sshtest::Agent> agent;
  // The path of the file, not its contents.
  std::string known_hosts;

  // Reads the port and user from the running server, so it may be called only once StartPeer has
  // succeeded; until then `server` is null.
  Config Cfg() const { return Config{"ssh", "", 0, "127.0.0.1", server->port(), server->user()}; }

  // Options whose agent lookup waits at `gate` first.
  template <class Gate>
  SSHOptions GatedOptions(Gate& gate) const {
    SSHOptions o = Options();
    std::string sock = agent->socket();
    // Replaces the lookup set by Options. The gate is held by reference and must outlive every
    // copy of these options, while the socket path is copied. Blocking before the keys are fetched
    // keeps an attempt unfinished for as long as a test needs.
    o.signers = [&gate, sock] {
      gate.Enter();
      return AgentKeysAt(sock);
    };
    return o;
  }

  SSHOptions Options() const {
    SSHOptions o = defaultSSHOptions();
    std::string sock = agent->socket();
    o.signers = [sock] { return AgentKeysAt(sock); };
    o.knownHostsPath = known_hosts;
    // A short fixed delay keeps reconnecting tests fast. Being under a second, it appears as
    // "(retrying in 0s)" in the status details checked below.
    o.backoff = [](int) { return milliseconds(20); };
    o.dialTimeout = 5s;
    return o;
  }
};

// Starts the peers, or says why the test cannot run.
std::optional<std::string> StartPeer(Peer& p, bool agent_key = true) {
  // The server comes first because the agent needs its client key and the known_hosts file its
  // host key. With `agent_key` false the agent runs but holds no identity, so each login attempt
  // fails.
  auto server = sshtest::Server::Start();
  if (!server) return server.error().text();
  p.server = std::move(*server);
  auto agent = sshtest::Agent::Start(agent_key ? p.server->client_key() : "");
  if (!agent) return agent.error().text();
  p.agent = std::move(*agent);
  auto kh = p.server->KnownHosts(false);
  if (!kh) return kh.error().text();
  p.known_hosts = *kh;
  return std::nullopt;
}

// A macro rather than a function, because GTEST_SKIP and FAIL return from the function they stand
// in, which has to be the test itself. A program that is not installed skips the test; any other
// reason fails it. `##__VA_ARGS__` drops the comma when no second argument is given.
#define START_PEER(p, ...)                                                       \
  do {                                                                           \
    if (auto why = StartPeer(p, ##__VA_ARGS__)) {                                \
      if (why->find("not installed") != std::string::npos) GTEST_SKIP() << *why; \
      FAIL() << *why;                                                            \
    }                                                                            \
  } while (0)

// Returns the empty string on success, so that a case can state either outcome as text.
std::string TestError(const SSHOptions& o, const Config& cfg) {
  auto st = testSSHWithOptions(base::Context::Background(), o, cfg);
  return st ? "" : st.error().text();
}

TEST(SSHTest, ConnectsOnlyWithAgentKeysAndAKnownHostKey) {
  Peer p;
  START_PEER(p);
  std::string addr = base::Sprintf("127.0.0.1:%d", p.server->port());
  auto hashed = p.server->KnownHosts(true);
  ASSERT_TRUE(hashed);
  auto wrong = p.server->WrongKnownHosts();
  ASSERT_TRUE(wrong);
  auto empty_agent = sshtest::Agent::Start("");
  ASSERT_TRUE(empty_agent);
  std::string empty_sock = (*empty_agent)->socket();
  // Holds the server's real key, but under port 1. The lookup must therefore go by host and port
  // and report an unknown host rather than a mismatch. The inner block closes the stream, so the
  // line is on disk before a case reads it.
  std::string other_hosts = p.server->dir() + "/known_hosts_other";
  { std::ofstream(other_hosts) << "[127.0.0.1]:1 " << p.server->host_key() << "\n"; }

  struct Case {
    std::string name;
    std::function<void(SSHOptions&, Config&)> change;
    // Only a prefix, since some messages end in the system's own error text.
    std::string want_prefix;  // "" for success
  };
  const Case cases[] = {
      {"plain known_hosts", [](SSHOptions&, Config&) {}, ""},
      {"hashed known_hosts", [&](SSHOptions& o, Config&) { o.knownHostsPath = *hashed; }, ""},
      {"changed host key", [&](SSHOptions& o, Config&) { o.knownHostsPath = *wrong; },
       "host key mismatch for " + addr +
           ": the server's key changed; verify it and update known_hosts"},
      {"host not in known_hosts", [&](SSHOptions& o, Config&) { o.knownHostsPath = other_hosts; },
       addr + " is not in known_hosts; connect once with `ssh` in Terminal to record its host key"},
      {"no known_hosts file",
       [&](SSHOptions& o, Config&) { o.knownHostsPath = p.server->dir() + "/missing"; },
       "cannot read known_hosts at " + p.server->dir() + "/missing: open "},
      {"agent without keys",
       [&](SSHOptions& o, Config&) { o.signers = [&] { return AgentKeysAt(empty_sock); }; },
       "ssh-agent has no identities; run ssh-add to load your key"},
      {"no agent socket",
       [&](SSHOptions& o, Config&) {
         o.signers = [] { return AgentKeysAt("/nonexistent/agent.sock"); };
       },
       "cannot connect to ssh-agent: dial unix /nonexistent/agent.sock: "},
      {"wrong user", [](SSHOptions&, Config& c) { c.SSHUser = "nobody-varlo"; },
       "ssh: unable to authenticate as nobody-varlo"},
      {"server unreachable", [](SSHOptions&, Config& c) { c.SSHPort = 1; },
       "cannot reach 127.0.0.1:1: "},
      {"invalid configuration", [](SSHOptions&, Config& c) { c.SSHUser = ""; },
       "ssh user is required"},
  };
  for (const Case& c : cases) {
    // Fresh copies for each case, so one case's change cannot leak into the next.
    SSHOptions o = p.Options();
    Config cfg = p.Cfg();
    c.change(o, cfg);
    std::string got = TestError(o, cfg);
    // Success needs an exact comparison: every string starts with "", so the prefix check would
    // accept any error here.
    if (c.want_prefix.empty()) {
      EXPECT_EQ(got, "") << c.name;
    } else {
      EXPECT_TRUE(got.starts_with(c.want_prefix)) << c.name << ": " << got;
    }
  }
}

TEST(SSHTest, AStalledHandshakeEndsWithItsContext) {
  Peer p;
  START_PEER(p);
  // A listener that accepts connections (the kernel's backlog) and never
  // says a word.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port lets the kernel pick a free one, which getsockname reads back below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  Config cfg = p.Cfg();
  cfg.SSHPort = ntohs(addr.sin_port);
  // Far shorter than the 5 s dialTimeout from Options, so the context is what ends the attempt.
  // TCP connects at once, which puts the wait inside the SSH handshake, as the expected text says.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 300ms);
  auto st = testSSHWithOptions(ctx, p.Options(), cfg);
  cancel();
  close(fd);
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().text(),
      base::Sprintf("ssh handshake with 127.0.0.1:%d: context deadline exceeded", cfg.SSHPort));
}

TEST(SSHTest, FindsTheAgentSocket) {
  char tmpl[] = "/tmp/varlo-runtime-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  std::string runtime = tmpl;
  // Stands in for the process environment, so the result does not depend on the machine's own
  // variables.
  auto env = [&](std::string auth) {
    return [auth, runtime](const char* name) {
      std::string n = name;
      if (n == "SSH_AUTH_SOCK") return auth;
      if (n == "XDG_RUNTIME_DIR") return runtime;
      return std::string();
    };
  };
  EXPECT_EQ(FindAgentSocket(env("/run/agent")), "/run/agent");
  // The runtime folder exists but is still empty, and finding nothing gives an empty string.
  EXPECT_EQ(FindAgentSocket(env("")), "");
  // A listening socket in the runtime folder is found; a plain file is not.
  std::filesystem::create_directories(runtime + "/keyring");
  std::ofstream(runtime + "/ssh-agent.socket") << "not a socket";
  // Used only as a handy listening Unix socket; its dial function just refuses.
  auto listener = Bridge::Start([](auto&&...) { return base::Status(errTunnelDown); });
  ASSERT_TRUE(listener);
  // The candidate is a symlink, so the check has to follow it, yet the path returned is the link's
  // and not its target's.
  ASSERT_EQ(symlink((*listener)->socket_path().c_str(), (runtime + "/keyring/ssh").c_str()), 0);
  EXPECT_EQ(FindAgentSocket(env("")), runtime + "/keyring/ssh");
  std::filesystem::remove_all(runtime);
}

TEST(SSHTest, BackoffGrowsToThirtySecondsWithTenPercentJitter) {
  // Doubles from 1 s: attempt 4 gives 16 s, and attempt 5 would give 32 s but is capped at 30 s.
  const int want_s[] = {1, 2, 4, 8, 16, 30, 30, 30};
  for (int n = 0; n < 8; n++) {
    for (int i = 0; i < 50; i++) {
      // Sampled 50 times because the jitter is random. For n = 2 the base is 4 s, so each delay
      // must lie from 3600 ms up to, but not including, 4400 ms.
      milliseconds d = defaultBackoff(n);
      EXPECT_GE(d.count(), want_s[n] * 900) << n;
      EXPECT_LT(d.count(), want_s[n] * 1100) << n;
    }
  }
}

TEST(TunnelTest, RequestsGoThroughTheTunnelAndSwitchesReport) {
  Peer p;
  START_PEER(p);
  Target target;
  StatusLog log;
  Manager m(Config{"direct"}, p.Options());
  // Set before Apply, so that the first "connecting" is recorded at index 0.
  m.SetStatusFunc(log.Func());

  ASSERT_TRUE(m.Apply(p.Cfg()));
  // The request waits for the tunnel rather than going out directly.
  auto resp = Get(m, target.URL());
  ASSERT_TRUE(resp) << resp.error().text() << "\n" << p.server->Log();
  EXPECT_EQ(resp->body, "pong");
  int up = log.WaitFor("up");
  // At least 1, because "connecting" takes index 0.
  ASSERT_GE(up, 1);
  EXPECT_EQ(log.Snapshot()[0], (TunnelStatus{"connecting", ""}));

  // Several connections at once, and a refused channel.
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; i++) {
    threads.emplace_back([&] {
      if (auto r = Get(m, target.URL()); r && r->body == "pong") ok++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 6);
  // Nothing is expected to listen on port 1, so the server refuses the channel. The "ssh tunnel: "
  // prefix shows that the failure came through the tunnel, and the request after the next Apply
  // shows that the tunnel survives it.
  auto refused = Get(m, "http://127.0.0.1:1/");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("ssh tunnel: ")) << refused.error().text();

  // The same configuration keeps the tunnel and reports nothing.
  size_t before = log.Snapshot().size();
  ASSERT_TRUE(m.Apply(p.Cfg()));
  EXPECT_TRUE(Get(m, target.URL()));
  EXPECT_EQ(log.Snapshot().size(), before);

  // Leaving ssh mode closes the tunnel and reports off.
  ASSERT_TRUE(m.Apply(Config{"direct"}));
  auto after = log.Snapshot();
  EXPECT_EQ(after.back(), (TunnelStatus{"off", ""}));
  // Exactly one new entry: a deliberate close reports "off" without a "down" before it.
  EXPECT_EQ(after.size(), before + 1);
}

TEST(TunnelTest, ChangingTheUserRestartsTheTunnel) {
  Peer p;
  START_PEER(p);
  StatusLog log;
  Manager m(Config{"direct"}, p.Options());
  m.SetStatusFunc(log.Func());
  ASSERT_TRUE(m.Apply(p.Cfg()));
  ASSERT_GE(log.WaitFor("up"), 0);
  Config other = p.Cfg();
  other.SSHUser = "nobody-varlo";
  // Taken before Apply, so `before` is the index of the first entry the switch causes. That entry
  // is the new tunnel's "connecting"; the old tunnel's end adds none.
  size_t before = log.Snapshot().size();
  ASSERT_TRUE(m.Apply(other));
  int down = log.WaitFor("down", before);
  ASSERT_GE(down, 0);
  auto seen = log.Snapshot();
  EXPECT_EQ(seen[before].State, "connecting");
  EXPECT_TRUE(seen[down].Detail.starts_with("ssh: unable to authenticate as nobody-varlo"))
      << seen[down].Detail;
  EXPECT_TRUE(seen[down].Detail.ends_with(" (retrying in 0s)")) << seen[down].Detail;
}

TEST(TunnelTest, DownTunnelFailsRequestsAfterTheDialWait) {
  Peer p;
  START_PEER(p, /*agent_key=*/false);
  SSHOptions o = p.Options();
  // Limits how long the request below waits for a tunnel that cannot come up.
  o.dialWait = 300ms;
  std::vector<int> attempts;
  // Backoff runs on the tunnel's thread while the test reads `attempts`, hence the lock.
  std::mutex mu;
  o.backoff = [&](int n) {
    std::lock_guard lock(mu);
    attempts.push_back(n);
    return milliseconds(10);
  };
  StatusLog log;
  Manager m(Config{"direct"}, o);
  m.SetStatusFunc(log.Func());
  ASSERT_TRUE(m.Apply(p.Cfg()));
  auto resp = Get(m, "http://localhost:1/");
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::Is(resp.error(), errTunnelDown)) << resp.error().text();
  int down = log.WaitFor("down");
  ASSERT_GE(down, 0);
  EXPECT_EQ(log.Snapshot()[down].Detail,
            "ssh-agent has no identities; run ssh-add to load your key (retrying in 0s)");
  // Attempts count up while they fail.
  ASSERT_GE(log.WaitFor("down", down + 1), 0);
  // The inner call finds the second "down" again, since entries stay in the log, and the outer one
  // finds the third. Each detail names its delay, so backoff has run at least three times by then.
  ASSERT_GE(log.WaitFor("down", log.WaitFor("down", down + 1) + 1), 0);
  {
    std::lock_guard lock(mu);
    ASSERT_GE(attempts.size(), 3u);
    EXPECT_EQ(attempts[0], 0);
    EXPECT_EQ(attempts[1], 1);
    EXPECT_EQ(attempts[2], 2);
  }
  m.Close();
  size_t closed_at = log.Snapshot().size();
  // Five times the 10 ms backoff, so a loop that was still running would have reported by now.
  std::this_thread::sleep_for(50ms);  // nothing is reported after Close
  EXPECT_EQ(log.Snapshot().size(), closed_at);
}

// Holds the agent lookup of each attempt until released.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  // Neither flag is ever cleared: once released, later attempts pass straight through, and a wait
  // that starts late returns at once.
  bool entered = false, released = false;
  void Enter() {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    // The limit keeps a test that fails before Release from hanging forever; the attempt then
    // simply goes on.
    cv.wait_for(lock, 60s, [&] { return released; });
  }
  void WaitEntered() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 60s, [&] { return entered; });
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

TEST(TunnelTest, RequestWaitsForTheTunnelToComeUp) {
  Peer p;
  START_PEER(p);
  Target target;
  Gate gate;
  SSHOptions o = p.GatedOptions(gate);
  // Given an ssh configuration, the constructor itself starts the tunnel; no Apply is needed
  // before WaitEntered.
  Manager m(p.Cfg(), o);
  gate.WaitEntered();
  // Placeholder that the thread overwrites. It is read only after join, so it needs no lock.
  base::Result<httpx::Response> resp = base::Error::New("not run");
  std::thread request([&] { resp = Get(m, target.URL()); });
  gate.Release();
  request.join();
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->body, "pong");
}

TEST(TunnelTest, LeavingSSHModeMidAttemptReportsOnlyOff) {
  Peer p;
  START_PEER(p);
  Gate gate;
  SSHOptions o = p.GatedOptions(gate);
  StatusLog log;
  Manager m(Config{"direct"}, o);
  m.SetStatusFunc(log.Func());
  ASSERT_TRUE(m.Apply(p.Cfg()));
  gate.WaitEntered();
  // Release has to come from another thread, because Apply blocks this one until the held attempt
  // ends. The short sleep lets Apply begin first, so the attempt finishes after the tunnel was
  // told to close.
  std::thread release([&] {
    std::this_thread::sleep_for(20ms);
    gate.Release();
  });
  ASSERT_TRUE(m.Apply(Config{"direct"}));  // waits for the attempt to end
  release.join();
  // The abandoned attempt adds neither "up" nor "down".
  EXPECT_EQ(log.Snapshot(), (std::vector<TunnelStatus>{{"connecting", ""}, {"off", ""}}));
}

TEST(TunnelTest, LossIsDetectedAndTheTunnelComesBack) {
  Peer p;
  START_PEER(p);
  Target target;
  SSHOptions o = p.Options();
  o.keepaliveInterval = 200ms;
  o.keepaliveTimeout = 500ms;
  StatusLog log;
  Manager m(Config{"direct"}, o);
  m.SetStatusFunc(log.Func());
  ASSERT_TRUE(m.Apply(p.Cfg()));
  int up = log.WaitFor("up");
  ASSERT_GE(up, 0);

  // A server that stops answering keep-alives.
  p.server->Pause();
  int down = log.WaitFor("down", up + 1);
  // Resumed before the assertion, so the server is running again even if that fails, and the
  // reconnect can succeed.
  p.server->Resume();
  ASSERT_GE(down, 0);
  // The loss of a working tunnel is reported without the "(retrying in ...)" suffix that failed
  // attempts carry.
  EXPECT_EQ(log.Snapshot()[down].Detail, "keepalive timed out");
  up = log.WaitFor("up", down + 1);
  ASSERT_GE(up, 0);
  EXPECT_EQ(log.Snapshot()[down + 1].State, "connecting");

  // A connection that ends.
  p.server->DropConnections();
  // Searching from `up + 1` skips the "down" of the first loss.
  down = log.WaitFor("down", up + 1);
  ASSERT_GE(down, 0);
  EXPECT_TRUE(log.Snapshot()[down].Detail.starts_with("connection lost: "))
      << log.Snapshot()[down].Detail;
  ASSERT_GE(log.WaitFor("up", down + 1), 0);
  auto resp = Get(m, target.URL());
  ASSERT_TRUE(resp) << resp.error().text();
}

TEST(BridgeTest, CloseEndsAHandshakeThatNeverCompletes) {
  auto bridge = Bridge::Start([](auto&&...) { return base::Status(errTunnelDown); }, 60s);
  ASSERT_TRUE(bridge);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (*bridge)->socket_path();
  // Copies no terminator; the zeroed struct supplies it, provided the path is shorter than
  // sun_path.
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(write(fd, "\x05", 1), 1);  // a greeting cut short
  (*bridge)->Close();                  // returns although the client never finishes
  char buf[1];
  // The bridge hung up: the end of the stream, or a reset when it closed
  // before reading the byte.
  EXPECT_LE(read(fd, buf, 1), 0);
  close(fd);
  // Close also removes the socket file.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(BridgeTest, PassesHostNamesUnresolved) {
  std::mutex mu;
  std::vector<std::string> dialled;
  auto bridge = Bridge::Start([&](const base::Context&, const std::string& host, int port, int,
                                  std::string) -> base::Status {
    // The bridge may call this from a thread of its own, so the list is locked here and for the
    // final comparison.
    std::lock_guard lock(mu);
    dialled.push_back(base::Sprintf("%s:%d", host, port));
    return errTunnelDown;
  });
  ASSERT_TRUE(bridge);
  httpx::Client client;
  for (const char* url :
       {"http://varlo-test.invalid:8080/", "http://[::1]:81/", "http://10.1.2.3/"}) {
    // Each transfer must fail, as the dial function refuses every target; only the recorded
    // targets matter.
    auto resp = client.DoVia(base::Context::Background(), httpx::Request{"GET", url},
                             (*bridge)->ProxyURL());
    ASSERT_FALSE(resp);
    EXPECT_TRUE(base::Is(resp.error(), httpx::ErrProxy)) << resp.error().text();
  }
  std::lock_guard lock(mu);
  // The name arrives as text, though `.invalid` never resolves. The IPv6 address loses its
  // brackets, so "::1" and 81 print as "::1:81", and the URL without a port gets 80.
  EXPECT_EQ(dialled,
            (std::vector<std::string>{"varlo-test.invalid:8080", "::1:81", "10.1.2.3:80"}));
}

}  // namespace
}  // namespace varlo::netx
