// One SSH connection of the tunnel: connecting with the agent's keys and a
// strict known_hosts check, and the OpenSSH keep-alive.
//
// The host key must already be in the user's known_hosts (plain or hashed
// entries); an unknown or changed key refuses the connection, and the file
// is only read. The handshake is bounded: its TCP connect by dialTimeout,
// every wait inside it by the same time, and the whole of it by the
// caller's context, whose end interrupts it at once.
//
// Thread-safety: an SSHClient belongs to one thread at a time (the SSH
// library's session is not shared); Interrupt alone may be called from any
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/netx/agent.h"
#include "internal/netx/config.h"

struct ssh_session_struct;
struct ssh_event_struct;

namespace varlo::netx {

inline const base::Error errTunnelDown = base::Error::New("ssh tunnel is down");

struct SSHOptions {
  // The agent whose keys sign in; agentSigners by default.
  std::function<base::Result<AgentKeys>()> signers;
  std::string knownHostsPath;
  std::chrono::milliseconds keepaliveInterval{30'000};
  // How long a keep-alive may go unanswered.
  std::chrono::milliseconds keepaliveTimeout{10'000};
  // Delay before attempt n (from 0) after a failed one.
  std::function<std::chrono::milliseconds(int)> backoff;
  std::chrono::milliseconds dialTimeout{10'000};
  // How long a dial waits for the tunnel to come up.
  std::chrono::milliseconds dialWait{10'000};
};

// agentSigners, ~/.ssh/known_hosts, 30 s keep-alives answered within 10 s,
// defaultBackoff, 10 s connect time-out and dial wait.
SSHOptions defaultSSHOptions();

// About 1, 2, 4, 8, 16 and then 30 seconds for attempts 0, 1, 2, …, each
// within ±10 %.
std::chrono::milliseconds defaultBackoff(int attempt);

// Fails with "cannot read known_hosts at <path>: <cause>; connect once with
// `ssh <host>` in Terminal to record the host key" when the file cannot be
// read.
base::Status CheckKnownHostsReadable(const std::string& path);

class SSHClient {
 public:
  ~SSHClient();
  SSHClient(const SSHClient&) = delete;
  SSHClient& operator=(const SSHClient&) = delete;

  ssh_session_struct* session() const { return session_; }
  int fd() const { return fd_; }
  // "host:port" as dialled.
  const std::string& address() const { return address_; }

  // Breaks the connection under whoever is waiting on it (any thread); the
  // owner then sees it fail and destroys the client.
  void Interrupt();

  // The poll events to wait for on fd(): readable, and writable while the
  // library holds output it could not send yet.
  short PollEvents() const;
  // Lets the library read and write what it can without blocking (packets
  // in, queued output out). Fails once the connection has ended, with the
  // library's reason.
  base::Status Process();

  // Sends one keepalive@openssh.com global request asking for a reply,
  // without waiting for it. Fails when the connection is broken.
  base::Status SendKeepalive();
  // How many bytes have arrived from the server so far, as the kernel
  // counts them: a keep-alive is answered once this grows after it was
  // sent, whichever call of the library read the reply.
  uint64_t ReceivedBytes() const;

 private:
  friend base::Result<std::unique_ptr<SSHClient>> sshConnect(const base::Context&,
                                                             const SSHOptions&, const Config&);
  SSHClient() = default;

  ssh_session_struct* session_ = nullptr;
  ssh_event_struct* event_ = nullptr;
  int fd_ = -1;
  std::string address_;
  struct Interrupter;
  std::shared_ptr<Interrupter> interrupter_;
};

// Connects to the configuration's ssh host, port and user with the agent's
// keys. Errors: the signers' own, the known_hosts messages ("host key
// mismatch for …", "… is not in known_hosts; …"), "cannot reach <addr>:
// …", the SSH library's text for a failed handshake or refused login, or
// the context's error.
base::Result<std::unique_ptr<SSHClient>> sshConnect(const base::Context& ctx,
                                                    const SSHOptions& options, const Config& cfg);

// One trial connection with `options` and a keep-alive answered within
// options.keepaliveTimeout; the connection is closed in every case.
base::Status testSSHWithOptions(const base::Context& ctx, const SSHOptions& options,
                                const Config& cfg);
base::Status TestSSH(const base::Context& ctx, const Config& cfg);

}  // namespace varlo::netx
