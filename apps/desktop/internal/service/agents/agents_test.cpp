/*
 * Runs the service against a test database, a temporary home folder and a fixed clock, so that
 * stored values, log lines and written files can be compared exactly. The fixture builds the
 * service on first use from the platform a test has prepared. Dropping it and asking again acts as
 * a restart over the same store, which separates what was cached from what was saved.
 */
#include "internal/service/agents/agents.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/localstorage/testdir.h"
#include "internal/logging/logtest.h"
#include "internal/repo/testdb.h"

namespace varlo::service {
namespace {

using repo::testing::Bg;
using repo::testing::TestDB;
using ::testing::HasSubstr;
using ::testing::Not;

// Noon on 10 March 2026, so the last day's sends start at 2026-03-09T12:00:00Z.
constexpr auto kNow =
    std::chrono::sys_days{std::chrono::year{2026} / 3 / 10} + std::chrono::hours(12);

// Fixture with two accounts. A change to `platform` counts only before agents() first builds the
// service, because the constructor takes a copy; later changes need agents_.reset() first.
class AgentsTest : public localstorage::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    t.AddAccount("a1", "ann@example.org");
    t.AddAccount("a2", "bob@example.org");
    // The installers work under the test's own folder and leave the real home alone.
    platform.home = [this]() -> base::Result<std::string> { return root_; };
    platform.clock = base::FixedClock(kNow);
  }
  Agents& agents() {
    if (!agents_) agents_ = std::make_unique<Agents>(t.db(), CtxFn(), platform);
    return *agents_;
  }
  std::string Stored(std::string_view key) {
    // '<absent>' tells a setting that was never written from one stored as empty text.
    return t.Text("SELECT COALESCE((SELECT value FROM settings WHERE key = ?), '<absent>')", key);
  }

  // Declared before agents_ and therefore destroyed after it, since the service keeps using this
  // database handle.
  TestDB t;
  AgentsPlatform platform;
  std::unique_ptr<Agents> agents_;
};

TEST_F(AgentsTest, FirstEnablingRaisesTheAccountsOfThatMoment) {
  int disabled = 0;
  agents().setOnDisable([&] { ++disabled; });
  EXPECT_EQ(agents().AgentAccessEnabled(), false);
  EXPECT_EQ(agents().AgentAccessLevel("a1"), "none");

  logging::testing::LogCapture log;
  ASSERT_TRUE(agents().SetAgentAccessEnabled(true));
  EXPECT_EQ(agents().AgentAccessEnabled(), true);
  EXPECT_EQ(Stored("agent_access_enabled"), "true");
  EXPECT_EQ(Stored("agent_access_initialized"), "true");
  EXPECT_EQ(agents().AgentAccessLevels(),
            (std::map<std::string, std::string>{{"a1", "act"}, {"a2", "act"}}));

  // Lowered on purpose: if the second enabling raised levels again, a2 would come back as "act"
  // instead of "read".
  ASSERT_TRUE(agents().SetAgentAccessLevel("a2", "read"));
  ASSERT_TRUE(agents().SetAgentAccessEnabled(false));
  EXPECT_EQ(disabled, 1);
  EXPECT_EQ(agents().AgentAccessEnabled(), false);
  // Added straight to the database after the levels were cached. The cache has no entry for a3 and
  // answers "none" for that reason alone, so the column itself is checked as well.
  t.AddAccount("a3", "cy@example.org");
  ASSERT_TRUE(agents().SetAgentAccessEnabled(true));
  // Still 1: turning the switch on does not run the hook.
  EXPECT_EQ(disabled, 1);
  EXPECT_EQ(agents().AgentAccessLevel("a2"), "read");
  EXPECT_EQ(agents().AgentAccessLevel("a3"), "none");
  EXPECT_EQ(t.Text("SELECT agent_access FROM accounts WHERE id = 'a3'"), "none");

  std::string lines = log.Take();
  EXPECT_THAT(lines, HasSubstr("agent access initialized: existing accounts set to act"));
  EXPECT_THAT(lines, HasSubstr("agent access set: enabled=false"));
  EXPECT_THAT(lines, HasSubstr("agent access level set: level=read"));
  EXPECT_THAT(lines, Not(HasSubstr("ann@example.org")));

  // The switch and the levels are read once: a new service sees the store.
  agents_.reset();
  EXPECT_EQ(agents().AgentAccessEnabled(), true);
  EXPECT_EQ(agents().AgentAccessLevel("a2"), "read");
}

TEST_F(AgentsTest, Levels) {
  EXPECT_EQ(agents().AgentAccessLevel("nobody"), "none");
  // "read" is a valid level, so this error comes from the store and not from the check of the
  // level text.
  EXPECT_THAT(agents().SetAgentAccessLevel("nobody", "read").error().text(),
              HasSubstr("set agent access: "));
  // The level must match exactly: a capital letter or an empty text is refused just like an
  // unknown word.
  for (const char* bad : {"Read", "", "admin"}) {
    EXPECT_EQ(agents().SetAgentAccessLevel("a1", bad).error().text(),
              "agent access level must be none, read or act");
  }
  EXPECT_EQ(agents().AgentAccessLevel("a1"), "none");
  // Callers get copies.
  auto levels = agents().AgentAccessLevels();
  (*levels)["a1"] = "act";
  EXPECT_EQ(agents().AgentAccessLevel("a1"), "none");
}

TEST_F(AgentsTest, SendsOfTheLastDay) {
  repo::AgentDrafts ledger(t.db());
  auto queue = [&](std::string id, std::string account, std::chrono::minutes ago) {
    // The record's own date lies well outside the last day, so the counts below can only come from
    // the queue time.
    ASSERT_TRUE(ledger.Record(Bg(), id, account, "Claude", "2026-03-01T00:00:00Z"));
    ASSERT_TRUE(ledger.MarkQueued(Bg(), id, account, base::FormatRFC3339(kNow - ago)));
  };
  // d1 was queued at 12:01 on 9 March, one minute inside the window, and d2 at 11:59, one minute
  // outside. d3 is recent and stays counted after it is marked sent, which gives a1 two sends and
  // a2 none.
  queue("d1", "a1", std::chrono::minutes(23 * 60 + 59));
  queue("d2", "a1", std::chrono::minutes(24 * 60 + 1));
  queue("d3", "a1", std::chrono::minutes(5));
  ASSERT_TRUE(ledger.MarkSent(Bg(), "d3", base::FormatRFC3339(kNow)));
  EXPECT_EQ(agents().AgentSendsToday(), (std::map<std::string, int64_t>{{"a1", 2}, {"a2", 0}}));
}

TEST_F(AgentsTest, ActivityListAndClear) {
  repo::AgentActivities store(t.db());
  for (const char* kind : {"archive", "send"}) {
    ASSERT_TRUE(store
                    .Add(Bg(), {.At = "2026-03-10T12:00:00Z",
                                .Agent = "Script",
                                .AccountID = "a1",
                                .Kind = kind,
                                .Result = "ok"})
                    .second);
  }
  auto rows = agents().AgentActivity();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  // Both rows carry the same time, so the one added last has to come first. The email was not part
  // of the added row; it is found through the account id.
  EXPECT_EQ((*rows)[0].Kind, "send");
  EXPECT_EQ((*rows)[0].AccountEmail, "ann@example.org");
  ASSERT_TRUE(agents().ClearAgentActivity());
  EXPECT_EQ(agents().AgentActivity()->size(), 0u);
}

TEST_F(AgentsTest, SkillThroughTheService) {
  MakeDir(Path(".claude"), 0755);
  logging::testing::LogCapture log;
  ASSERT_TRUE(agents().InstallAgentSkill("claude-code"));
  EXPECT_EQ(agents().AgentSkillStatuses()->at(0).State, "installed");
  // No folder was made for this agent, unlike .claude above, and the install is expected to fail.
  EXPECT_FALSE(agents().InstallAgentSkill("codex"));
  ASSERT_TRUE(agents().RemoveAgentSkill("claude-code"));

  // Cancelling the dialog is no failure and logs nothing.
  std::string answer;
  // `answer` is captured by reference: it is empty for the cancelled dialog and is set to a folder
  // later without rebuilding the service.
  platform.chooseFolder = [&](const base::Context&, std::string_view title) {
    EXPECT_EQ(title, "Choose your agent's skills folder");
    return base::Result<std::string>(answer);
  };
  // The running service holds the platform without the dialog, so a new one must be built.
  agents_.reset();
  std::string before = log.Take();
  EXPECT_THAT(before, HasSubstr("agent skill installed: agent=claude-code"));
  EXPECT_THAT(before, HasSubstr("agent skill install failed: agent=codex class=error"));
  EXPECT_THAT(before, HasSubstr("agent skill removed: agent=claude-code"));

  logging::testing::LogCapture quiet;
  EXPECT_EQ(agents().CopyAgentSkill(), "");
  EXPECT_EQ(quiet.Take(), "");
  answer = Path("picked");
  EXPECT_EQ(agents().CopyAgentSkill(), Path("picked/varlo"));
  EXPECT_TRUE(std::filesystem::exists(Path("picked/varlo/SKILL.md")));

  // Start-up refresh of an outdated copy.
  MakeFile(Path("picked/varlo/.varlo-version"), "varlo-skill old\n", 0644);
  std::filesystem::create_directories(Path(".gemini/skills"));
  // The claude-code copy was removed above, so this outdated one is the only copy to refresh,
  // hence count=1.
  std::filesystem::rename(Path("picked/varlo"), Path(".gemini/skills/varlo"));
  logging::testing::LogCapture refresh;
  agents().RefreshAgentSkills();
  EXPECT_THAT(refresh.Take(), HasSubstr("agent skills refreshed: count=1"));
}

TEST_F(AgentsTest, CommandLineToolInstallCancelled) {
  MakeDir(Path("app"), 0755);
  MakeFile(Path("app/varlo-cli"), "", 0755);
  platform.newTool = [this](const std::string& home) -> base::Result<agentskill::CommandLineTool> {
    return agentskill::CommandLineTool(home + "/sys/varlo-cli", Path("app/varlo-cli"),
                                       [](const std::vector<std::string>&) -> base::Status {
                                         // Takes the place of the step that would prompt the user,
                                         // and answers as if the prompt had been cancelled.
                                         return agentskill::ErrPromptCancelled;
                                       });
  };
  EXPECT_EQ(agents().CommandLineToolStatus()->State, "not_installed");
  logging::testing::LogCapture log;
  auto [status, st] = agents().InstallCommandLineTool();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), agentskill::ErrPromptCancelled));
  EXPECT_EQ(status.State, "not_installed");
  EXPECT_EQ(status.Path, Path("sys/varlo-cli"));
  EXPECT_THAT(log.Take(), HasSubstr("command line tool install failed: class=error"));
  // With no link in place "current" is missing from the text. The ordered JSON type keeps the
  // order of writing, which makes comparing whole strings possible.
  nlohmann::ordered_json j = status;
  EXPECT_EQ(j.dump(), R"({"state":"not_installed","path":")" + Path("sys/varlo-cli") +
                          R"(","target":")" + Path("app/varlo-cli") + R"("})");
}

}  // namespace
}  // namespace varlo::service
