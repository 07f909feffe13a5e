#include "internal/agentserver/server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agentapi/line.h"
#include "internal/agentapi/protocol.h"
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
       R"({"protocol":1,"app_version":"1.0","error":{"code":"unknown_method","message":"Varlo has no \"nope\" command. Run `varlo help` for the list."}})"},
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
  auto server = MustStart(dir.Socket(), handlers);
  ASSERT_TRUE(server);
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
