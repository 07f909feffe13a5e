// Stopping an account for its removal ends within a few seconds: work that
// heeds its cancellation ends at once (a send to a server that never
// answers), and work that does not is given up on rather than waited for.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "internal/provider/imap/adapter.h"
#include "internal/repo/drafts.h"
#include "internal/service/runner/runnertest.h"

namespace varlo::service {
namespace {

using namespace testing;

// A TCP listener on loopback that takes connections and never says a word.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() {
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  int port() const { return port_; }
  // Takes the next connection and holds it.
  void Accept() {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(c, 0);
    held_.push_back(c);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> held_;
};

TEST(Stop, ASendToASilentServerEndsAndStaysQueued) {
  SilentServer smtp;
  Harness h;
  h.AddAccount("a_1");
  h.customize = [&](SyncRunner::Deps& d) {
    d.builders.IMAP = [&](const model::Account& a, const model::IMAPSettings&,
                          const model::IMAPCredentials& c) -> base::Result<ProviderPtr> {
      model::IMAPSettings s;
      s.IMAP = {"127.0.0.1", smtp.port(), "tls", a.Email};
      s.SMTP = {"127.0.0.1", smtp.port(), "tls", a.Email};
      return ProviderPtr(imapprovider::Adapter::New(s, c, a.Email));
    };
  };
  auto& r = h.Build();
  model::Draft d;
  d.ID = "d_1";
  d.AccountID = "a_1";
  d.To = {{"Bea", "bea@example.com"}};
  d.Subject = "Plans";
  d.HTML = "<p>Hi</p>";
  d.Text = "Hi";
  ASSERT_TRUE(repo::Drafts(h.t.db()).Create(Bg(), d));
  repo::OutboxAction row;
  row.AccountID = "a_1";
  row.Kind = std::string(repo::kOutboxSend);
  row.Payload = repo::sendActionPayload{"d_1"}.Encode();
  row.NextAttemptAt = "2000-01-01T00:00:00Z";
  ASSERT_TRUE(repo::Outbox(h.t.db()).Enqueue(Bg(), row));

  r.DispatchNow("a_1");
  smtp.Accept();  // the send has reached the server, which says nothing
  auto stopped = std::async(std::launch::async, [&] { return r.stopAndWait("a_1"); });
  ASSERT_EQ(stopped.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(stopped.get());
  // Nothing was submitted: the send is still there to go out, and the
  // next attempt checks the server for it first.
  EXPECT_EQ(h.Int("SELECT COUNT(*) FROM outbox_actions WHERE kind = 'send' AND step = ''"), 1);
}

TEST(Stop, WorkThatIgnoresItsCancellationIsGivenUpOn) {
  Harness h;
  h.AddAccount("a_1");
  h.customize = [](SyncRunner::Deps& d) { d.stopWait = 300ms; };
  auto& r = h.Build();
  // Holds its count whatever happens to its context.
  auto op = r.beginAccountOperationContext(Bg(), "a_1");
  ASSERT_TRUE(op);
  auto stopped = std::async(std::launch::async, [&] { return r.stopAndWait("a_1"); });
  bool ended = stopped.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(op->ctx().Done());
  if (!ended) op->Release();
  ASSERT_TRUE(ended);
  base::Status st = stopped.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "account operations still running after 300ms: count=1");
  // Still blocked; once the work has ended, stopping completes.
  EXPECT_FALSE(r.beginAccountOperationContext(Bg(), "a_1"));
  op->Release();
  EXPECT_TRUE(r.stopAndWait("a_1"));
}

}  // namespace
}  // namespace varlo::service
