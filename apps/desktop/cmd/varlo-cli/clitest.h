// Test helpers for varlo-cli: a scripted agent server on a throwaway socket
// and a runner that drives `run` with string streams.
#pragma once

#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/varlo-cli/cli.h"
#include "internal/agentapi/line.h"
#include "internal/agentapi/protocol.h"
#include "internal/agentserver/sockettest.h"

namespace varlo::cli::testing {

// A throwaway directory, removed with everything in it.
using tempDir = agentserver::testing::TempDir;

// Listens on <temp dir>/agent.sock. For each connection it reads one line,
// records it and writes what the script returns for it (nullopt: writes
// nothing and holds the connection until the server stops), then closes.
class fakeServer {
 public:
  using Script = std::function<std::optional<std::string>(const std::string& request_line)>;

  explicit fakeServer(Script script) : script_(std::move(script)) {
    path_ = dir_.path() + "/agent.sock";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
  }

  // Answers every request with `result` as the method's result.
  static Script Result(agentapi::Json result) {
    return [result](const std::string&) -> std::optional<std::string> {
      agentapi::Response r;
      r.Result = result;
      return agentapi::EncodeLine(r);
    };
  }
  // Answers every request with the agent error.
  static Script Fail(agentapi::Error e) {
    return [e](const std::string&) -> std::optional<std::string> {
      agentapi::Response r;
      r.Error = e;
      return agentapi::EncodeLine(r);
    };
  }

  ~fakeServer() {
    uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(fd_);
    ::close(stop_);
  }

  const std::string& path() const { return path_; }
  std::string dir() const { return dir_.path(); }

  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The requests decoded (tests check method, params and agent).
  std::vector<agentapi::Request> decoded() const {
    std::vector<agentapi::Request> out;
    for (const std::string& line : requests()) {
      if (auto r = agentapi::DecodeRequest(line)) out.push_back(std::move(*r));
    }
    return out;
  }
  // The request lines as JSON (tests compare the params as sent).
  std::vector<agentapi::Json> requestsJSON() const {
    std::vector<agentapi::Json> out;
    for (const std::string& line : requests()) {
      out.push_back(agentapi::Json::parse(line, nullptr, false));
    }
    return out;
  }

 private:
  bool stopping(int timeout_ms, int fd = -1) {
    pollfd fds[2] = {{stop_, POLLIN, 0}, {fd, POLLIN, 0}};
    ::poll(fds, fd < 0 ? 1 : 2, timeout_ms);
    return fds[0].revents != 0;
  }

  void serve() {
    for (;;) {
      if (stopping(-1, fd_)) return;
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::string line;
      bool ended = false;
      while (!ended) {
        if (stopping(-1, conn)) {
          ::close(conn);
          return;
        }
        char buf[65536];
        ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        std::string_view got(buf, static_cast<size_t>(n));
        if (size_t nl = got.find('\n'); nl != std::string_view::npos) {
          got = got.substr(0, nl);
          ended = true;
        }
        line.append(got);
      }
      {
        std::lock_guard lock(mu_);
        requests_.push_back(line);
      }
      std::optional<std::string> answer = script_(line);
      if (!answer) {
        // Holds the connection until the server stops or the client leaves.
        while (!stopping(-1, conn)) {
          char buf[64];
          if (::read(conn, buf, sizeof buf) <= 0) break;
        }
        ::close(conn);
        if (stopping(0)) return;
        continue;
      }
      std::string_view rest = *answer;
      while (!rest.empty()) {
        ssize_t n = ::send(conn, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
      }
      ::close(conn);
    }
  }

  tempDir dir_;
  std::string path_;
  Script script_;
  int fd_ = -1;
  int stop_ = -1;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
};

struct runResult {
  int status = -1;
  std::string out;
  std::string err;
};

struct runOptions {
  std::string socket_path;  // empty: a path where nothing listens
  std::string stdin_text;
  std::string agent = "Test Agent";
  base::Context ctx = base::Context::Background();
  const std::vector<command>* table = nullptr;  // nullptr: the real table
};

// Runs one command line the way main does, with string streams.
inline runResult runCLI(const std::vector<std::string>& args, runOptions opts = {}) {
  std::ostringstream out;
  std::ostringstream err;
  environment env;
  env.Stdin = readerFromString(opts.stdin_text);
  env.Stdout = &out;
  env.Stderr = &err;
  std::string path = opts.socket_path.empty()
                         ? std::string("/nonexistent/varlo-cli-test/agent.sock")
                         : opts.socket_path;
  env.SocketPath = [path]() -> base::Result<std::string> { return path; };
  env.DetectAgent = [agent = opts.agent](std::string_view flag) {
    return flag.empty() ? agent : std::string(flag);
  };
  runResult r;
  r.status = opts.table ? runTable(*opts.table, opts.ctx, args, std::move(env))
                        : run(opts.ctx, args, std::move(env));
  r.out = out.str();
  r.err = err.str();
  return r;
}

// The path of `name` in `dir`.
inline std::string In(const tempDir& dir, std::string_view name) {
  return dir.path() + "/" + std::string(name);
}

// One run against `server`, with `stdin_text` as standard input.
inline runResult runAgainst(const fakeServer& server, const std::vector<std::string>& args,
                            std::string stdin_text = "") {
  return runCLI(args, {.socket_path = server.path(), .stdin_text = std::move(stdin_text)});
}

}  // namespace varlo::cli::testing
