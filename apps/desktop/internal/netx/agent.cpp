/*
 * Finds the user's SSH agent and asks it over its Unix socket how many keys it holds, without
 * reading the keys themselves. agentSigners feeds the process's environment to FindAgentSocket and
 * passes the path found to AgentKeysAt, which connects, sends one request and reads the answer's
 * 5-byte head and 4-byte count. One deadline, set on entry, covers both reads, so a slow head
 * leaves less time for the count.
 */
#include "internal/netx/agent.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "internal/base/format.h"
#include "internal/base/syserr.h"
#include "internal/netx/fdio.h"

namespace varlo::netx {

namespace {

using Clock = FDClock;

constexpr uint8_t kRequestIdentities = 11;  // SSH2_AGENTC_REQUEST_IDENTITIES
constexpr uint8_t kIdentitiesAnswer = 12;   // SSH2_AGENT_IDENTITIES_ANSWER
constexpr uint8_t kFailure = 5;             // SSH_AGENT_FAILURE
// The agent's answer is read whole; a real one holds a few keys of a few
// hundred bytes each.
constexpr uint32_t kMaxAnswer = 256 * 1024;

bool IsSocket(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

struct FD {
  int fd = -1;
  ~FD() {
    if (fd >= 0) close(fd);
  }
};

uint32_t BigEndian32(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

}  // namespace

std::string FindAgentSocket(const std::function<std::string(const char*)>& getenv) {
  std::string sock = getenv("SSH_AUTH_SOCK");
  // A path set here is returned without a check, so a stale one fails later in AgentKeysAt instead
  // of falling through to the runtime folder.
  if (!sock.empty()) return sock;
  std::string runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime.empty()) return "";
  for (const char* rel : {"/gcr/ssh", "/keyring/ssh", "/ssh-agent.socket"}) {
    if (IsSocket(runtime + rel)) return runtime + rel;
  }
  return "";
}

base::Result<AgentKeys> AgentKeysAt(const std::string& socket, std::chrono::milliseconds timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr starts zeroed and the path must be shorter than sun_path, so a zero byte always follows
  // the copied path; where sun_path has 108 bytes, 107 is the longest path accepted.
  if (socket.size() >= sizeof addr.sun_path) {
    return base::Errorf("cannot connect to ssh-agent: %w",
                        base::MakePathError("dial unix", socket, ENAMETOOLONG));
  }
  std::memcpy(addr.sun_path, socket.data(), socket.size());
  FD fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (fd.fd < 0 || connect(fd.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return base::Errorf("cannot connect to ssh-agent: %w",
                        base::MakePathError("dial unix", socket, errno));
  }
  // A message is a 4-byte big-endian length followed by that many bytes: here length 1, for the
  // type byte alone.
  const char request[5] = {0, 0, 0, 1, static_cast<char>(kRequestIdentities)};
  if (send(fd.fd, request, sizeof request, MSG_NOSIGNAL) != sizeof request) {
    return base::Errorf("ssh-agent: %w", base::Error::New(base::ErrnoText(errno)));
  }
  char head[5];
  if (auto st = ReadFull(fd.fd, head, sizeof head, deadline); !st) {
    return base::Errorf("ssh-agent: %w", st.error());
  }
  uint32_t len = BigEndian32(head);
  uint8_t type = static_cast<uint8_t>(head[4]);
  if (type == kFailure) return base::Errorf("ssh-agent: %w", base::Errorf("agent refused"));
  // The length includes the type byte already read and the 4-byte count that follows, so an answer
  // with no keys has length 5 and anything shorter has no room for a count.
  if (type != kIdentitiesAnswer || len < 5 || len > kMaxAnswer) {
    return base::Errorf("ssh-agent: %w", base::Errorf("unexpected answer type %d", int(type)));
  }
  char count[4];
  if (auto st = ReadFull(fd.fd, count, sizeof count, deadline); !st) {
    return base::Errorf("ssh-agent: %w", st.error());
  }
  uint32_t n = BigEndian32(count);
  if (n == 0) return base::Errorf("ssh-agent has no identities; run ssh-add to load your key");
  return AgentKeys{socket, n};
}

base::Result<AgentKeys> agentSigners() {
  // std::getenv gives null for an unset variable, and a std::string must not be built from null.
  std::string sock = FindAgentSocket([](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  });
  if (sock.empty()) return base::Errorf("no ssh-agent found (SSH_AUTH_SOCK is not set)");
  return AgentKeysAt(sock);
}

}  // namespace varlo::netx
