/*
 * Exercises Submit, CheckLogin and Client::DialStartTLS over loopback sockets against three kinds
 * of peer: a fault-injecting server that records commands and messages, a Postfix and Dovecot
 * pair, and a raw TCP listener that plays back fixed bytes. A test typically starts its peer,
 * builds a Server for its port, trusts its certificate through TestOptions, and then checks both
 * the returned error and what the peer recorded. Where the mail servers are not installed, the
 * tests that need them skip. Stalled exchanges run on a second thread through CancelOnceReached,
 * which cancels once a predicate reports progress.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/syserr.h"
#include "internal/provider/provider.h"
#include "internal/smtp/client.h"
#include "internal/smtp/submit.h"
#include "smtp/smtptest.h"

namespace varlo::smtp {
namespace {

using smtptest::FaultOptions;

base::Context Bg() { return base::Context::Background(); }
using smtptest::FaultServer;

// Null has two meanings. When the server is not installed, no failure is recorded; any other start
// error is recorded as a non-fatal failure first. START_OR_SKIP tells the two apart with
// HasFailure().
std::unique_ptr<FaultServer> StartOrSkip(const FaultOptions& options) {
  auto server = FaultServer::Start(options);
  if (!server && base::Is(server.error(), smtptest::ErrNotInstalled)) return nullptr;
  EXPECT_TRUE(server) << server.error().text();
  return server ? std::move(*server) : nullptr;
}

// This is a macro because the return and GTEST_SKIP must leave the test body itself. Inside a loop
// it therefore ends the whole test, not just the current case. Options with a comma between braces
// need parentheses around them, since the preprocessor splits arguments at commas that only braces
// enclose.
#define START_OR_SKIP(var, options)                   \
  auto var = StartOrSkip(options);                    \
  if (!var) {                                         \
    if (HasFailure()) return;                         \
    GTEST_SKIP() << smtptest::ErrNotInstalled.text(); \
  }

// The user is "tester" throughout, and the default password is the one the server accepts, so a
// test asks for a refused login by passing another.
Server ServerFor(const FaultServer& s, std::string security, std::string password = "secret") {
  return Server{"127.0.0.1", s.port(), std::move(security), "tester", std::move(password)};
}

// The server's own CA goes into the TLS configuration; time limits keep their defaults unless a
// test changes them.
Options TestOptions(const FaultServer& s) {
  Options o;
  o.TLSConfig = netconn::TLSConfig{.ca_pem = s.ca_pem()};
  return o;
}

bool Contains(const std::vector<std::string>& lines, std::string_view prefix) {
  // rfind with position 0 can match only at the start of a line, so "AUTH" matches "AUTH PLAIN
  // ..." but not a line that has the word further in.
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

TEST(Submit, DeliversOverImplicitTLSAndSTARTTLS) {
  // "STARTTLS" in capitals is not the exact word, so it means TLS at once.
  for (auto [mode, security] :
       {std::pair{"tls", "tls"}, std::pair{"tls", "STARTTLS"}, std::pair{"starttls", "starttls"}}) {
    SCOPED_TRACE(security);
    START_OR_SKIP(server, FaultOptions{.mode = mode});
    // Four line shapes in one body: a leading dot, a bare LF, a line that already starts with two
    // dots, and a last line with no ending.
    std::string message =
        "Subject: dots\r\n\r\n.leading dot\nbare LF line\r\n..two\r\nlast line without end";
    auto st = Submit(Bg(), ServerFor(*server, security), "me@example.org",
                     {"a@example.org", "b@example.org"}, message, TestOptions(*server));
    ASSERT_TRUE(st) << st.error().text();
    auto got = server->Messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].mail_from, "me@example.org");
    EXPECT_EQ(got[0].rcpt_tos, (std::vector<std::string>{"a@example.org", "b@example.org"}));
    // The parameter is expected even though this message is pure ASCII, so it does not depend on
    // the content.
    EXPECT_EQ(got[0].mail_options, std::vector<std::string>{"BODY=8BITMIME"});
    // Bare LF and the missing ending both become CRLF, while the dots come back unchanged. SMTP
    // receivers strip one leading dot, so "..two" would arrive as ".two" if the sender had not
    // added one.
    EXPECT_EQ(got[0].data,
              "Subject: dots\r\n\r\n.leading dot\r\nbare LF line\r\n..two\r\n"
              "last line without end\r\n");
    auto cmds = server->Commands();
    EXPECT_TRUE(Contains(cmds, "EHLO localhost"));
    EXPECT_TRUE(Contains(cmds, "QUIT"));
    // mode is a const char*, so comparing it directly with a literal would compare addresses; the
    // string_view makes it a comparison of text.
    if (std::string_view(mode) == "starttls") {
      // EHLO, STARTTLS, then EHLO again over TLS before AUTH.
      ASSERT_GE(cmds.size(), 4u);
      EXPECT_EQ(cmds[0], "EHLO localhost");
      EXPECT_EQ(cmds[1], "STARTTLS");
      EXPECT_EQ(cmds[2], "EHLO localhost");
      EXPECT_TRUE(cmds[3].rfind("AUTH PLAIN ", 0) == 0) << cmds[3];
    }
  }
}

TEST(Submit, ServerFaults) {
  struct Case {
    std::string name;
    FaultOptions options;
    std::string security = "tls";
    std::string password = "secret";
    std::vector<std::string> recipients = {"a@example.org"};
    // The defaults describe a failure that delivers nothing and is not a refused login, so each
    // case names only what differs.
    bool ok = false;
    bool auth_failed = false;
    // Zero means that the error carries no Reply, as when STARTTLS is not offered and the client
    // itself gives up.
    int code = 0;             // the reply carried by the error, when any
    std::string text_prefix;  // with PORT for the server's port
    bool delivered = false;
  };
  // The codes follow ClassifyAuthError. 535 and 554 lie within 500 to 599 and become refused
  // logins, even when the 554 is the greeting. 454 lies outside, so that error is returned
  // unchanged and its text starts with the bare code, without an "smtp:" prefix.
  std::vector<Case> cases = {
      {.name = "wrong password",
       .password = "nope",
       .auth_failed = true,
       .code = 535,
       .text_prefix = "smtp: provider: authentication failed: 535 "},
      {.name = "auth 454 is not a refused login",
       .options = {.faults = {"auth454"}},
       .code = 454,
       .text_prefix = "454 4.7.0"},
      {.name = "greeting 421", .options = {.faults = {"greeting421"}}, .code = 421},
      {.name = "greeting 554 counts as a refused login",
       .options = {.faults = {"greeting554"}},
       .auth_failed = true,
       .code = 554},
      {.name = "recipient refused",
       .options = {.faults = {"rcpt550"}},
       .recipients = {"a@example.org", "reject@example.org", "c@example.org"},
       .code = 550,
       .text_prefix = "smtp: send: 550 5.1.1 <reject@example.org>"},
      {.name = "no STARTTLS offered",
       .options = {.mode = "starttls", .faults = {"nostarttls"}},
       .security = "starttls",
       .text_prefix = "smtp: dial 127.0.0.1:PORT: smtp: server doesn't support STARTTLS"},
      {.name = "EHLO refused: HELO",
       .options = {.faults = {"ehlo500"}},
       .ok = true,
       .delivered = true},
      {.name = "QUIT refused after acceptance",
       .options = {.faults = {"quit500"}},
       .ok = true,
       .delivered = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a server of its own, because the faults are set at start and the recorded
    // messages must not carry over to the next case.
    START_OR_SKIP(server, c.options);
    auto st = Submit(Bg(), ServerFor(*server, c.security, c.password), "me@example.org",
                     c.recipients, "Subject: x\r\n\r\nbody\r\n", TestOptions(*server));
    EXPECT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().text());
    // This is checked for failures too. With recipients a, reject and c, the refusal of the second
    // must leave no message at all, not one for the recipient accepted before it.
    EXPECT_EQ(server->Messages().size(), c.delivered ? 1u : 0u);
    if (st) continue;
    EXPECT_EQ(base::Is(st.error(), provider::ErrAuthenticationFailed), c.auth_failed)
        << st.error().text();
    // As looks through the wrapping layers for the server's reply and gives null when there is
    // none, which the next line turns into 0.
    const Reply* reply = base::As<Reply>(st.error());
    EXPECT_EQ(reply ? reply->Code : 0, c.code) << st.error().text();
    if (!c.text_prefix.empty()) {
      std::string want = c.text_prefix;
      if (auto p = want.find("PORT"); p != std::string::npos)
        want.replace(p, 4, std::to_string(server->port()));
      // Only the beginning is compared, which leaves the rest of the server's wording free to
      // vary.
      EXPECT_EQ(st.error().text().substr(0, want.size()), want);
    }
  }
}

// A server that knows only HELO announces no extensions, so MAIL FROM must go out without the BODY
// parameter that the EHLO sessions send.
TEST(Submit, HeloFallbackSendsNoBodyParameter) {
  START_OR_SKIP(server, FaultOptions{.faults = {"ehlo500"}});
  ASSERT_TRUE(Submit(Bg(), ServerFor(*server, "tls"), "me@example.org", {"a@example.org"}, "x\r\n",
                     TestOptions(*server)));
  auto cmds = server->Commands();
  EXPECT_TRUE(Contains(cmds, "HELO localhost"));
  ASSERT_EQ(server->Messages().size(), 1u);
  EXPECT_TRUE(server->Messages()[0].mail_options.empty());
}

TEST(Submit, NoCredentialsWithoutSTARTTLS) {
  START_OR_SKIP(server, (FaultOptions{.mode = "starttls", .faults = {"nostarttls"}}));
  auto st = CheckLogin(Bg(), ServerFor(*server, "starttls"), TestOptions(*server));
  ASSERT_FALSE(st);
  // The cause must still be found beneath the "smtp: dial" wrapping, so callers can test for it
  // without parsing text.
  EXPECT_TRUE(base::Is(st.error(), ErrNoStartTLS));
  // The command log shows that no AUTH line was sent over the unencrypted connection, whatever the
  // returned error says.
  EXPECT_FALSE(Contains(server->Commands(), "AUTH"));
}

TEST(Submit, CheckLogin) {
  START_OR_SKIP(server, FaultOptions{});
  EXPECT_TRUE(CheckLogin(Bg(), ServerFor(*server, "tls"), TestOptions(*server)));
  auto bad = CheckLogin(Bg(), ServerFor(*server, "tls", "wrong"), TestOptions(*server));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), provider::ErrAuthenticationFailed));
  // Both logins above used this one server, so its log covers the accepted and the refused check:
  // neither began a mail transaction.
  EXPECT_FALSE(Contains(server->Commands(), "MAIL"));
}

TEST(Submit, SilentServerAfterDataEndsAtTheLimit) {
  START_OR_SKIP(server, FaultOptions{.faults = {"silent-data"}});
  Options o = TestOptions(*server);
  // Only the wait around the message data is shortened; the earlier steps keep their normal
  // limits, so the timeout can be traced to this one.
  o.DataTimeout = std::chrono::milliseconds(300);
  auto st =
      Submit(Bg(), ServerFor(*server, "tls"), "me@example.org", {"a@example.org"}, "x\r\n", o);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("smtp: send: ", 0), 0u) << st.error().text();
  // The network error has to survive the wrapping, so that a caller can tell a timeout from a
  // refusal.
  const base::NetError* net = base::As<base::NetError>(st.error());
  ASSERT_NE(net, nullptr) << st.error().text();
  EXPECT_TRUE(net->timeout);
}

// A real submission server: Postfix checks the login against Dovecot and
// delivers into its mailboxes over LMTP.
TEST(Submit, RealServerDeliversIntoTheMailbox) {
  auto dovecot = dovecottest::Server::Start({.delivery = true});
  if (!dovecot && base::Is(dovecot.error(), dovecottest::ErrNotInstalled)) GTEST_SKIP();
  ASSERT_TRUE(dovecot) << dovecot.error().text();
  auto postfix = smtptest::Postfix::Start(**dovecot);
  if (!postfix && base::Is(postfix.error(), smtptest::ErrPostfixNotInstalled)) GTEST_SKIP();
  ASSERT_TRUE(postfix) << postfix.error().text();
  Options o;
  o.TLSConfig = netconn::TLSConfig{.ca_pem = (*dovecot)->ca_pem()};
  Server tls{"127.0.0.1", (*postfix)->port(), "tls", "tester", "secret"};
  Server starttls{"127.0.0.1", (*postfix)->starttls_port(), "starttls", "tester", "secret"};
  for (const Server& server : {tls, starttls}) {
    SCOPED_TRACE(server.Security);
    std::string id = base::Sprintf("<%s-1@example.test>", server.Security);
    auto st = Submit(Bg(), server, "tester@example.test", {"tester@example.test"},
                     "Message-ID: " + id + "\r\nSubject: real\r\n\r\n.dot line\r\n", o);
    ASSERT_TRUE(st) << st.error().text() << "\n" << (*postfix)->Log();
  }
  Server wrong = tls;
  wrong.Password = "wrong";
  auto refused = CheckLogin(Bg(), wrong, o);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), provider::ErrAuthenticationFailed))
      << refused.error().text();
  // Delivery is asynchronous; wait for both messages with a generous guard.
  std::string inbox = (*dovecot)->dir() + "/mail/tester/new";
  std::vector<std::string> bodies;
  // At most 600 passes with 50 ms between them, about 30 seconds; the loop stops as soon as both
  // messages are there.
  for (int i = 0; i < 600 && bodies.size() < 2; i++) {
    // Every pass reads the directory from the start, so results of the last pass must go or one
    // file would be counted twice.
    bodies.clear();
    // The directory may not exist before the first delivery. With an error code the iterator then
    // starts at its end instead of throwing, and the loop tries again.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(inbox, ec)) {
      std::ifstream in(e.path());
      bodies.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (bodies.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(bodies.size(), 2u) << (*postfix)->Log();
  // The newline in the pattern pins the dot to the start of the line: a body with "..dot line" or
  // "dot line" would not match.
  for (const std::string& b : bodies) EXPECT_NE(b.find("\n.dot line"), std::string::npos) << b;
}

// An IPv6 address contains colons itself, so the brackets are what separates it from the port. The
// dial is meant to fail; only the address in the error text matters.
TEST(Submit, IPv6HostIsBracketed) {
  auto st = CheckLogin(Bg(), Server{"::1", 1, "tls", "u", "p"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("smtp: dial [::1]:1: ", 0), 0u) << st.error().text();
}

// A plain-TCP peer that writes `script` to the first client and then holds
// the connection until the test ends.
class ScriptedPeer {
 public:
  // The socket is listening before the constructor returns, so a client may connect at once, even
  // if the thread has not yet reached accept.
  explicit ScriptedPeer(std::string script) : script_(std::move(script)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    // The address was bound with port 0, which lets the kernel choose a free port; this reads back
    // the one it chose.
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(listener_, 1);
    thread_ = std::thread([this] {
      int c = accept(listener_, nullptr, nullptr);
      if (c < 0) return;
      // write may take only part of a long script, so the offset advances by what was actually
      // written.
      for (size_t off = 0; off < script_.size();) {
        ssize_t n = write(c, script_.data() + off, script_.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      char buf[256];
      // Reading until the client closes keeps the connection open and silent. Closing it here
      // would give the client an end of stream, and the timeout and cancel tests would no longer
      // see a stall.
      while (read(c, buf, sizeof buf) > 0) {
      }
      close(c);
    });
  }
  // The shutdown wakes the thread if it still waits in accept for a client that never came. A
  // thread that has a client ends only when that client closes, so connections must be gone before
  // the peer is destroyed. The listener is closed after the join, so the thread cannot use a
  // descriptor number that has been reused.
  ~ScriptedPeer() {
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  int port() const { return port_; }

 private:
  std::string script_;
  int listener_ = -1;
  int port_ = 0;
  // It runs on script_ and listener_ through this, so the object must stay where it was built and
  // outlive the thread.
  std::thread thread_;
};

TEST(Client, HostileGreetings) {
  struct Case {
    std::string name;
    std::string script;
    std::string want_prefix;
  };
  std::string endless;
  // 5000 lines of 24 bytes make 120,000 bytes, and none has the space after the code that marks
  // the last line of a reply.
  for (int i = 0; i < 5000; i++) endless += "220-still greeting you\r\n";
  std::vector<Case> cases = {
      {"endless multi-line greeting", endless, "smtp: reply too long"},
      {"one huge line", "220 " + std::string(200000, 'x'), "smtp: reply too long"},
      {"codes differ", "220-a\r\n250 b\r\n", "smtp: reply codes differ within one reply"},
      {"not a reply", "hello there\r\n", "smtp: malformed reply line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the client, so it is destroyed after it, and its thread has seen the
    // connection close by the time of the join.
    ScriptedPeer peer(c.script);
    Options o;
    // Long enough that a case ends because of what the peer sent and not because time ran out.
    o.CommandTimeout = std::chrono::seconds(20);
    // Calling the client directly leaves out the "smtp: dial" prefix that Dial adds, so the
    // expected texts start with the client's own error.
    auto client = Client::DialStartTLS(Bg(), base::Sprintf("127.0.0.1:%d", peer.port()), o);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().text().substr(0, c.want_prefix.size()), c.want_prefix)
        << client.error().text();
  }
}

TEST(Client, SilentGreetingEndsAtTheLimit) {
  ScriptedPeer peer("");
  Options o;
  o.CommandTimeout = std::chrono::milliseconds(200);
  auto client = Client::DialStartTLS(Bg(), base::Sprintf("127.0.0.1:%d", peer.port()), o);
  ASSERT_FALSE(client);
  const base::NetError* net = base::As<base::NetError>(client.error());
  ASSERT_NE(net, nullptr) << client.error().text();
  EXPECT_TRUE(net->timeout);
}

// Runs `submit` on a thread, cancels its context once `reached` says the
// exchange got to the step under test, and returns what it gave. The
// session's own time limits are minutes: only the cancel can end it.
base::Status CancelOnceReached(const std::function<base::Status(const base::Context&)>& submit,
                               const std::function<bool()>& reached) {
  auto [ctx, cancel] = base::Context::WithCancel(Bg());
  base::Status result = base::Ok();
  // The thread holds its own copy of the context. It alone writes result, which is read only after
  // the join, so no lock is needed.
  std::thread sender([&, c = ctx] { result = submit(c); });
  // Up to 3000 waits of 10 ms, about 30 seconds. After that the cancel happens anyway, so a step
  // that is never reached cannot hang the test here.
  for (int i = 0; i < 3000 && !reached(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The cancel must come before the join, which would otherwise wait for a stalled session to run
  // into its own limits.
  cancel();
  sender.join();
  return result;
}

TEST(Submit, CancelEndsEveryStalledStep) {
  struct Case {
    std::string mode;
    std::string fault;
    std::string marker;  // the command log line the server writes at the step
    bool check_login = false;
  };
  // The greeting is stalled in both modes because it is read at different stages: within the dial
  // for starttls, and after it, during Auth, for tls. The auth stall runs through both CheckLogin
  // and Submit.
  std::vector<Case> cases = {
      {"tls", "stall-greeting", "STALL greeting"},
      {"starttls", "stall-greeting", "STALL greeting"},
      {"starttls", "stall-starttls", "STALL starttls"},
      {"tls", "stall-ehlo", "STALL ehlo"},
      {"tls", "stall-auth", "STALL auth", true},
      {"tls", "stall-auth", "STALL auth"},
      {"tls", "stall-mail", "STALL mail"},
      {"tls", "stall-rcpt", "STALL rcpt"},
      {"tls", "stall-data", "STALL data"},
      {"tls", "stall-transfer", "STALL transfer"},
  };
  // Big enough that writing it fills the socket buffers of both ends.
  const std::string big = "Subject: big\r\n\r\n" + std::string(24 << 20, 'x') + "\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault + " over " + c.mode + (c.check_login ? " (login check)" : ""));
    FaultOptions options{.mode = c.mode, .faults = {c.fault}};
    START_OR_SKIP(server, options);
    const FaultServer* s = server.get();
    auto st = CancelOnceReached(
        [&](const base::Context& ctx) {
          if (c.check_login) return CheckLogin(ctx, ServerFor(*s, c.mode), TestOptions(*s));
          // Only the transfer stall needs the 24 MiB body. The three bytes of "x\r\n" would fit
          // into the socket buffers, and the write would be over before a cancel could interrupt
          // it.
          return Submit(ctx, ServerFor(*s, c.mode), "me@example.org", {"a@example.org"},
                        c.fault == "stall-transfer" ? big : "x\r\n", TestOptions(*s));
        },
        [&] { return Contains(s->Commands(), c.marker); });
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled)) << st.error().text();
    // A login that was merely interrupted must not look like a wrong password to the caller.
    EXPECT_FALSE(base::Is(st.error(), provider::ErrAuthenticationFailed)) << st.error().text();
    // CancelOnceReached also cancels when its wait runs out, so this confirms that the intended
    // step really was reached.
    EXPECT_TRUE(Contains(s->Commands(), c.marker));
    EXPECT_TRUE(s->Messages().empty());
  }
}

// The server has the whole message when the caller gives up: its answer,
// which would tell a delivered message from one to send again, is awaited
// only for the short grace, then the send ends as cancelled.
TEST(Submit, CancelAfterTheDataEndsWithinTheGrace) {
  START_OR_SKIP(server, FaultOptions{.faults = {"silent-data"}});
  const FaultServer* s = server.get();
  // The predicate waits for the server to record the message, so the cancel falls after the data
  // and before any reply to it.
  auto st = CancelOnceReached(
      [&](const base::Context& ctx) {
        return Submit(ctx, ServerFor(*s, "tls"), "me@example.org", {"a@example.org"}, "x\r\n",
                      TestOptions(*s));
      },
      [&] { return !s->Messages().empty(); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("smtp: send: ", 0), 0u) << st.error().text();
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled)) << st.error().text();
}

// The submission reports the message data written and, once the final
// reply accepting it is read, the acceptance, before anything else; a
// caller that gives up once the data is out still hears of an acceptance
// that arrives within the grace. No acceptance is reported for a message
// the server refused or never answered.
TEST(Submit, ReportsTheDataWrittenAndTheAcceptance) {
  struct Case {
    std::string name;
    std::string fault;
    std::string to;
    // Cancels from inside the DataWritten callback, which puts the cancel between the data and the
    // reading of the final reply.
    bool cancel_when_written;
    bool ok;
    int written;
    int accepted;
  } cases[] = {
      {"accepted", "", "a@example.org", false, true, 1, 1},
      {"accepted after the caller gave up", "", "a@example.org", true, true, 1, 1},
      {"no answer", "silent-data", "a@example.org", true, false, 1, 0},
      {"recipient refused", "rcpt550", "reject@example.org", false, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultOptions fo;
    if (!c.fault.empty()) fo.faults = {c.fault};
    START_OR_SKIP(server, fo);
    auto [ctx, cancel] = base::Context::WithCancel(Bg());
    int written = 0, accepted = 0;
    Options o = TestOptions(*server);
    // Bounds the case where no answer comes: after the cancel it waits 200 ms more and then fails.
    o.AcceptGrace = std::chrono::milliseconds(200);
    o.DataWritten = [&] {
      ++written;
      if (c.cancel_when_written) cancel();
    };
    o.Accepted = [&] {
      // The order is checked here, because the totals after the call could not show that the
      // acceptance came second.
      EXPECT_EQ(written, 1);
      ++accepted;
    };
    auto st = Submit(ctx, ServerFor(*server, "tls"), "me@example.org", {c.to}, "x\r\n", o);
    EXPECT_EQ(bool(st), c.ok) << (st ? "" : st.error().text());
    // A refused recipient ends the transaction before Data is called, so neither callback runs and
    // both counts stay at 0.
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(accepted, c.accepted);
  }
}

// A peer that takes the connection and never starts TLS: the handshake,
// part of the dial, ends with the context too.
TEST(Submit, CancelEndsAStalledHandshake) {
  ScriptedPeer peer("");
  auto st = CancelOnceReached(
      [&](const base::Context& ctx) {
        return Submit(ctx, Server{"127.0.0.1", peer.port(), "tls", "u", "p"}, "me@example.org",
                      {"a@example.org"}, "x\r\n");
      },
      // Time enough to connect and wait in the handshake.
      [start = std::chrono::steady_clock::now()] {
        // This peer keeps no command log to look at, so elapsed time stands in for the sign that
        // the handshake is under way.
        return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(200);
      });
  ASSERT_FALSE(st);
  // The prefix shows that the cancel struck within Dial, before any login or mail command.
  EXPECT_EQ(st.error().text().rfind("smtp: dial ", 0), 0u) << st.error().text();
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled)) << st.error().text();
}

}  // namespace
}  // namespace varlo::smtp
