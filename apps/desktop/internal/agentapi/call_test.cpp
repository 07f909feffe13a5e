/*
 * Runs Call against real Unix sockets in temporary directories. In most tests a OneShot accepts
 * one connection on its own thread and a lambda plays the desktop program: it reads the request
 * line, then answers, closes or stays silent. The tests then check the result or the error that
 * Call returns. The OneShot destructor joins that thread, so a lambda must end once the client has
 * gone.
 */
#include "internal/agentapi/call.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/agentapi/line.h"
#include "internal/base/json.h"

namespace varlo::agentapi {
namespace {

using namespace std::chrono_literals;

// mkdtemp fills in the X's in place and creates a new directory, so the path is unique, but the
// socket file does not exist yet. The caller removes the directory. Returns an empty string on
// failure.
std::string TempSocketPath() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "varlo-call-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return "";
  return tmpl + "/agent.sock";
}

// Binding creates the socket file. With `listen` false the file is there but connections to it are
// refused. Returns -1 when the bind fails.
int Listen(const std::string& path, bool listen = true) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path has to be shorter than sun_path; the zeroed `addr` then supplies the ending NUL.
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  if (listen) ::listen(fd, 4);
  return fd;
}

// Looks just at the last byte received, which is enough because the client sends one line and then
// waits. On end of file or an error it returns what has come so far, possibly nothing.
std::string ReadRequestLine(int conn) {
  std::string line;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(conn, buf, sizeof buf);
    if (n <= 0) return line;
    line.append(buf, static_cast<size_t>(n));
    if (line.back() == '\n') return line;
  }
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a departed client into an error; SIGPIPE would end the whole
    // test program.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// A server for one connection, run by `serve` on its own thread.
class OneShot {
 public:
  explicit OneShot(std::function<void(int conn)> serve) : path_(TempSocketPath()) {
    // The socket is listening before the constructor returns, so a client can connect even if the
    // thread has not reached accept yet.
    fd_ = Listen(path_);
    thread_ = std::thread([this, serve = std::move(serve)] {
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      serve(conn);
      ::close(conn);
    });
  }
  // Shutting down the listener wakes a thread still blocked in accept, as happens when Call never
  // connects. The descriptor is closed after the join, so the thread cannot use a number that has
  // been given to something else.
  ~OneShot() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    std::filesystem::remove_all(std::filesystem::path(path_).parent_path());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::thread thread_;
};

base::Context Guarded() {
  // Only keeps a broken test from hanging.
  static auto guard = base::Context::WithTimeout(base::Context::Background(), 60s);
  // The static is created once, so the 60 seconds run from the first call and are shared by the
  // tests that use it.
  return guard.first;
}

TEST(CallTest, SendsOneRequestLineAndReturnsTheResult) {
  std::string got;
  OneShot server([&](int conn) {
    // Filled before the answer is sent, so it is complete by the time Call has returned.
    got = ReadRequestLine(conn);
    WriteAll(conn, R"({"protocol":1,"app_version":"1.2.3","result":{"b":1,"a":[true]}})" "\n");
  });
  // The 7 is overwritten by Call, which is why the line below carries protocol 1.
  Request req{7, "accounts", Json{{"x", "<&>"}}, "Claude Code", "dev"};
  auto r = Call(Guarded(), server.path(), req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(got,
            R"({"protocol":1,"method":"accounts","params":{"x":"\u003c\u0026\u003e"},)"
            R"("agent":"Claude Code","client_version":"dev"})" "\n");
  // "b" stays ahead of "a": the result keeps the order in which it was sent.
  EXPECT_EQ(base::EncodeJSON(*r->Result), R"({"b":1,"a":[true]})");
  EXPECT_EQ(r->AppVersion, "1.2.3");
}

TEST(CallTest, AnswerErrorsAndBrokenAnswers) {
  struct Case {
    const char* name;
    std::string answer;  // written after the request is read, then closed
    std::string want;    // the error's text
    int64_t retry = 0;
  };
  // An empty `want` marks a case that succeeds: a final line without its newline is still accepted
  // when the connection ends.
  const Case cases[] = {
      {"agent error", R"({"protocol":1,"error":{"code":"rate_limited","message":"Slow down.","retry_after_seconds":30}})" "\n",
       "rate_limited: Slow down.", 30},
      {"closed without answer", "", "read response from Varlo: EOF"},
      {"not json", "hello\n", "decode response from Varlo: "},
      {"last line without newline", R"({"protocol":1,"result":null})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneShot server([&](int conn) {
      ReadRequestLine(conn);
      WriteAll(conn, c.answer);
    });
    auto r = Call(Guarded(), server.path(), Request{1, "accounts", std::nullopt, "", ""});
    if (c.want.empty()) {
      EXPECT_TRUE(r);
      continue;
    }
    ASSERT_FALSE(r);
    // Compares the beginning only, as the JSON parser's own wording follows "decode response from
    // Varlo: ".
    EXPECT_TRUE(r.error().text().starts_with(c.want)) << r.error().text();
    if (c.retry != 0) {
      const Error* e = AsError(r.error());
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->RetryAfterSeconds, c.retry);
    }
  }
}

TEST(CallTest, NothingListeningIsAppNotRunning) {
  // The directory exists but holds no socket file, so the connection attempt fails straight away.
  std::string missing = TempSocketPath();
  auto r = Call(Guarded(), missing, Request{1, "accounts", std::nullopt, "", ""});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrAppNotRunning));

  // A file left behind by a program that ended: bound, nobody accepting.
  int stale = Listen(missing, /*listen=*/false);
  ASSERT_GE(stale, 0);
  r = Call(Guarded(), missing, Request{1, "accounts", std::nullopt, "", ""});
  ::close(stale);
  std::filesystem::remove_all(std::filesystem::path(missing).parent_path());
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrAppNotRunning));

  // A listener whose backlog is full refuses at once.
  {
    std::string busy = TempSocketPath();
    int fd = Listen(busy, /*listen=*/false);
    ASSERT_EQ(::listen(fd, 0), 0);
    // Linux still queues one connection with a backlog of 0. This socket takes that place, so the
    // one made by Call finds the queue full. It is non-blocking so that the setup itself cannot
    // hang.
    int first = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, busy.data(), busy.size());
    ::connect(first, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    r = Call(Guarded(), busy, Request{1, "accounts", std::nullopt, "", ""});
    ::close(first);
    ::close(fd);
    std::filesystem::remove_all(std::filesystem::path(busy).parent_path());
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrAppNotRunning));
  }

  // A context that ended before the connection counts the same.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  // A server is listening, so the error can come only from the cancelled context.
  OneShot server([](int) {});
  r = Call(ctx, server.path(), Request{1, "accounts", std::nullopt, "", ""});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrAppNotRunning));
}

TEST(CallTest, RequestOfMaxMessageBytesIsRefusedBeforeSending) {
  // The encoded request's size without the text of its parameter.
  const size_t overhead = base::EncodeJSON(Json(Request{1, "m", Json(""), "", ""})).size();
  // The two sides of the limit: 50331647 bytes are sent and, with the newline, arrive as 50331648;
  // a request of 50331648 bytes is refused.
  for (size_t encoded : {MaxMessageBytes - 1, MaxMessageBytes}) {
    SCOPED_TRACE(encoded);
    size_t received = 0;
    OneShot server([&](int conn) {
      // For the refused request Call has already connected, so the server sees the connection
      // close with nothing received and sends no answer.
      received = ReadRequestLine(conn).size();
      if (received > 0) WriteAll(conn, "{\"protocol\":1,\"result\":true}\n");
    });
    auto r = Call(Guarded(), server.path(),
                  Request{1, "m", Json(std::string(encoded - overhead, 'a')), "", ""});
    if (encoded < MaxMessageBytes) {
      EXPECT_TRUE(r) << r.error().text();
      EXPECT_EQ(received, MaxMessageBytes);  // the line with its newline
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "invalid_input: request is larger than 50331648 bytes");
  }
}

TEST(CallTest, AnswerLongerThanTheLimitIsRefused) {
  OneShot server([](int conn) {
    ReadRequestLine(conn);
    // No newline is sent, so the client has to give up on length alone. The server's write may
    // then fail partway, which ends its thread.
    WriteAll(conn, std::string(MaxMessageBytes + 1, 'x'));
  });
  auto r = Call(Guarded(), server.path(), Request{1, "m", std::nullopt, "", ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid_input: message is larger than 50331648 bytes");
}

TEST(CallTest, DeadlineAndCancelEndAWaitForTheAnswer) {
  // The server reads the request and then waits for the client to leave.
  auto silent = [](int conn) {
    ReadRequestLine(conn);
    char c;
    // Blocks until Call closes its socket and the read returns 0, which lets the server thread end
    // and be joined.
    while (::read(conn, &c, 1) > 0) {
    }
  };
  {
    OneShot server(silent);
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 200ms);
    auto r = Call(ctx, server.path(), Request{1, "m", std::nullopt, "", ""});
    cancel();
    ASSERT_FALSE(r);
    // The wait inside Call times out with its own error, but the caller gets the context's error
    // because the deadline has passed.
    EXPECT_EQ(r.error().text(), "context deadline exceeded");
  }
  {
    OneShot server(silent);
    auto [ctx, cancel] = base::Context::WithCancel(Guarded());
    std::thread interrupt([&, cancel = cancel] {
      // Gives Call time to connect and start waiting. A cancellation before the connection would
      // give ErrAppNotRunning instead.
      std::this_thread::sleep_for(100ms);
      cancel();
    });
    auto r = Call(ctx, server.path(), Request{1, "m", std::nullopt, "", ""});
    // Joined before the assertions, because a failed ASSERT returns at once and destroying a
    // running thread object ends the program.
    interrupt.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "context canceled");
  }
}

}  // namespace
}  // namespace varlo::agentapi
