#include "internal/agentserver/server.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agentapi/line.h"
#include "internal/agentapi/protocol.h"
#include "internal/agentserver/backend_api.h"
#include "internal/agentserver/sockettest.h"

namespace varlo::agentserver {
namespace {

using namespace testing;  // NOLINT

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;

// An open switch the test flips.
struct Switch {
  std::atomic<bool> on{true};
  Gate Make() {
    return NewGate({[this]() -> base::Result<bool> { return on.load(); }});
  }
};

std::unique_ptr<Server> MustStart(const std::string& path, Handlers handlers, Gate gate = nullptr,
                                  std::chrono::nanoseconds timeout = {}) {
  auto s = Server::Start({path, "1.0", std::move(handlers), std::move(gate), timeout});
  EXPECT_TRUE(s) << s.error().text();
  return s ? std::move(*s) : nullptr;
}

// Accounts and levels for the access check.
struct FakeAccounts : AccountLister, AccessLevels {
  base::Result<std::vector<model::Account>> List() override {
    return std::vector<model::Account>{{.ID = "a1", .Email = "Ann@Example.org"},
                                       {.ID = "a2", .Email = "bob@example.org"}};
  }
  base::Result<std::map<std::string, std::string>> AgentAccessLevels() override {
    return std::map<std::string, std::string>{{"a1", "read"}, {"a2", "write"}};
  }
};

TEST(ServerTest, ChecksInOrder) {
  TempDir dir;
  Switch sw;
  auto accounts = std::make_shared<FakeAccounts>();
  Backend backend{.Accounts = accounts, .Access = accounts};
  // "folders" checks the read level of the account it names, as the read
  // methods do.
  Handlers handlers{
      {"folders",
       [backend](const base::Context&, const Call& call) -> base::Result<agentapi::Json> {
         std::string email = call.Params ? call.Params->value("account", "") : "";
         model::Account a = TRY(backend.accountWithAccess(email, kLevelRead));
         return agentapi::Json{{"account", a.ID}, {"agent", call.Agent}};
       }},
      {"draft.discard",
       [](const base::Context&, const Call&) -> base::Result<agentapi::Json> {
         return base::Errorf("discard: %w", agentapi::Errorf("not_found", "No draft %s.", "d1"));
       }},
      {"outbox",
       [](const base::Context&, const Call&) -> base::Result<agentapi::Json> {
         return base::Error::New("database is locked");
       }},
  };
  auto server = MustStart(dir.Socket(), handlers, sw.Make());
  ASSERT_TRUE(server);
  const std::string path = dir.Socket();

  struct Case {
    std::string name;
    bool access_on;
    std::string request;
    bool close_write;
    std::string answer;
  };
  const std::string internal =
      R"({"protocol":1,"app_version":"1.0","error":{"code":"internal","message":"Varlo could )"
      R"(not complete the request. Details are in Varlo's log."}})";
  const Case cases[] = {
      {"nothing sent", true, "", true,
       R"({"protocol":1,"app_version":"1.0","error":{"code":"invalid_input","message":"Varlo could not read the request."}})"},
      {"half a line, then the end", false, R"({"protocol":1,)", true,
       R"({"protocol":1,"app_version":"1.0","error":{"code":"invalid_input","message":"The request is not valid JSON."}})"},
      {"no protocol number, access off", false, "{\"method\":\"folders\"}\n", false,
       R"({"protocol":1,"app_version":"1.0","error":{"code":"protocol_mismatch","message":"This varlo command speaks protocol 0 but Varlo speaks 1. Reinstall the command line tool from Varlo \u003e Settings \u003e AI."}})"},
      {"unknown method, access off", false, RequestLine("nope"), false,
       R"({"protocol":1,"app_version":"1.0","error":{"code":"unknown_method","message":"Varlo has no \"nope\" command. Run `varlo-cli help` for the list."}})"},
      {"gate refuses", false, RequestLine("folders"), false,
       R"({"protocol":1,"app_version":"1.0","error":{"code":"agent_access_off","message":"Agent access is off. Ask the user to turn on \"Let AI agents use Varlo\" in Varlo \u003e Settings \u003e AI."}})"},
      {"level too low", true,
       RequestLine("folders", agentapi::Json{{"account", " BOB@example.org "}}), false,
       R"({"protocol":1,"app_version":"1.0","error":{"code":"access_denied","message":"Agents have \"None\" access to bob@example.org, and this command needs \"Read only\". Ask the user to change it in Varlo \u003e Settings \u003e AI."}})"},
      {"passes, with an extra top-level key and a CR LF", true,
       "{\"protocol\":1,\"method\":\"folders\",\"params\":{\"account\":\"ann@EXAMPLE.org\"},"
       "\"agent\":\"Claude Code\",\"color\":\"red\"}\r\n",
       false,
       R"({"protocol":1,"app_version":"1.0","result":{"account":"a1","agent":"Claude Code"}})"},
      {"a wrapped agent error keeps its code", true, RequestLine("draft.discard"), false,
       R"({"protocol":1,"app_version":"1.0","error":{"code":"not_found","message":"No draft d1."}})"},
      {"any other error", true, RequestLine("outbox"), false, internal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sw.on = c.access_on;
    EXPECT_EQ(Exchange(path, c.request, c.close_write), c.answer + "\n");
  }
}

TEST(ServerTest, LineBoundThroughTheSocket) {
  TempDir dir;
  auto server = MustStart(dir.Socket(), {});
  ASSERT_TRUE(server);
  // A line at the bound is read whole and reaches the decoder (which stops
  // at its first byte, keeping this test quick; the benchmark sends a valid
  // one). One byte more, from a sender that keeps going, is refused without
  // waiting for the rest.
  const std::string at_bound(agentapi::MaxMessageBytes, 'x');
  EXPECT_EQ(
      Exchange(dir.Socket(), at_bound + "\n"),
      R"({"protocol":1,"app_version":"1.0","error":{"code":"invalid_input","message":"The request is not valid JSON."}})"
      "\n");
  EXPECT_EQ(
      Exchange(dir.Socket(), at_bound + "x" + std::string(1 << 22, ' ') + "\n"),
      R"({"protocol":1,"app_version":"1.0","error":{"code":"invalid_input","message":"message is larger than 50331648 bytes"}})"
      "\n");
}

TEST(ServerTest, StalledHalfLineEndsAtTheRequestTimeout) {
  TempDir dir;
  auto server = MustStart(dir.Socket(), {}, nullptr, milliseconds(300));
  ASSERT_TRUE(server);
  int fd = Connect(dir.Socket());
  ASSERT_GE(fd, 0);
  WriteAll(fd, R"({"protocol":1,"meth)");
  ::testing::internal::CaptureStderr();
  // The connection ends at its deadline: no answer can be written then.
  EXPECT_EQ(ReadAll(fd), "");
  ::close(fd);
  ASSERT_TRUE(server->Close());
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("agent request: method=unread outcome=invalid_input_unsent duration_ms="));
}

TEST(ServerTest, SixtyFourConcurrentClients) {
  TempDir dir;
  constexpr int kClients = 64;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  // Every handler waits until all have arrived: only concurrent serving
  // gets past it.
  Handlers handlers{
      {"status", [&](const base::Context& ctx, const Call& call) -> base::Result<agentapi::Json> {
         std::unique_lock lock(mu);
         ++arrived;
         cv.notify_all();
         if (!cv.wait_for(lock, kGuard, [&] { return arrived == kClients; })) {
           return base::Error::New("not concurrent");
         }
         return call.Params->at("n");
       }}};
  Config config{dir.Socket(), "1.0", handlers, nullptr, {}};
  config.MaxConnections = kClients;
  auto server = Server::Start(std::move(config));
  ASSERT_TRUE(server) << server.error().text();
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < kClients; ++i) {
    answers.push_back(std::async(std::launch::async, [&, i] {
      return Exchange(dir.Socket(), RequestLine("status", agentapi::Json{{"n", i}}));
    }));
  }
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(answers[i].get(),
              R"({"protocol":1,"app_version":"1.0","result":)" + std::to_string(i) + "}\n");
  }
}

constexpr milliseconds kFloodIdle{2000};

// The server of the flood test below, run in a process of its own (this
// test program again) so that its address space can be limited:
// VARLO_AGENT_FLOOD_SOCKET names the socket, VARLO_AGENT_FLOOD_CAP the
// connection cap and VARLO_AGENT_FLOOD_HEADROOM_MB the room it gets above
// its present size (0: no limit). It serves until its standard input ends.
TEST(FloodServerProcess, Serve) {
  const char* socket_path = std::getenv("VARLO_AGENT_FLOOD_SOCKET");
  if (socket_path == nullptr) return;  // only as the child of the flood test
  const size_t headroom_mb =
      std::strtoul(std::getenv("VARLO_AGENT_FLOOD_HEADROOM_MB"), nullptr, 10);
  if (headroom_mb > 0) {
    size_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    rlim_t limit = pages * sysconf(_SC_PAGESIZE) + (headroom_mb << 20);
    rlimit rl{limit, limit};
    ASSERT_EQ(setrlimit(RLIMIT_AS, &rl), 0);
  }
  Handlers handlers{
      {"status", [](const base::Context&, const Call&) -> base::Result<agentapi::Json> {
         return agentapi::Json("fine");
       }}};
  Config config{socket_path, "1.0", handlers, nullptr, {}};
  config.MaxConnections = std::strtoul(std::getenv("VARLO_AGENT_FLOOD_CAP"), nullptr, 10);
  config.IdleTimeout = kFloodIdle;
  auto server = Server::Start(std::move(config));
  ASSERT_TRUE(server) << server.error().text();
  std::fputs("READY\n", stdout);
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  EXPECT_TRUE((*server)->Close());
}

// A thousand connections that never send a request, from a local process,
// against a server whose memory is limited as a desktop session might
// limit it: the server keeps within its cap, turns the rest away with an
// answer, closes the idle ones, then answers a normal client, and is still
// running. Without a cap (the second case) each connection wants a thread,
// and the ones that cannot start are turned away the same way instead of
// ending the program.
TEST(ServerTest, AThousandIdleClientsUnderAMemoryLimit) {
  constexpr int kIdle = 1000;
  // Descriptors for the idle connections, here and in the server.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 4096) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &files);
  }
  ASSERT_GE(files.rlim_cur, static_cast<rlim_t>(kIdle + 100));
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer reserves terabytes of address space up front: no limit
  // can apply, and the case without a cap would only start a thousand
  // threads.
  const std::vector<std::pair<int, int>> cases = {{16, 0}};
#else
  const std::vector<std::pair<int, int>> cases = {{16, 2048}, {1 << 20, 2048}};
#endif
  for (auto [cap, headroom_mb] : cases) {
    SCOPED_TRACE(::testing::Message() << "cap " << cap);
    TempDir dir;
    int to_child[2], from_child[2];
    ASSERT_EQ(pipe2(to_child, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(from_child, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args = {self, "--gtest_filter=FloodServerProcess.Serve"};
    std::vector<std::string> env = {"VARLO_AGENT_FLOOD_SOCKET=" + dir.Socket(),
                                    "VARLO_AGENT_FLOOD_CAP=" + std::to_string(cap),
                                    "VARLO_AGENT_FLOOD_HEADROOM_MB=" + std::to_string(headroom_mb)};
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    auto pointers = [](std::vector<std::string>& v) {
      std::vector<char*> out;
      for (auto& s : v) out.push_back(s.data());
      out.push_back(nullptr);
      return out;
    };
    auto argv = pointers(args);
    auto envp = pointers(env);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    FILE* out = fdopen(from_child[0], "r");
    char line[4096];
    std::string ready;
    while (fgets(line, sizeof line, out) != nullptr) {
      ready = line;
      if (ready == "READY\n") break;
    }
    ASSERT_EQ(ready, "READY\n");

    std::vector<int> idle;
    const auto connecting = std::chrono::steady_clock::now();
    for (int i = 0; i < kIdle; ++i) {
      int fd = Connect(dir.Socket());
      ASSERT_GE(fd, 0) << "connection " << i;
      idle.push_back(fd);
    }
    // The cap holds at every moment, not in total: when the server takes
    // longer than the idle time to work through the queue (a loaded
    // machine), the next queued ones take the places of those closed for
    // idling. The idle time is long enough for that to be rare.
    const auto rounds = (std::chrono::steady_clock::now() - connecting) / kFloodIdle + 2;
    // A normal client: turned away while the cap is taken, answered once
    // the idle connections have been closed.
    std::string answer;
    for (int attempt = 0; attempt < 600; ++attempt) {
      answer = Exchange(dir.Socket(), RequestLine("status"));
      if (answer.find("rate_limited") == std::string::npos) break;
      std::this_thread::sleep_for(milliseconds(50));
    }
    EXPECT_EQ(answer, R"({"protocol":1,"app_version":"1.0","result":"fine"})"
                      "\n");

    // Every idle connection was answered and closed: turned away at once,
    // or, within the cap, when it had sent nothing for the idle time.
    int turned_away = 0, timed_out = 0;
    for (int fd : idle) {
      std::string got = ReadAll(fd);
      ::close(fd);
      if (got.find(R"("code":"rate_limited")") != std::string::npos) {
        EXPECT_NE(got.find(R"("retry_after_seconds":1)"), std::string::npos) << got;
        ++turned_away;
      } else if (got.find("Varlo could not read the request.") != std::string::npos) {
        ++timed_out;
      } else {
        ADD_FAILURE() << "unexpected answer: " << got;
      }
    }
    if (cap < kIdle) {
      EXPECT_LE(timed_out, cap * rounds);
    }
    EXPECT_GT(turned_away, 0);

    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the server process ended";
    ::close(to_child[1]);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    fclose(out);
  }
}

// Running out of threads or memory for one connection answers that
// connection "rate_limited" and leaves the server serving: the thread of
// its task will not start, its read buffer cannot be had, or its handler
// runs out of memory.
TEST(ServerTest, NoThreadOrMemoryForAConnectionTurnsItAwayAndServesTheNext) {
  const std::string kBusy =
      R"({"protocol":1,"app_version":"1.0","error":{"code":"rate_limited",)"
      R"("message":"Varlo is busy with other agent requests. Try again shortly.",)"
      R"("retry_after_seconds":1}})"
      "\n";
  const std::string kFine = R"({"protocol":1,"app_version":"1.0","result":"fine"})"
                            "\n";
  struct Case {
    std::string name;
    std::function<void()> thread_fails;  // throws for the first connection
    bool buffer_fails = false;           // no read buffer for the first one
    bool handler_fails = false;          // the first handler runs out of memory
  };
  const std::vector<Case> cases = {
      {"thread refused", [] { throw std::system_error(EAGAIN, std::generic_category()); }},
      {"thread state unallocated", [] { throw std::bad_alloc(); }},
      {"read buffer unallocated", nullptr, true},
      {"handler out of memory", nullptr, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::atomic<int> threads{0}, buffers{0}, calls{0};
    Config config{dir.Socket(), "1.0",
                  Handlers{{"status",
                            [&](const base::Context&, const Call&) -> base::Result<agentapi::Json> {
                              if (c.handler_fails && calls++ == 0) throw std::bad_alloc();
                              return agentapi::Json("fine");
                            }}},
                  nullptr};
    config.StartThread = [&](std::function<void()> fn) {
      if (c.thread_fails && threads++ == 0) c.thread_fails();
      return std::thread(std::move(fn));
    };
    config.AllocateBuffer = [&](size_t n) {
      if (c.buffer_fails && buffers++ == 0) return std::unique_ptr<char[]>();
      return std::make_unique<char[]>(n);
    };
    auto server = Server::Start(std::move(config));
    ASSERT_TRUE(server) << server.error().text();
    EXPECT_EQ(Exchange(dir.Socket(), RequestLine("status")), kBusy);
    EXPECT_EQ(Exchange(dir.Socket(), RequestLine("status")), kFine);
    EXPECT_TRUE((*server)->Close());
  }
}

TEST(ServerTest, CloseConnectionsDropsOpenRequestsAndKeepsListening) {
  TempDir dir;
  std::promise<void> started;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> calls{0};
  Handlers handlers{
      {"status", [&](const base::Context&, const Call&) -> base::Result<agentapi::Json> {
         if (calls++ == 0) {
           started.set_value();
           released.wait_for(kGuard);
         }
         return agentapi::Json("done");
       }}};
  auto server = MustStart(dir.Socket(), handlers);
  ASSERT_TRUE(server);
  ::testing::internal::CaptureStderr();
  auto first =
      std::async(std::launch::async, [&] { return Exchange(dir.Socket(), RequestLine("status")); });
  ASSERT_EQ(started.get_future().wait_for(kGuard), std::future_status::ready);
  server->CloseConnections();
  EXPECT_EQ(first.get(), "");
  // Still listening.
  EXPECT_EQ(Exchange(dir.Socket(), RequestLine("status")),
            R"({"protocol":1,"app_version":"1.0","result":"done"})"
            "\n");
  release.set_value();
  ASSERT_TRUE(server->Close());
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("agent request: method=status outcome=ok_unsent duration_ms="));
}

// Close does not wait out a handler's deadline: a handler still waiting
// (an agent's send waits up to a minute for its outcome) sees its context
// end, so quitting the program is not held back.
TEST(ServerTest, CloseEndsTheContextOfAHandlerStillWaiting) {
  TempDir dir;
  std::promise<void> started;
  std::atomic<bool> cancelled{false};
  Handlers handlers{
      {"send", [&](const base::Context& ctx, const Call&) -> base::Result<agentapi::Json> {
         started.set_value();
         ctx.WaitFor(kGuard);
         cancelled = ctx.Err() && base::Is(*ctx.Err(), base::ErrCanceled);
         return agentapi::Json("late");
       }}};
  auto server = MustStart(dir.Socket(), handlers);
  ASSERT_TRUE(server);
  auto first =
      std::async(std::launch::async, [&] { return Exchange(dir.Socket(), RequestLine("send")); });
  ASSERT_EQ(started.get_future().wait_for(kGuard), std::future_status::ready);
  ASSERT_TRUE(server->Close());
  EXPECT_TRUE(cancelled.load());
  EXPECT_EQ(first.get(), "");
}

// A handler that ignores its cancelled context holds Close back only for
// the close wait: the socket goes, Close says what is still running, and
// destroying the server waits for the handler.
TEST(ServerTest, CloseGivesUpOnAHandlerThatIgnoresItsContext) {
  TempDir dir;
  std::promise<void> started;
  std::promise<void> release;
  auto released = release.get_future().share();
  Handlers handlers{
      {"send", [&](const base::Context&, const Call&) -> base::Result<agentapi::Json> {
         started.set_value();
         released.wait();
         return agentapi::Json("late");
       }}};
  Config config{dir.Socket(), "1.0", handlers, nullptr};
  config.CloseWait = milliseconds(200);
  auto server = Server::Start(std::move(config));
  ASSERT_TRUE(server) << server.error().text();
  auto first =
      std::async(std::launch::async, [&] { return Exchange(dir.Socket(), RequestLine("send")); });
  ASSERT_EQ(started.get_future().wait_for(kGuard), std::future_status::ready);
  auto closed = std::async(std::launch::async, [&] { return (*server)->Close(); });
  bool ended = closed.wait_for(kGuard / 2) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(ended);
  base::Status st = closed.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "agent requests still running after 200ms: count=1");
  EXPECT_FALSE(std::filesystem::exists(dir.Socket()));
  server->reset();
  EXPECT_EQ(first.get(), "");
}

TEST(ServerTest, LifecycleOfTheSocketFile) {
  TempDir dir;
  const std::string path = dir.Socket();
  // A socket file left by a crashed run: bound, never listened on, never
  // removed.
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = Address(path);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  auto server = MustStart(path, {});
  ASSERT_TRUE(server);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second server for the same profile touches nothing.
  auto second = Server::Start({path, "", {}, nullptr, {}});
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), ErrAlreadyServing));
  EXPECT_EQ(Exchange(path, RequestLine("x")).substr(0, 13), R"({"protocol":1)");

  ASSERT_TRUE(server->Close());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(server->Close());

  // Something else answering on the path (without the lock) is not removed.
  int other = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = Address(path);
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(other, 4), 0);
  auto third = Server::Start({path, "", {}, nullptr, {}});
  ASSERT_FALSE(third);
  EXPECT_TRUE(base::Is(third.error(), ErrAlreadyServing));
  EXPECT_TRUE(std::filesystem::exists(path));
  ::close(other);
}

TEST(ServerTest, StartForTheProfile) {
  TempDir dir;
  ::testing::internal::CaptureStderr();
  auto first = startAgentServer(dir.path(), {}, nullptr);
  ASSERT_TRUE(first);
  EXPECT_EQ(startAgentServer(dir.path() + "/", {}, nullptr), nullptr);
  EXPECT_EQ(startAgentServer(dir.path() + "/" + std::string(120, 'n'), {}, nullptr), nullptr);
  ASSERT_TRUE(first->Close());
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("agent server started"));
  EXPECT_THAT(log, HasSubstr("agent server not started: another process serves this profile"));
  EXPECT_THAT(log, HasSubstr("resolve agent socket failed: class=error"));
  EXPECT_THAT(log, HasSubstr("agent server stopped"));
}

// Two programs starting at once used to race between probing, removing and
// listening, so one could delete the other's live socket and both believed
// they served. Under the lock exactly one wins, and its socket answers.
TEST(ServerTest, SimultaneousStartsHaveOneWinner) {
  for (int round = 0; round < 20; ++round) {
    TempDir dir;
    std::promise<void> go;
    auto ready = go.get_future().share();
    auto start = [&] {
      ready.wait();
      return Server::Start({dir.Socket(), "", {}, nullptr, {}});
    };
    auto a = std::async(std::launch::async, start);
    auto b = std::async(std::launch::async, start);
    go.set_value();
    auto ra = a.get();
    auto rb = b.get();
    ASSERT_NE(ra.has_value(), rb.has_value()) << "round " << round;
    const base::Error& lost = ra ? rb.error() : ra.error();
    EXPECT_TRUE(base::Is(lost, ErrAlreadyServing)) << lost.text();
    EXPECT_NE(Exchange(dir.Socket(), RequestLine("x")), "<no connection>");
  }
}

TEST(ServerTest, PeerOfAnotherUserGetsNothing) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to run a client as another user (uid 65534); skipped";
  }
  TempDir dir;
  auto server = MustStart(dir.Socket(), {{"x", [](const base::Context&, const Call&) {
                                            return base::Result<agentapi::Json>(agentapi::Json(1));
                                          }}});
  ASSERT_TRUE(server);
  // Only so that the other user can reach the socket at all: the check
  // under test is the server's own.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(dir.Socket().c_str(), 0666), 0);
  const std::string request = RequestLine("x");
  ::testing::internal::CaptureStderr();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only async-signal-safe calls in the child of a threaded process.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = Address(dir.Socket());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(11);
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // Closed without an answer: the end, or a reset because the request
    // was never read.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) ::_exit(0);
    ::_exit(n > 0 ? 12 : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: could not drop to uid 65534, 11: no connection, "
                                       "12: the server answered, 13: read failed";
  ASSERT_TRUE(server->Close());
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("agent request: outcome=refused_peer"));
}

TEST(ServerTest, PeerCheckRefusesWhatIsNotAUnixPeer) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  EXPECT_TRUE(peerIsCurrentUser(pair[0]));
  ::close(pair[0]);
  ::close(pair[1]);
  int pipes[2];
  ASSERT_EQ(::pipe(pipes), 0);
  EXPECT_FALSE(peerIsCurrentUser(pipes[0]));
  ::close(pipes[0]);
  ::close(pipes[1]);
}

}  // namespace
}  // namespace varlo::agentserver
