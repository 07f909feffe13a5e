// Test helpers for the agent server's tests: a throwaway directory for the
// socket and a client that speaks one exchange over the real socket.
#pragma once

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/agentapi/line.h"
#include "internal/agentapi/protocol.h"

namespace varlo::agentserver::testing {

using std::chrono::seconds;

// Generous bounds that only stop a broken test from hanging.
constexpr auto kGuard = seconds(60);
// How long a client waits for a reply: longer than the server's own request
// deadline (kDefaultRequestTimeout, 75 seconds), by which the server answers
// every request (with a time-out error at worst). A shorter wait cut off slow
// but correct answers: a request of 35 MB is parsed byte by byte by the JSON
// library, which in the unoptimised sanitizer build on a loaded machine took
// over a minute.
constexpr auto kReplyGuard = seconds(105);

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "varlo-agent-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string Socket() const { return path_ + "/agent.sock"; }

 private:
  std::string path_;
};

inline sockaddr_un Address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

inline int Connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = Address(path);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{std::chrono::duration_cast<seconds>(kReplyGuard).count(), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Everything the server sends until it closes.
inline std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, n);
  }
}

inline void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the server may stop reading and close first
    data.remove_prefix(n);
  }
}

// One exchange: sends `bytes` (from a thread, so that a server that stops
// reading early cannot block the test), then ends the request side when
// `close_write`, and returns the whole answer.
inline std::string Exchange(const std::string& path, std::string bytes, bool close_write = false) {
  int fd = Connect(path);
  if (fd < 0) return "<no connection>";
  std::thread writer([&] {
    WriteAll(fd, bytes);
    if (close_write) ::shutdown(fd, SHUT_WR);
  });
  std::string answer = ReadAll(fd);
  writer.join();
  ::close(fd);
  return answer;
}

inline std::string RequestLine(std::string method,
                               std::optional<agentapi::Json> params = std::nullopt) {
  return agentapi::EncodeLine(agentapi::Request{1, std::move(method), std::move(params), "", ""});
}

}  // namespace varlo::agentserver::testing
