#include "app.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "dovecot/dovecot.h"
#include "internal/agentapi/line.h"
#include "internal/agentapi/protocol.h"
#include "internal/agentserver/sockettest.h"
#include "internal/base/format.h"
#include "internal/db/db.h"
#include "internal/repo/accounts.h"
#include "internal/sanitize/snippet.h"
#include "internal/secret/keychain.h"

namespace varlo::desktop {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// A throwaway home: the program's data, state and home folders live in it
// for the test's life.
class TempHome {
 public:
  TempHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "varlo-app-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) root_ = tmpl;
    setenv("HOME", (root_ + "/home").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
    setenv("XDG_STATE_HOME", (root_ + "/state").c_str(), 1);
    unsetenv("VARLO_PROFILE");
    unsetenv("VARLO_DB");
    unsetenv("VARLO_DEMO");
    std::filesystem::create_directories(root_ + "/home");
  }
  ~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string DataDir() const { return root_ + "/data/varlo"; }

 private:
  std::string root_;
};

class Events : public service::ShellContext {
 public:
  void Emit(std::string_view event, const Json& data) override {
    std::lock_guard lock(mu_);
    seen_.push_back(std::string(event) + " " + data.dump());
  }
  int Count(const std::string& line) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(seen_.begin(), seen_.end(), line));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// Polls until `pred` holds; the deadline only stops a broken test.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::seconds deadline = 60s) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::unique_ptr<App> Start() {
  auto app = NewApp();
  EXPECT_TRUE(app) << app.error().text();
  return app ? std::move(*app) : nullptr;
}

std::string Call(App& app, std::string_view method, std::string_view args) {
  auto got = app.registry().Call(method, args);
  return got ? *got : "error: " + got.error().text();
}

TEST(AppTest, StartsAppliesTheStoredThemeAndShutsDownOnce) {
  TempHome home;
  auto app = Start();
  ASSERT_TRUE(app);
  EXPECT_FALSE(app->started());

  // A second program on the same data directory is refused before it
  // touches anything.
  auto second = NewApp();
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), ErrDataDirectoryInUse));
  EXPECT_NE(second.error().text().find("already running with the data directory " + home.DataDir()),
            std::string::npos)
      << second.error().text();

  // Calls work before Startup; the appearance waits for the window.
  std::vector<int> modes;
  std::mutex mu;
  EXPECT_EQ(Call(*app, "Settings.SetTheme", R"(["dark"])"), "null");
  auto events = std::make_shared<Events>();
  app->Startup(base::Context::Background(),
               {.events = events,
                .dialogs = std::make_shared<service::ScriptedDialogs>(),
                .set_appearance = [&](int mode) {
                  std::lock_guard lock(mu);
                  modes.push_back(mode);
                }});
  EXPECT_TRUE(app->started());
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(modes, std::vector<int>{2});
  }
  EXPECT_EQ(Call(*app, "Settings.SetTheme", R"(["light"])"), "null");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(modes, (std::vector<int>{2, 1}));
  }
  EXPECT_EQ(Call(*app, "App.Shutdown", "[]"), R"(error: unknown method "App.Shutdown")");

  app->Shutdown();
  EXPECT_FALSE(app->started());
  app->Shutdown();
  // A call that comes in late fails cleanly on the closed database.
  EXPECT_EQ(Call(*app, "Settings.Theme", "[]").rfind("error: ", 0), 0u);
  app.reset();

  // The directory is free again once the program has ended.
  auto again = Start();
  ASSERT_TRUE(again);
  EXPECT_EQ(Call(*again, "Settings.Theme", "[]"), R"("light")");
}

std::string AgentExchange(const std::string& socket, const std::string& method) {
  return agentserver::testing::Exchange(
      socket, agentapi::EncodeLine(
                  agentapi::Request{agentapi::ProtocolVersion, method, std::nullopt, "test", ""}));
}

// A host call still running at shutdown keeps the database open under it:
// Shutdown says so, and the host ends the process instead of closing it.
TEST(AppTest, ShutdownLeavesTheDatabaseToACallStillRunning) {
  TempHome home;
  auto app = Start();
  ASSERT_TRUE(app);
  EXPECT_FALSE(app->Shutdown(/*callers_ended=*/false));
  EXPECT_FALSE(app->Shutdown());  // later calls answer the first one's result
  EXPECT_EQ(Call(*app, "Settings.Theme", "[]"), R"("system")");
}

// A start while another instance is still ending waits for its data
// directory instead of calling it taken; one that keeps it is refused.
TEST(AppTest, DataDirectoryLockWaitsForAnInstanceThatIsEnding) {
  TempHome home;
  std::filesystem::create_directories(home.DataDir());
  auto held = DataDirectoryLock::Acquire(home.DataDir(), 0ms);
  ASSERT_TRUE(held) << held.error().text();
  auto refused = DataDirectoryLock::Acquire(home.DataDir(), 200ms);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrDataDirectoryInUse));

  std::optional<DataDirectoryLock> first(std::move(*held));
  std::thread ending([&] {
    std::this_thread::sleep_for(500ms);
    first.reset();
  });
  auto next = DataDirectoryLock::Acquire(home.DataDir(), 30s);
  ending.join();
  EXPECT_TRUE(next) << next.error().text();
}

TEST(AppTest, ServesAgentsOnlyWhenNoOtherProcessServesTheProfile) {
  TempHome home;
  auto socket = agentapi::SocketPath(home.DataDir());
  ASSERT_TRUE(socket) << socket.error().text();
  {
    auto app = Start();
    ASSERT_TRUE(app);
    EXPECT_EQ(Call(*app, "Agents.SetAgentAccessEnabled", "[true]"), "null");
    app->Startup(base::Context::Background(), {.events = std::make_shared<Events>()});
    std::string answer = AgentExchange(*socket, "accounts");
    EXPECT_NE(answer.find(R"("result":[])"), std::string::npos) << answer;
    app->Shutdown();
    EXPECT_FALSE(std::filesystem::exists(*socket));
  }
  {
    // Another process holds the profile's agent lock: start-up completes
    // without a server of its own.
    int fd = ::open((*socket + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    auto app = Start();
    ASSERT_TRUE(app);
    app->Startup(base::Context::Background(), {.events = std::make_shared<Events>()});
    EXPECT_TRUE(app->started());
    EXPECT_FALSE(std::filesystem::exists(*socket));
    app->Shutdown();
    ::close(fd);
  }
}

TEST(AppTest, AnArchiveInItsUndoWindowReachesTheServerDuringShutdown) {
  auto started = dovecottest::Server::Start();
  if (!started && base::Is(started.error(), dovecottest::ErrNotInstalled)) {
    GTEST_SKIP() << "dovecot is not installed";
  }
  ASSERT_TRUE(started) << started.error().text();
  auto& dovecot = **started;
  ASSERT_TRUE(dovecot.Deliver("tester", "INBOX",
                              "From: Ann <ann@example.org>\r\nTo: tester@example.org\r\n"
                              "Subject: keep or archive\r\nMessage-ID: <k1@example.org>\r\n"
                              "Date: Tue, 5 Mar 2024 10:00:00 +0100\r\n\r\nbody\r\n"));
  TempHome home;
  // The program trusts the system's authorities only; here the test's.
  setenv("SSL_CERT_FILE", dovecot.ca_file().c_str(), 1);
  auto app = Start();
  ASSERT_TRUE(app);

  // The account as the accounts service stores it after its checks.
  {
    auto dbh =
        db::Open(base::Context::Background(), home.DataDir() + "/varlo.db", sanitize::Snippet);
    ASSERT_TRUE(dbh) << dbh.error().text();
    ASSERT_TRUE((*dbh)->Exec(base::Context::Background(),
                             "INSERT INTO accounts (id, kind, email, keychain_ref, transport) "
                             "VALUES ('a_1', 'imap', 'tester@example.org', 'a_1', 'imap')"));
    model::IMAPSettings settings;
    settings.IMAP = {.Host = dovecot.host(),
                     .Port = dovecot.imaps_port(),
                     .Security = "tls",
                     .Username = "tester"};
    settings.SMTP = {.Host = dovecot.host(), .Port = 1, .Security = "tls", .Username = "tester"};
    ASSERT_TRUE(
        repo::Accounts(**dbh).SetIMAPSettings(base::Context::Background(), "a_1", settings));
    ASSERT_TRUE((*dbh)->Close());
  }
  secret::Keychain keychain;
  ASSERT_TRUE(keychain.Set("a_1", R"({"imap_password":"secret","smtp_password":"secret"})"));

  auto events = std::make_shared<Events>();
  app->Startup(base::Context::Background(), {.events = events});
  EXPECT_EQ(Call(*app, "Network.RefreshAll", "[]"), "null");
  Json rows;
  ASSERT_TRUE(WaitUntil([&] {
    rows = Json::parse(Call(*app, "Threads.List", R"([{"all_inboxes":true}])"));
    return rows.size() == 1;
  })) << rows;
  EXPECT_GE(events->Count(R"(sync:updated {"account_id":"a_1"})"), 1);

  std::string token = Call(*app, "Actions.Archive", Json::array({rows[0]["id"], ""}).dump());
  ASSERT_EQ(token.rfind("\"ob_", 0), 0u) << token;
  // Quit at once, well inside the undo window.
  app->Shutdown();
  app.reset();
  ASSERT_TRUE(keychain.Delete("a_1"));

  auto count = [&](const std::string& box) {
    int n = 0;
    for (const char* sub : {"/cur", "/new"}) {
      std::error_code ec;
      for (auto it = std::filesystem::directory_iterator(box + sub, ec);
           !ec && it != std::filesystem::directory_iterator(); ++it) {
        ++n;
      }
    }
    return n;
  };
  std::string maildir = dovecot.dir() + "/mail/tester";
  EXPECT_EQ(count(maildir + "/.Archive"), 1) << dovecot.Log();
  EXPECT_EQ(count(maildir), 0);
}

}  // namespace
}  // namespace varlo::desktop
