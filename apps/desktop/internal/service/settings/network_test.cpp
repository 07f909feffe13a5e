/*
 * Runs the Network service against a real test database and a real netx manager, with recorders in
 * place of the tracker, the sync runner, the page and the SSH trial. Each test builds a fixture,
 * creates the service with New and then compares what was stored, what the manager holds and what
 * the recorders collected. Rows needed at start-up must be stored before New, because the
 * constructor reads them.
 */
#include "internal/service/settings/network.h"

#include <gtest/gtest.h>

#include <vector>

#include "internal/repo/testdb.h"

namespace varlo::service {
namespace {

using repo::testing::TestDB;

// The hooks made in New capture this fixture, so it must outlive the service. Tests declare the
// fixture first, which destroys the service before it.
struct NetworkFixture {
  TestDB t;
  netx::Manager manager{netx::Config{"direct"}};
  std::vector<std::pair<std::string, std::string>> tunnel;
  std::function<void(const nlohmann::ordered_json&)> hook;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
  std::vector<std::pair<std::string, bool>> synced;
  std::vector<netx::Config> tested;
  base::Status testResult;
  int acks = 0, clears = 0;

  void Store(std::string_view value) {
    t.Exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('network_config', ?)", value);
  }
  // Returns a marker when there is no row, so a setting that was never written can be told from
  // one stored as empty text.
  std::string Stored() {
    return t.Text(
        "SELECT COALESCE((SELECT value FROM settings WHERE key = 'network_config'), '<absent>')");
  }
  std::unique_ptr<Network> New() {
    NetworkDeps d;
    d.manager = &manager;
    d.setTunnel = [this](const std::string& s, const std::string& detail) {
      tunnel.emplace_back(s, detail);
    };
    // Keeps the callback that the constructor registers, so a test can play the tracker and fire a
    // change by hand.
    d.onChange = [this](auto fn) { hook = std::move(fn); };
    d.snapshot = [] { return nlohmann::ordered_json{{"unseen_errors", 0}}; };
    d.ackErrors = [this] { acks++; };
    d.clearErrors = [this] { clears++; };
    d.syncNow = [this](const std::string& id, bool force) { synced.emplace_back(id, force); };
    d.emit = [this](std::string_view event, const nlohmann::ordered_json& data) {
      events.emplace_back(std::string(event), data);
    };
    d.testSSH = [this](const base::Context&, const netx::Config& cfg) {
      tested.push_back(cfg);
      return testResult;
    };
    return std::make_unique<Network>(t.db(), std::move(d));
  }
};

TEST(NetworkTest, StartAppliesTheStoredConfiguration) {
  // An empty value, text that is not JSON, and a socks5 configuration without a host must all
  // leave the service on a direct connection.
  for (const char* stored : {"", "not json", R"({"mode":"socks5","socks_port":1080})"}) {
    NetworkFixture f;
    f.Store(stored);
    auto n = f.New();
    EXPECT_EQ(f.manager.Current(), netx::Config{"direct"}) << stored;
    EXPECT_EQ(n->GetNetworkConfig().value(), netx::Config{"direct"}) << stored;
  }
  NetworkFixture f;
  netx::Config proxy{"socks5", "127.0.0.1", 1080};
  f.Store(proxy.String());
  auto n = f.New();
  EXPECT_EQ(f.manager.Current(), proxy);
  EXPECT_EQ(n->GetNetworkConfig().value(), proxy);
  // The status hook was in place before the stored configuration applied.
  EXPECT_EQ(f.tunnel, (std::vector<std::pair<std::string, std::string>>{{"off", ""}}));
}

TEST(NetworkTest, SetNetworkConfigStoresOnlyValidConfigurations) {
  NetworkFixture f;
  auto n = f.New();
  // The ssh port is 0, so validation fails before the store is touched and the setting stays
  // absent.
  auto st = n->SetNetworkConfig(netx::Config{"ssh", "", 0, "jump", 0, "me"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "ssh port must be between 1 and 65535");
  EXPECT_EQ(f.Stored(), "<absent>");

  // The ssh port is 0 here too, but the mode is socks5, so it is not checked. The stored JSON
  // leaves the zero port out and keeps the other ssh fields.
  netx::Config proxy{"socks5", "::1", 1080, "jump", 0, "me"};
  ASSERT_TRUE(n->SetNetworkConfig(proxy));
  EXPECT_EQ(f.Stored(), R"({"mode":"socks5","socks_host":"::1","socks_port":1080,)"
                        R"("ssh_host":"jump","ssh_user":"me"})");
  EXPECT_EQ(f.manager.Current(), proxy);
}

TEST(NetworkTest, TestSSHConnectionTestsTheSSHFieldsWhateverTheMode) {
  NetworkFixture f;
  auto n = f.New();
  auto ok = n->TestSSHConnection(netx::Config{"direct", "", 0, "jump.example", 2222, "me"});
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok, "Connected as me@jump.example:2222");
  ASSERT_EQ(f.tested.size(), 1u);
  // The given mode was direct, yet the trial received ssh with the same host, port and user.
  EXPECT_EQ(f.tested[0], (netx::Config{"ssh", "", 0, "jump.example", 2222, "me"}));

  auto bad = n->TestSSHConnection(netx::Config{"ssh", "", 0, "jump.example", 22, ""});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "ssh user is required");
  // Still one trial: the missing user was refused before any connection was tried.
  EXPECT_EQ(f.tested.size(), 1u);

  f.testResult = base::Error::New("ssh-agent has no identities; run ssh-add to load your key");
  auto failed = n->TestSSHConnection(netx::Config{"ssh", "", 0, "jump.example", 22, "me"});
  ASSERT_FALSE(failed);
  // The trial's error comes back as it is, with no added text, and neither the store nor the
  // manager has changed.
  EXPECT_TRUE(failed.error().SameAs(f.testResult.error()));
  EXPECT_EQ(f.Stored(), "<absent>");
  EXPECT_EQ(f.manager.Current(), netx::Config{"direct"});
}

TEST(NetworkTest, RefreshAllForcesASyncOfEveryAccountInOrder) {
  NetworkFixture f;
  auto n = f.New();
  ::testing::internal::CaptureStderr();
  // With no accounts the refresh still succeeds and logs a count of 0.
  ASSERT_TRUE(n->RefreshAll());
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("manual refresh requested: accounts=0"),
            std::string::npos);
  EXPECT_TRUE(f.synced.empty());

  repo::Accounts accounts(f.t.db());
  for (const char* id : {"a_1", "a_2"}) {
    model::Account a;
    a.ID = id;
    a.Kind = "imap";
    a.Email = std::string(id) + "@example.com";
    a.Status = "ok";
    ASSERT_TRUE(accounts.Insert(repo::testing::Bg(), a));
  }
  ASSERT_TRUE(n->RefreshAll());
  EXPECT_EQ(f.synced, (std::vector<std::pair<std::string, bool>>{{"a_1", true}, {"a_2", true}}));

  // Renaming the table makes the listing fail, which must be both logged and returned to the
  // caller.
  f.t.Exec("ALTER TABLE accounts RENAME TO accounts_gone");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(n->RefreshAll());
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("manual refresh: list accounts failed"),
            std::string::npos);
}

TEST(NetworkTest, ActivityCallsReachTheTrackerAndItsChangesThePage) {
  NetworkFixture f;
  auto n = f.New();
  // The constructor must have registered its callback by now, or the call below would throw on an
  // empty function.
  ASSERT_TRUE(f.hook);
  f.hook(nlohmann::ordered_json{{"unseen_errors", 2}});
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_EQ(f.events[0].first, "activity:changed");
  EXPECT_EQ(f.events[0].second["unseen_errors"], 2);
  // The snapshot gives 0 although the change just sent said 2, so it is asked from the tracker and
  // not replayed from the last event.
  EXPECT_EQ(n->ActivitySnapshot()["unseen_errors"], 0);
  n->AckErrors();
  n->ClearErrors();
  EXPECT_EQ(f.acks, 1);
  EXPECT_EQ(f.clears, 1);
}

}  // namespace
}  // namespace varlo::service
