// The built varlo-cli as agents run it: the socket found through VARLO_DB,
// the agent named from the environment, and an interrupt while it waits.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/varlo-cli/clitest.h"

extern char** environ;

namespace varlo::cli {
namespace {

using namespace std::chrono_literals;
using testing::fakeServer;

// A started program. The caller must reap pid, and ReadAll closes the read ends out and err. A pid
// of -1 means that nothing was started.
struct child {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

// Starts varlo-cli with `args` and the environment plus `extra`; VARLO_,
// XDG_ and CLAUDECODE variables of the test's own environment are left out.
// Standard input is /dev/null unless `in` names a descriptor to read.
child Start(const std::vector<std::string>& args, const std::vector<std::string>& extra,
            int in = -1) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("VARLO_") || kv.starts_with("XDG_") || kv.starts_with("CLAUDECODE="))
      continue;
    env.emplace_back(kv);
  }
  // Added after the filter, so the VARLO_ and CLAUDECODE values a test sets itself get through.
  env.insert(env.end(), extra.begin(), extra.end());
  std::vector<char*> argv{const_cast<char*>(VARLO_CLI_PATH)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // These pointers lead into the strings of env, which must not change or grow until posix_spawn
  // has returned.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2], err[2];
  // Close-on-exec keeps the pipe ends out of the child; the copies that dup2 makes on 1 and 2 stay
  // open there.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  if (in >= 0) {
    posix_spawn_file_actions_adddup2(&fa, in, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  child c;
  if (posix_spawn(&c.pid, VARLO_CLI_PATH, &fa, nullptr, argv.data(), envp.data()) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  c.out = out[0];
  c.err = err[0];
  return c;
}

// Reads until end of file, which comes only when no process holds the write end any more. That is
// why Start closes its own copies.
std::string ReadAll(int fd) {
  std::string s;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return s;
}

struct finished {
  int status = -1;
  std::string out;
  std::string err;
};

finished Wait(child c) {
  finished f;
  std::string err;
  // Both pipes are drained at the same time: a child blocked on a full error pipe would never
  // close its output, and the read below would hang.
  std::thread err_reader([&] { err = ReadAll(c.err); });
  f.out = ReadAll(c.out);
  err_reader.join();
  f.err = err;
  int st = 0;
  ::waitpid(c.pid, &st, 0);
  // A program ended by a signal has no exit status and is reported as -1.
  f.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return f;
}

TEST(MainTest, FindsTheSocketAndNamesTheAgent) {
  fakeServer server(fakeServer::Result(Json::array()));
  const std::string db = "VARLO_DB=" + server.dir() + "/varlo.db";
  auto plain = Wait(Start({"accounts", "--json"}, {db, "CLAUDECODE=1"}));
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, "[]\n");
  auto named = Wait(Start({"--agent", "  Nightly job ", "accounts"}, {db, "CLAUDECODE=1"}));
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(named.out, "No accounts are configured in Varlo.\n");
  // Each Wait returned after its program had ended, so the requests stand in the order of the two
  // runs.
  auto sent = server.decoded();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Agent, "Claude Code");
  EXPECT_EQ(sent[1].Agent, "Nightly job");
  EXPECT_EQ(sent[0].ClientVersion, "dev");
}

TEST(MainTest, NotRunningAndUnlocatable) {
  testing::tempDir empty;
  auto gone = Wait(Start({"accounts"}, {"VARLO_DB=" + empty.path() + "/varlo.db"}));
  EXPECT_EQ(gone.status, 3);
  EXPECT_EQ(gone.err,
            "varlo-cli: Varlo is not running. Ask the user to open Varlo, then try again.\n");
  // "Work" has a capital letter, so no socket path can be formed. With --json the error is
  // expected on standard output.
  auto bad = Wait(Start({"--json", "accounts"}, {"VARLO_PROFILE=Work", "HOME=" + empty.path()}));
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(
      bad.out,
      R"({"error":{"code":"internal","message":"locate Varlo's agent socket: invalid VARLO_PROFILE \"Work\": must match [a-z0-9-]+"}})"
      "\n");
  // The same bad profile does no harm here, because help must work without a socket.
  auto help = Wait(Start({"help"}, {"VARLO_PROFILE=Work"}));
  EXPECT_EQ(help.status, 0);
}

TEST(MainTest, InterruptWhileWaitingEndsWithContextCanceled) {
  fakeServer server([](const std::string&) { return std::nullopt; });  // never answers
  child c = Start({"--json", "outbox"}, {"VARLO_DB=" + server.dir() + "/varlo.db"});
  ASSERT_GT(c.pid, 0);
  // Waits up to 60 s (6000 times 10 ms) for the request, so that the interrupt arrives while the
  // program awaits its answer.
  for (int i = 0; i < 6000 && server.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(server.requests().empty());
  ::kill(c.pid, SIGINT);
  auto f = Wait(c);
  // Status 1 shows that the program ended by itself; death by SIGINT would give -1.
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.out, R"({"error":{"code":"internal","message":"context canceled"}})"
                   "\n");
}

// Whether the process blocks SIGINT (varlo-cli does once it reads
// interrupts itself).
bool BlocksInterrupt(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigBlk:")) {
      // The mask is hexadecimal, with signal n at bit n - 1. SIGINT is 2, so a mask ending in 2
      // counts as blocked.
      return (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGINT - 1))) != 0;
    }
  }
  return false;
}

TEST(MainTest, InterruptWhileReadingTheBodyFromStandardInput) {
  testing::tempDir empty;
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  // The write end stays open: the body never ends on its own.
  child c = Start({"--json", "draft", "new", "--account", "a@example.com", "--body-file", "-"},
                  {"VARLO_DB=" + empty.path() + "/varlo.db"}, in[0]);
  ::close(in[0]);
  ASSERT_GT(c.pid, 0);
  // Before SIGINT is blocked it would simply kill the program. Once blocked it stays pending until
  // the signalfd is read, so the test need not know whether the read has begun.
  for (int i = 0; i < 6000 && !BlocksInterrupt(c.pid); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(BlocksInterrupt(c.pid));
  ::kill(c.pid, SIGINT);
  // Ends the input if the interrupt did not end the run, so the test ends.
  int st = 0;
  bool ended = false;
  // Polls for at most 10 s instead of calling Wait, which would block for good if the interrupt
  // had no effect.
  for (int i = 0; i < 1000 && !ended; ++i) {
    ended = ::waitpid(c.pid, &st, WNOHANG) == c.pid;
    if (!ended) std::this_thread::sleep_for(10ms);
  }
  ::close(in[1]);
  if (!ended) ::waitpid(c.pid, &st, 0);
  EXPECT_TRUE(ended) << "the interrupt did not end the read";
  EXPECT_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : -1, 1);
  // The program has already been reaped, but its short output still sits in the pipe.
  EXPECT_EQ(ReadAll(c.out), R"({"error":{"code":"internal","message":"context canceled"}})"
                            "\n");
  // Called only to close the descriptor.
  ReadAll(c.err);
}

}  // namespace
}  // namespace varlo::cli
