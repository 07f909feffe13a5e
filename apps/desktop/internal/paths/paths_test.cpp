/*
 * Checks the path rules through Resolve, LogPath and the lexical helpers, with maps standing in
 * for the process environment. No test reads real variables or touches the disk, so the home
 * folders named here need not exist.
 */
#include "internal/paths/paths.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "internal/paths/filepath.h"

namespace varlo::paths {
namespace {

// The map moves into the returned function, so the Env stays valid after the argument is gone.
// Names not in the map read as "", as unset variables do.
Env FakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::string {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(PathsTest, LocationsPerProfile) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string data_dir, db_path, log_path;
  };
  // The third case mixes both rules: "/data//x/" is absolute and gets cleaned to "/data/x", while
  // "rel/state" falls back to the home folder. The fourth has no HOME at all and still succeeds.
  const Case cases[] = {
      {{{"HOME", "/home/ann"}},
       "/home/ann/.local/share/varlo",
       "/home/ann/.local/share/varlo/varlo.db",
       "/home/ann/.local/state/varlo/varlo.log"},
      {{{"HOME", "/home/ann"}, {"VARLO_PROFILE", "work-2"}},
       "/home/ann/.local/share/varlo-work-2",
       "/home/ann/.local/share/varlo-work-2/varlo.db",
       "/home/ann/.local/state/varlo-work-2/varlo.log"},
      // XDG variables win over the home folder; relative ones are invalid
      // and ignored.
      {{{"HOME", "/home/ann/"}, {"XDG_DATA_HOME", "/data//x/"}, {"XDG_STATE_HOME", "rel/state"}},
       "/data/x/varlo",
       "/data/x/varlo/varlo.db",
       "/home/ann/.local/state/varlo/varlo.log"},
      {{{"XDG_DATA_HOME", "/d"}, {"XDG_STATE_HOME", "/s"}, {"VARLO_PROFILE", "p"}},
       "/d/varlo-p",
       "/d/varlo-p/varlo.db",
       "/s/varlo-p/varlo.log"},
  };
  for (const Case& c : cases) {
    Env env = FakeEnv(c.env);
    auto r = Resolve(env);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->DataDir, c.data_dir);
    EXPECT_EQ(r->DbPath, c.db_path);
    EXPECT_TRUE(r->ManagedDataDirectory);
    auto log = LogPath(env);
    ASSERT_TRUE(log) << log.error().text();
    EXPECT_EQ(*log, c.log_path);
  }
}

// The "x\n" case shows that a line break appears escaped in the message, so the error stays on one
// line.
TEST(PathsTest, InvalidProfileNamesTheVariableAndQuotesTheValue) {
  const std::pair<std::string, std::string> cases[] = {
      {"Work", R"(invalid VARLO_PROFILE "Work": must match [a-z0-9-]+)"},
      {"my_profile", R"(invalid VARLO_PROFILE "my_profile": must match [a-z0-9-]+)"},
      {"a b", R"(invalid VARLO_PROFILE "a b": must match [a-z0-9-]+)"},
      {"x\n", R"(invalid VARLO_PROFILE "x\n": must match [a-z0-9-]+)"},
  };
  for (const auto& [profile, want] : cases) {
    Env env = FakeEnv({{"HOME", "/h"}, {"VARLO_PROFILE", profile}});
    auto r = Resolve(env);
    ASSERT_FALSE(r) << profile;
    EXPECT_EQ(r.error().text(), want);
    auto log = LogPath(env);
    ASSERT_FALSE(log);
    EXPECT_EQ(log.error().text(), want);
  }
}

TEST(PathsTest, DatabaseOverrideSkipsProfileButLogStillChecksIt) {
  // One environment serves both checks: "Bad" has a capital letter, which Resolve never looks at
  // once VARLO_DB is set, but LogPath rejects.
  Env env =
      FakeEnv({{"HOME", "/h"}, {"VARLO_PROFILE", "Bad"}, {"VARLO_DB", "/srv/shared//mail.db"}});
  auto r = Resolve(env);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->DataDir, "/srv/shared");
  EXPECT_EQ(r->DbPath, "/srv/shared//mail.db");
  EXPECT_FALSE(r->ManagedDataDirectory);
  EXPECT_FALSE(LogPath(env));

  // Without HOME this also shows that the override needs no home folder.
  auto relative = Resolve(FakeEnv({{"VARLO_DB", "mail.db"}}));
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative->DataDir, ".");
}

TEST(PathsTest, NoHomeFolder) {
  Env env = FakeEnv({});
  auto r = Resolve(env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "$HOME is not defined");
  EXPECT_FALSE(LogPath(env));
}

TEST(FilepathTest, CleanDirJoin) {
  // "/../a/../../b" tries to climb above the root twice and still ends at "/b".
  const std::pair<std::string, std::string> clean[] = {
      {"", "."},         {"/", "/"},    {"a//b/./c/", "a/b/c"}, {"/../a/../../b", "/b"},
      {"../a/..", ".."}, {"a/..", "."},
  };
  for (const auto& [in, want] : clean) EXPECT_EQ(Clean(in), want) << in;
  EXPECT_EQ(Dir("/a/b/c.db"), "/a/b");
  EXPECT_EQ(Dir("/c.db"), "/");
  EXPECT_EQ(Dir("c.db"), ".");
  EXPECT_EQ(Base("/a/b/"), "b");
  // The joined text is "/a//../b/c": the empty element is skipped, the double slash collapses and
  // ".." removes "a".
  EXPECT_EQ(Join({"/a/", "", "../b", "c"}), "/b/c");
  EXPECT_EQ(Join({"", ""}), "");
}

}  // namespace
}  // namespace varlo::paths
