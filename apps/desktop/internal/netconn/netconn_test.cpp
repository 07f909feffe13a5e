/*
 * Tests the connections at three levels: a TCPConn over a socket pair, dialling over loopback, and
 * TLS against a fake server whose behaviour each test scripts. The socket-pair tests hold the far
 * end as a bare descriptor, so they decide exactly what arrives and when it ends. The TLS tests
 * share a fixture that makes a fresh certificate authority, whose files go to the server and whose
 * certificate goes to the client. Failures are mostly checked by the sentinel an error wraps and
 * by its NetError payload, with exact texts in a few places.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "dovecot/dovecot.h"
#include "imapfake/fake.h"
#include "internal/base/syserr.h"
#include "internal/netconn/tcp.h"
#include "internal/netconn/tls.h"

namespace varlo::netconn {
namespace {

using namespace std::chrono_literals;

// The connection under test and the raw descriptor of its other end. The descriptor starts at -1,
// so a pair that was never filled closes nothing.
struct Pair {
  std::unique_ptr<TCPConn> a;
  int peer = -1;
  ~Pair() {
    if (peer >= 0) ::close(peer);
  }
};

// Fills a reference instead of returning a Pair because ASSERT_EQ can only be used in a function
// that returns void. A failed assertion leaves just this helper, not the test that called it.
void MakePair(Pair& p) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // The label "unix" ends up in error texts, which is why a timed-out read says "read unix: i/o
  // timeout" below.
  p.a = std::move(*TCPConn::FromFD(fds[0], "unix"));
  p.peer = fds[1];
}

// False both for an error without a NetError payload and for a network error that is not a
// timeout.
bool IsTimeout(const base::Error& err) {
  const auto* ne = base::As<base::NetError>(err);
  return ne && ne->timeout;
}

// Every way of ending a blocked Read from another thread must wake it at
// once and say why.
TEST(TCPConn, BlockedReadIsInterrupted) {
  struct Case {
    const char* name;
    // Runs on the second thread while the main one reads; check then looks at the error that the
    // read returned.
    std::function<void(TCPConn&, base::CancelFunc&)> interrupt;
    std::function<void(const base::Error&)> check;
  };
  std::vector<Case> cases = {
      {"close", [](TCPConn& c, base::CancelFunc&) { ASSERT_TRUE(c.Close()); },
       [](const base::Error& e) {
         EXPECT_TRUE(base::Is(e, ErrClosed)) << e.text();
         // A local close has to stay distinguishable from a passed deadline, since callers may
         // treat a timeout differently.
         EXPECT_FALSE(IsTimeout(e));
       }},
      {"cancel", [](TCPConn&, base::CancelFunc& cancel) { cancel(); },
       [](const base::Error& e) {
         EXPECT_TRUE(base::Is(e, base::ErrCanceled)) << e.text();
         EXPECT_NE(base::As<base::NetError>(e), nullptr);
       }},
      {"new deadline", [](TCPConn& c, base::CancelFunc&) { c.SetReadDeadline(DeadlineIn(20ms)); },
       [](const base::Error& e) {
         // The new deadline replaces the 60 s one during the wait, so the read should end about 50
         // ms after the thread starts: 30 ms of sleep plus 20 ms.
         EXPECT_TRUE(base::Is(e, ErrTimeout)) << e.text();
         EXPECT_TRUE(IsTimeout(e));
         EXPECT_EQ(e.text(), "read unix: i/o timeout");
       }},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Pair p;
    MakePair(p);
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    p.a->Watch(ctx);
    // Only a guard: an interruption that fails ends the read as a time-out,
    // which the checks tell apart.
    p.a->SetReadDeadline(DeadlineIn(60s));
    // The lambda holds its own copy of cancel and is mutable because interrupt takes a non-const
    // reference to it.
    std::thread t([&, cancel = cancel]() mutable {
      std::this_thread::sleep_for(30ms);  // usually inside the wait by then
      tc.interrupt(*p.a, cancel);
    });
    char buf[16];
    auto r = p.a->Read(buf);
    // Joined before the assertions, since a failing ASSERT returns from the test and destroying a
    // joinable thread ends the program.
    t.join();
    ASSERT_FALSE(r.has_value());
    tc.check(r.error());
  }
}

TEST(TCPConn, CloseTwiceAndEndOfStream) {
  Pair p;
  MakePair(p);
  // The peer sends two bytes and then shuts down only its sending side. The bytes must be read
  // before the end shows as 0, and the peer can still receive, so the failing Write further down
  // is due to the local Close.
  ASSERT_EQ(::write(p.peer, "hi", 2), 2);
  ::shutdown(p.peer, SHUT_WR);
  char buf[16];
  auto n = p.a->Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(*p.a->Read(buf), 0u);  // clean end
  EXPECT_TRUE(p.a->Close().has_value());
  // The second Close reports an error but does no harm; only the first one gives Ok.
  auto again = p.a->Close();
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(base::Is(again.error(), ErrClosed));
  auto w = p.a->Write("x");
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(base::Is(w.error(), ErrClosed));
}

TEST(Dial, FailuresAreNetErrors) {
  auto missing = DialTCP(base::Context::Background(), "127.0.0.1", 1s);
  ASSERT_FALSE(missing.has_value());
  // The address is rejected for its form, so the message has no "dial tcp" prefix as the refused
  // connection below does.
  EXPECT_EQ(missing.error().text(), "address 127.0.0.1: missing port in address");

  // A port nobody listens on: bind one and close it again.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), len), 0);
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  auto refused = DialTCP(base::Context::Background(), address, 1s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "dial tcp " + address + ": connect: connection refused");
  EXPECT_NE(base::As<base::NetError>(refused.error()), nullptr);

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Cancelled before the dial begins. The address is the one that was just refused, so the error
  // must name the cancellation and not the refusal.
  cancel();
  auto cancelled = DialTCP(ctx, address, 1s);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(base::Is(cancelled.error(), base::ErrCanceled));
}

// Each test gets its own authority from SetUp. certs() dereferences it, so it may be called only
// after SetUp has succeeded.
class TLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = dovecottest::MakeTestCA();
    ASSERT_TRUE(ca.has_value()) << ca.error().text();
    ca_ = std::move(*ca);
  }
  imapfake::Server::Certs certs() const { return {ca_->cert_file, ca_->key_file}; }
  std::unique_ptr<dovecottest::TestCA> ca_;
};

// A reader blocked in Read while another thread writes: the two must not
// trip over the one SSL object.
TEST_F(TLSTest, ConcurrentReadAndWriteOverVerifiedTLS) {
  auto server = imapfake::Server::Start(
      [](imapfake::Peer& peer) {
        // Echoes exactly the fifty lines the client sends, putting the line end back on each.
        for (int i = 0; i < 50; i++) peer.Send(peer.ReadLine() + "\r\n");
      },
      certs(), /*implicit_tls=*/true);
  ASSERT_TRUE(server.has_value());
  TLSConfig config;
  config.ca_pem = ca_->ca_pem;
  config.server_name = "localhost";
  auto conn = DialTLS(base::Context::Background(), (*server)->Address(), config, 5s);
  ASSERT_TRUE(conn.has_value()) << conn.error().text();
  std::string received;
  std::thread reader([&] {
    char buf[256];
    while (received.size() < 50 * 7) {
      auto n = (*conn)->Read(buf);
      // An error or an early end stops the reader, and the comparison after the join then fails on
      // the short text.
      if (!n || *n == 0) return;
      received.append(buf, *n);
    }
  });
  std::string expect;
  for (int i = 0; i < 50; i++) {
    std::string line = "ln" + std::to_string(i % 10) + "xx\r\n";
    expect += line;
    ASSERT_TRUE((*conn)->Write(line));
  }
  // The reader appends to received without a lock, so the string may be compared only after the
  // join.
  reader.join();
  EXPECT_EQ(received, expect);
  EXPECT_TRUE((*server)->Failures().empty());
}

TEST_F(TLSTest, VerificationFailures) {
  auto other = dovecottest::MakeTestCA();
  ASSERT_TRUE(other.has_value());
  // Each case spoils one thing: either the authority is a different one and the name is right, or
  // the authority is right and the name is not in the certificate.
  struct Case {
    const char* name;
    std::string ca_pem;
    std::string server_name;
  } cases[] = {
      {"unknown CA", (*other)->ca_pem, "localhost"},
      {"wrong host", ca_->ca_pem, "mail.example.org"},
      {"wrong address", ca_->ca_pem, "127.0.0.2"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The script is empty because the client is expected to give up during the handshake, before
    // any data is exchanged.
    auto server = imapfake::Server::Start([](imapfake::Peer&) {}, certs(), true);
    ASSERT_TRUE(server.has_value());
    TLSConfig config;
    config.ca_pem = tc.ca_pem;
    config.server_name = tc.server_name;
    auto conn = DialTLS(base::Context::Background(), (*server)->Address(), config, 5s);
    ASSERT_FALSE(conn.has_value());
    // Checking the sentinel rules out a dial that failed for another reason, such as a refused
    // connection.
    EXPECT_TRUE(base::Is(conn.error(), ErrCertificateVerify)) << conn.error().text();
  }
  // By address: the test certificate names 127.0.0.1.
  auto server = imapfake::Server::Start([](imapfake::Peer& p) { p.Send("ok\r\n"); }, certs(), true);
  TLSConfig config;
  // Here the authority comes from a file, where the cases above pass PEM text, and server_name
  // stays unset.
  config.ca_file = ca_->ca_file;
  auto conn = DialTLS(base::Context::Background(), (*server)->Address(), config, 5s);
  ASSERT_TRUE(conn.has_value()) << conn.error().text();
}

// Bytes that arrived before the switch belong to TLS: garbage there must fail
// the handshake instead of being skipped.
TEST_F(TLSTest, ReplayBytesComeFirst) {
  // Started without implicit TLS, so the connection begins in plain text and the script switches
  // it to TLS at once.
  auto server = imapfake::Server::Start([](imapfake::Peer& p) { p.StartTLS(); }, certs());
  ASSERT_TRUE(server.has_value());
  auto raw = DialTCP(base::Context::Background(), (*server)->Address(), 5s);
  ASSERT_TRUE(raw.has_value());
  // Shared ownership lets the test keep using the TCP connection after handing it to the TLS
  // layer.
  std::shared_ptr<TCPConn> tcp = std::move(*raw);
  TLSConfig config{.server_name = "localhost", .ca_pem = ca_->ca_pem};
  // The last argument stands for bytes already read from the socket. Creating the client does no
  // handshake, so it succeeds even with this plain text, which is not a TLS record; the failure
  // comes from Handshake.
  auto tls = TLSConn::Client(tcp, config, "* BYE injected\r\n");
  ASSERT_TRUE(tls.has_value());
  tcp->SetWriteDeadline(DeadlineIn(5s));
  auto hs = (*tls)->Handshake();
  ASSERT_FALSE(hs.has_value());
  EXPECT_NE(hs.error().text().find("tls: handshake"), std::string::npos) << hs.error().text();
  char buf[8];
  EXPECT_FALSE((*tls)->Read(buf).has_value());  // the handshake's failure, not a hang
}

}  // namespace
}  // namespace varlo::netconn
