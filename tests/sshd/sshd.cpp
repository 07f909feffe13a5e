/*
 * Launches the helper programs as separate processes and hands back an object once the peer is
 * usable, or an error that TRY or a check returns early. Because each object exists before its
 * program starts, such an early return runs its destructor and clears up what was already made.
 * Agent and Socks hold a Process, which spawned its child and so can reap it with waitpid. Server
 * instead learns its pid from a file written by the start script, and follows that process and its
 * sessions through /proc, which ties this code to Linux.
 */
#include "sshd/sshd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "dovecot/dovecot.h"
#include "internal/base/format.h"
#include "internal/base/syserr.h"

extern char** environ;

namespace varlo::sshtest {

namespace fs = std::filesystem;
using base::Errorf;
using dovecottest::RunProcess;

namespace {

// A file that can't be opened reads as an empty string, not an error; Server::Kill relies on this
// to see that a process is gone.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Installed(const char* path) { return access(path, X_OK) == 0; }

base::Result<std::string> TempDir(const char* prefix) {
  // mkdtemp replaces the X's in place, so the template has to be a writable string.
  std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
  if (!mkdtemp(tmpl.data())) return base::MakePathError("mkdtemp", tmpl, errno);
  return tmpl;
}

// sin_port stays 0, which makes the kernel pick a free port at bind; getsockname then reads it
// back. The socket is closed so that the caller's program can bind the number itself.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Waits (at most 10 s) until `ready` holds.
template <class F>
bool WaitFor(F ready) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check, in case the condition came true during the final sleep.
  return ready();
}

bool Listening(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// The agent binds its socket before it listens; only a connection shows it
// is ready.
bool AcceptsUnix(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // sun_path holds 108 bytes on Linux and snprintf would cut a longer path;
  // "/tmp/varlo-agent-XXXXXX/agent.sock" takes 34.
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

}  // namespace

base::Result<std::unique_ptr<Process>> Process::Spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::unique_ptr<Process> p(new Process);
  // posix_spawn does not search PATH, so argv[0] must be a path to the program. It returns the
  // error number directly, which is why rc and not errno is reported.
  int rc = posix_spawn(&p->pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return base::MakePathError("spawn", argv[0], rc);
  return p;
}

Process::~Process() { Stop(); }

void Process::Pause() { kill(pid_, SIGSTOP); }
void Process::Resume() { kill(pid_, SIGCONT); }

void Process::Stop() {
  if (pid_ <= 0) return;
  // A paused process would leave SIGTERM pending, so it is continued first.
  kill(pid_, SIGCONT);
  kill(pid_, SIGTERM);
  // 200 polls of 10 ms give the process about 2 s to exit before SIGKILL.
  for (int i = 0; i < 200; i++) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

base::Result<std::unique_ptr<Server>> Server::Start() {
  if (!Installed("/usr/sbin/sshd") || !Installed("/usr/bin/ssh-keygen")) return ErrNotInstalled;
  std::unique_ptr<Server> s(new Server);
  s->dir_ = TRY(TempDir("varlo-sshd"));
  auto [status, out] =
      TRY(RunProcess({std::string(VARLO_SSHD_SCRIPTS) + "/start-sshd.sh", s->dir_}));
  if (status != 0) return Errorf("sshtest: start-sshd.sh exited with %d", status);
  // HOST_KEY_PUB and PID_FILE name files whose contents are read here, while CLIENT_KEY and
  // LOG_FILE are kept as given.
  auto values = dovecottest::ParseKeyValues(out);
  s->port_ = std::atoi(values["SSH_PORT"].c_str());
  s->client_key_ = values["CLIENT_KEY"];
  s->host_key_ = ReadFile(values["HOST_KEY_PUB"]);
  s->pid_ = std::atoi(ReadFile(values["PID_FILE"]).c_str());
  s->log_file_ = values["LOG_FILE"];
  s->user_ = values["SSH_USER"];
  while (!s->host_key_.empty() && s->host_key_.back() == '\n') s->host_key_.pop_back();
  // atoi turns empty or non-numeric text into 0, so a port or pid that could not be read is caught
  // here.
  if (s->port_ == 0 || s->pid_ <= 0 || s->host_key_.empty()) {
    return Errorf("sshtest: unexpected output of start-sshd.sh: %q", out);
  }
  return s;
}

Server::~Server() {
  Kill();
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

// The kernel lists the listener's direct children as pids separated by spaces: "812 815" gives
// {812, 815}. The list is read anew on each call and is empty once the listener is gone.
std::vector<pid_t> Server::Sessions() const {
  std::vector<pid_t> out;
  std::istringstream in(ReadFile(base::Sprintf("/proc/%d/task/%d/children", pid_, pid_)));
  for (pid_t child; in >> child;) out.push_back(child);
  return out;
}

void Server::Pause() {
  for (pid_t p : Sessions()) kill(p, SIGSTOP);
}

void Server::Resume() {
  for (pid_t p : Sessions()) kill(p, SIGCONT);
}

void Server::DropConnections() {
  for (pid_t p : Sessions()) {
    kill(p, SIGCONT);
    kill(p, SIGKILL);
  }
}

void Server::Kill() {
  if (pid_ <= 0) return;
  // Sessions go first, because they are found through the listener's /proc entry, which disappears
  // with it.
  DropConnections();
  kill(pid_, SIGTERM);
  pid_t pid = pid_;
  WaitFor([&] {
    std::string stat = ReadFile(base::Sprintf("/proc/%d/stat", pid));
    // The state follows the name in parentheses, so "812 (sshd) Z 1" is a zombie and counts as
    // ended.
    return stat.empty() || stat.find(") Z") != std::string::npos;
  });
  pid_ = -1;
}

std::string Server::Log() const { return ReadFile(log_file_); }

base::Result<std::string> Server::KnownHosts(bool hashed) const {
  std::string path = dir_ + (hashed ? "/known_hosts_hashed" : "/known_hosts");
  {
    // The inner block closes the stream, so the text is on file before ssh-keygen opens it.
    std::ofstream out(path);
    out << "# test known_hosts\n"
        << "[127.0.0.1]:" << port_ << " " << host_key_ << "\n";
  }
  if (hashed) {
    auto [status, out] = TRY(RunProcess({"/usr/bin/ssh-keygen", "-q", "-H", "-f", path}));
    if (status != 0) return Errorf("sshtest: ssh-keygen -H exited with %d", status);
    std::error_code ec;
    // ssh-keygen -H rewrites the file in place and keeps the unhashed original as .old.
    fs::remove(path + ".old", ec);
    if (ReadFile(path).find("|1|") == std::string::npos) {
      return Errorf("sshtest: known_hosts was not hashed");
    }
  }
  return path;
}

base::Result<std::string> Server::WrongKnownHosts() const {
  std::string key = dir_ + "/other_host_key";
  std::error_code ec;
  // ssh-keygen asks before overwriting a key, so an earlier call's pair is removed first.
  fs::remove(key, ec);
  fs::remove(key + ".pub", ec);
  auto [status, out] =
      TRY(RunProcess({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key}));
  if (status != 0) return Errorf("sshtest: ssh-keygen exited with %d", status);
  std::string path = dir_ + "/known_hosts_wrong";
  std::ofstream out2(path);
  out2 << "[127.0.0.1]:" << port_ << " " << ReadFile(key + ".pub");
  return path;
}

base::Result<std::unique_ptr<Agent>> Agent::Start(const std::string& key_file) {
  if (!Installed("/usr/bin/ssh-agent") || !Installed("/usr/bin/ssh-add")) return ErrNotInstalled;
  std::unique_ptr<Agent> a(new Agent);
  a->dir_ = TRY(TempDir("varlo-agent"));
  a->socket_ = a->dir_ + "/agent.sock";
  // With -D the agent stays in the foreground, so the spawned pid is the agent itself and Stop
  // reaches it.
  a->proc_ = TRY(Process::Spawn({"/usr/bin/ssh-agent", "-D", "-a", a->socket_}));
  if (!WaitFor([&] { return AcceptsUnix(a->socket_); })) {
    return Errorf("sshtest: ssh-agent is not accepting connections");
  }
  if (!key_file.empty()) {
    // ssh-add finds the agent through the environment only.
    auto [status, out] = TRY(RunProcess(
        {"/usr/bin/env", "SSH_AUTH_SOCK=" + a->socket_, "/usr/bin/ssh-add", "-q", key_file}));
    if (status != 0) return Errorf("sshtest: ssh-add exited with %d", status);
  }
  return a;
}

Agent::~Agent() {
  // Stops the agent before its folder is removed; left to member destruction, it would stop only
  // afterwards.
  proc_.reset();
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

base::Result<std::unique_ptr<Socks>> Socks::Start(const std::string& listen) {
  if (!Installed("/usr/bin/microsocks")) return ErrNotInstalled;
  std::unique_ptr<Socks> s(new Socks);
  s->port_ = FreePort();
  s->proc_ =
      TRY(Process::Spawn({"/usr/bin/microsocks", "-i", listen, "-p", std::to_string(s->port_)}));
  if (listen == "127.0.0.1" && !WaitFor([&] { return Listening(s->port_); })) {
    return Errorf("sshtest: microsocks is not listening");
  }
  return s;
}

}  // namespace varlo::sshtest
