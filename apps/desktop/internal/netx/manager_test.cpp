/*
 * Checks how a Manager picks the path of a request, using a loopback HTTP target that counts its
 * hits, a SOCKS5 server started by the test helpers, and a recorder for statuses. Each test builds
 * its own manager, sends requests through the shared client, and compares the response, the
 * configuration in force and the reported statuses. The hit counter shows whether a request
 * reached the target, so a failed proxy request that leaves it unchanged did not go direct.
 */
#include "internal/netx/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/format.h"
#include "internal/netx/netxtest.h"
#include "sshd/sshd.h"

namespace varlo::netx {
namespace {

using netxtest::Get;
using netxtest::StatusLog;
using netxtest::Target;

TEST(ManagerTest, SwitchesBetweenDirectAndSOCKS5) {
  auto socks = sshtest::Socks::Start();
  if (!socks && base::Is(socks.error(), sshtest::ErrNotInstalled))
    GTEST_SKIP() << socks.error().text();
  ASSERT_TRUE(socks) << socks.error().text();
  Target target;
  std::string url = target.URL();

  Manager m(Config{"direct"});
  StatusLog log;
  m.SetStatusFunc(log.Func());
  ASSERT_TRUE(Get(m, url));

  // The port comes from the running server, so the test needs no fixed one.
  Config proxy{"socks5", "127.0.0.1", (*socks)->port()};
  ASSERT_TRUE(m.Apply(proxy));
  EXPECT_EQ(m.Current(), proxy);
  // Exactly one entry is expected: construction and requests report nothing, and Apply reports
  // "off" once for a mode other than ssh.
  EXPECT_EQ(log.Take(), (std::vector<TunnelStatus>{{"off", ""}}));
  auto resp = Get(m, url);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->body, "pong");
  EXPECT_EQ(target.hits, 2);

  // A proxy that no longer answers fails the request; nothing goes direct.
  socks->reset();
  resp = Get(m, url);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().text().starts_with("socks5 proxy: ")) << resp.error().text();
  EXPECT_TRUE(base::Is(resp.error(), httpx::ErrProxy));
  EXPECT_EQ(target.hits, 2);

  ASSERT_TRUE(m.Apply(Config{"direct"}));
  EXPECT_TRUE(Get(m, url));
  EXPECT_EQ(target.hits, 3);
}

TEST(ManagerTest, ProxyAtAnIPv6Literal) {
  auto socks = sshtest::Socks::Start("::1");
  if (!socks && base::Is(socks.error(), sshtest::ErrNotInstalled))
    GTEST_SKIP() << socks.error().text();
  ASSERT_TRUE(socks) << socks.error().text();
  Target target;
  Manager m(Config{"socks5", "::1", (*socks)->port()});
  // microsocks needs a moment to bind; the first request may find it not
  // listening yet.
  base::Result<httpx::Response> resp = base::Error::New("not tried");
  // The placeholder error gets the loop started and the first response ends it; 100 failed tries
  // add about 2 s of sleep.
  for (int i = 0; i < 100 && !resp; i++) {
    resp = Get(m, target.srv.URL("/ping"));
    if (!resp) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->body, "pong");
}

TEST(ManagerTest, RejectedConfigurationChangesNothing) {
  Config proxy{"socks5", "127.0.0.1", 1080};
  Manager m(proxy);
  StatusLog log;
  m.SetStatusFunc(log.Func());
  // SSH port 0 is out of range, so Apply returns before it takes the lock or reports a status.
  auto st = m.Apply(Config{"ssh", "", 0, "jump", 0, "me"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "ssh port must be between 1 and 65535");
  EXPECT_EQ(m.Current(), proxy);
  EXPECT_TRUE(log.Take().empty());

  // An invalid configuration at construction starts direct.
  Manager fallback(Config{"socks5"});
  EXPECT_EQ(fallback.Current(), Config{"direct"});
}

}  // namespace
}  // namespace varlo::netx
