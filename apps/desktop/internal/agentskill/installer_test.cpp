/*
 * Tests the installer against real folders below a temporary root that plays the user's home. The
 * fixture makes a new Installer for each call, so what a later call sees of an earlier one comes
 * from the disk alone. The cases move from the content hash and the embedded skill to installing,
 * removing, refreshing and copying, with hand-made marker files setting up the states that a plain
 * install would not give. The last test races a reader thread against repeated rewrites.
 */
#include "internal/agentskill/installer.h"

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/localstorage/testdir.h"

namespace varlo::agentskill {
namespace {

namespace fs = std::filesystem;

// One file at the top and one in a subfolder, so a write also has to create a nested folder. The
// array has static storage, which keeps the span held by each Installer valid.
constexpr SkillFile kTree[] = {
    {"SKILL.md", "---\nname: varlo\n---\nbody\n"},
    {"notes/more.md", "more"},
};

class InstallerTest : public localstorage::testing::TempDirTest {
 protected:
  // The home folder is the test's own root, so no real agent folder is read or written.
  Installer inst() const { return Installer(root_, kTree); }
  // The agent folder is given relative to the home: ".claude" leads to .claude/skills/varlo below
  // the root.
  std::string Skill(std::string_view agent_dir) const {
    return Path(std::string(agent_dir) + "/skills/varlo");
  }
  // Goes through Statuses, so it also checks that the agent table maps the id to the right folder.
  // The "?" for an unlisted id equals none of the states, so a mistyped id fails the comparison.
  std::string StateOf(std::string_view id) const {
    for (const AgentStatus& s : inst().Statuses()) {
      if (s.ID == id) return s.State;
    }
    return "?";
  }
  // Counts temporary folders left behind by a write. The folder must exist, because
  // directory_iterator throws on a missing one.
  static int TempFolders(const std::string& dir) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().starts_with(".varlo-skill-")) ++n;
    }
    return n;
  }
};

TEST(SkillHashTest, FollowsPathsLengthsAndBytes) {
  // Computed independently: SHA-256 over path NUL length NUL bytes, paths
  // in bytewise order ("SKILL.md" before "a.md").
  const SkillFile tree[] = {{"a.md", "x"}, {"sub/b.txt", ""}, {"SKILL.md", "hello"}};
  // The order given here is not the order hashed: "S" sorts before "a", so the input is SKILL.md
  // with length 5 and "hello", then a.md with 1 and "x", then sub/b.txt with 0 and no bytes.
  EXPECT_EQ(hashFiles(tree), "7397e80df76cfbaf");
  // The same paths and the same total content, but the "x" now belongs to another file; the hash
  // must tell the two trees apart.
  const SkillFile moved[] = {{"a.md", ""}, {"sub/b.txt", "x"}, {"SKILL.md", "hello"}};
  EXPECT_NE(hashFiles(moved), hashFiles(tree));
}

TEST(SkillHashTest, EmbeddedSkillOpensWithItsFrontMatter) {
  // The home folder need not exist to make an installer; it matters only once states are read or
  // skills written.
  auto installer = Installer::New("/nonexistent");
  ASSERT_TRUE(installer);
  ASSERT_EQ(EmbeddedSkill().size(), 1u);
  EXPECT_EQ(EmbeddedSkill()[0].Path, "SKILL.md");
  EXPECT_TRUE(EmbeddedSkill()[0].Data.starts_with("---\nname: varlo\ndescription: "));
  EXPECT_EQ(installer->hash().size(), 16u);
}

TEST_F(InstallerTest, EmptyHomeDetectsNothingAndRefusesToInstall) {
  std::vector<AgentStatus> all = inst().Statuses();
  ASSERT_EQ(all.size(), 5u);
  // The index pins the table order as well as the entry. This agent's folder lies two levels below
  // the home, unlike ".claude" or ".codex".
  EXPECT_EQ(all[3].ID, "opencode");
  EXPECT_EQ(all[3].Path, Path(".config/opencode/skills/varlo"));
  for (const AgentStatus& s : all) {
    EXPECT_FALSE(s.Detected) << s.ID;
    EXPECT_EQ(s.State, "not_installed") << s.ID;
  }
  EXPECT_EQ(inst().Install("gemini").error().text(),
            "Gemini CLI is not installed on this computer");
  EXPECT_EQ(inst().Install("vim").error().text(), R"(unknown agent "vim")");
  EXPECT_EQ(inst().Remove("vim").error().text(), R"(unknown agent "vim")");
  // A file where the agent's folder should be is no agent.
  MakeFile(Path(".codex"), "", 0644);
  EXPECT_FALSE(inst().Install("codex"));
  // Removing what is absent succeeds even for an agent that is not detected, whereas installing
  // for it is refused.
  EXPECT_TRUE(inst().Remove("gemini"));
}

TEST_F(InstallerTest, InstallRewriteAndRemove) {
  MakeDir(Path(".claude"), 0700);
  ::umask(077);  // the modes are set, not left to the umask
  ASSERT_TRUE(inst().Install("claude-code"));
  ::umask(022);
  std::string skill = Skill(".claude");
  EXPECT_EQ(StateOf("claude-code"), "installed");
  EXPECT_EQ(Mode(skill), 0755u);
  // Only .claude existed before, so the skills folder is the installer's own creation and gets its
  // mode too.
  EXPECT_EQ(Mode(Path(".claude/skills")), 0755u);
  EXPECT_EQ(Mode(skill + "/notes"), 0755u);
  EXPECT_EQ(Mode(skill + "/SKILL.md"), 0644u);
  EXPECT_EQ(Mode(skill + "/.varlo-version"), 0644u);
  EXPECT_EQ(Read(skill + "/SKILL.md"), kTree[0].Data);
  EXPECT_EQ(Read(skill + "/.varlo-version"), "varlo-skill " + inst().hash() + "\n");

  // This file is not in the skill tree. It can vanish only if the rewrite replaces the whole
  // folder instead of overwriting file by file, and the rewrite must happen although the copy is
  // already current.
  MakeFile(skill + "/stale.md", "left from an older copy", 0644);
  ASSERT_TRUE(inst().Install("claude-code"));
  EXPECT_FALSE(fs::exists(skill + "/stale.md"));
  EXPECT_EQ(TempFolders(Path(".claude/skills")), 0);

  ASSERT_TRUE(inst().Remove("claude-code"));
  EXPECT_FALSE(fs::exists(skill));
  EXPECT_EQ(StateOf("claude-code"), "not_installed");
}

TEST_F(InstallerTest, MarkerStates) {
  struct Case {
    std::string marker;  // "-" for no marker file
    std::string want;
  };
  const std::string hash = inst().hash();
  // Extra blanks and a carriage return around the hash are tolerated. A marker with the right
  // prefix but another hash, or none, is still the installer's own and so outdated; without the
  // space after the prefix it is foreign.
  const Case cases[] = {
      {"varlo-skill " + hash + "\n", "installed"},
      {"varlo-skill  " + hash + " \r\n", "installed"},
      {"varlo-skill 0123456789abcdef\n", "outdated"},
      {"varlo-skill \n", "outdated"},
      {"varlo-skill" + hash + "\n", "foreign"},
      {"my own skill\n", "foreign"},
      {"-", "foreign"},
      {std::string(5000, 'x'), "foreign"},
  };
  MakeDir(Path(".cursor"), 0755);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.marker.substr(0, 40));
    std::string skill = Skill(".cursor");
    // Clears the previous case's marker; otherwise the case without a marker file would find the
    // old one.
    fs::remove_all(skill);
    MakeDir(skill, 0755);
    if (c.marker != "-") MakeFile(skill + "/.varlo-version", c.marker, 0644);
    EXPECT_EQ(StateOf("cursor"), c.want);
  }
  // A file or a link in the folder's place.
  fs::remove_all(Skill(".cursor"));
  MakeFile(Skill(".cursor"), "", 0644);
  EXPECT_EQ(StateOf("cursor"), "foreign");
  fs::remove(Skill(".cursor"));
  MakeDir(Path("elsewhere"), 0755);
  // The link's target is a complete, current copy, so the "foreign" answer below shows that the
  // link itself is judged and not what it points to.
  ASSERT_TRUE(inst().writeSkill(Path("elsewhere/varlo")));
  fs::create_directory_symlink(Path("elsewhere/varlo"), Skill(".cursor"));
  EXPECT_EQ(StateOf("cursor"), "foreign");
}

TEST_F(InstallerTest, ForeignFoldersAreNeverTouched) {
  MakeDir(Path(".codex/skills/varlo"), 0755);
  // Mode 0600 differs from the 0644 the installer sets, so even a rewrite with equal bytes would
  // show.
  MakeFile(Path(".codex/skills/varlo/SKILL.md"), "hand-written", 0600);
  EXPECT_EQ(inst().Install("codex").error().text(),
            "Codex already has a varlo skill that Varlo did not install; remove it first");
  EXPECT_EQ(inst().Remove("codex").error().text(),
            "the varlo skill in Codex was not installed by Varlo; it was left alone");
  // CopyTo adds "varlo" to the chosen folder, so choosing the skills folder lands on the same
  // foreign copy.
  auto [path, st] = inst().CopyTo(Path(".codex/skills"));
  EXPECT_EQ(path, Path(".codex/skills/varlo"));
  EXPECT_EQ(st.error().text(),
            Path(".codex/skills") + " already has a varlo folder that Varlo did not write");
  EXPECT_EQ(inst().RefreshInstalled().first, 0);
  EXPECT_EQ(Read(Path(".codex/skills/varlo/SKILL.md")), "hand-written");
  EXPECT_EQ(Mode(Path(".codex/skills/varlo/SKILL.md")), 0600u);
  // A marker added here would make the hand-written folder pass for the installer's own on the
  // next call.
  EXPECT_FALSE(fs::exists(Path(".codex/skills/varlo/.varlo-version")));
}

TEST_F(InstallerTest, RefreshRewritesOnlyOutdatedCopies) {
  // Outdated copies are refreshed also for agents that are gone.
  MakeDir(Path(".gemini/skills/varlo"), 0755);
  MakeFile(Path(".gemini/skills/varlo/.varlo-version"), "varlo-skill 0000000000000000\n", 0644);
  MakeDir(Path(".claude"), 0755);
  ASSERT_TRUE(inst().Install("claude-code"));
  MakeDir(Path(".codex/skills/varlo"), 0755);  // foreign

  auto [count, st] = inst().RefreshInstalled();
  EXPECT_TRUE(st);
  // Only the gemini copy counts: claude-code is current and codex has no marker.
  EXPECT_EQ(count, 1);
  EXPECT_EQ(StateOf("gemini"), "installed");
  EXPECT_EQ(Read(Path(".gemini/skills/varlo/SKILL.md")), kTree[0].Data);
  EXPECT_EQ(StateOf("codex"), "foreign");
  EXPECT_EQ(inst().RefreshInstalled().first, 0);

  // A failure is reported while the other copies still count.
  MakeFile(Path(".gemini/skills/varlo/.varlo-version"), "varlo-skill old\n", 0644);
  MakeFile(Path(".claude/skills/varlo/.varlo-version"), "varlo-skill old\n", 0644);
  ::chmod(Path(".gemini/skills").c_str(), 0555);
  // Both copies are outdated now, but the read-only skills folder lets no temporary folder be
  // created beside the gemini one.
  auto [partial, failed] = inst().RefreshInstalled();
  ::chmod(Path(".gemini/skills").c_str(), 0755);
  if (::geteuid() != 0) {  // root writes through any mode
    EXPECT_EQ(partial, 1);
    EXPECT_FALSE(failed);
  }
  EXPECT_EQ(StateOf("claude-code"), "installed");
}

TEST_F(InstallerTest, CopyToWritesAChosenFolder) {
  // Neither "picked" nor "deeper" exists yet, so the copy must create the parents as well.
  auto [path, st] = inst().CopyTo(Path("picked/deeper"));
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(path, Path("picked/deeper/varlo"));
  EXPECT_EQ(inst().state(path), "installed");
  // A second copy over its own current one is accepted; only foreign folders are refused.
  EXPECT_TRUE(inst().CopyTo(Path("picked/deeper")).second);
}

TEST_F(InstallerTest, ARewriteIsNeverSeenHalfDone) {
  MakeDir(Path(".claude"), 0755);
  ASSERT_TRUE(inst().Install("claude-code"));
  std::string skill = Skill(".claude");
  std::atomic<bool> done = false;
  std::atomic<int> bad = 0;
  std::thread reader([&] {
    // The folder is always there; a file of the copy being retired may
    // vanish under a reader, but none is ever seen half-written.
    while (!done) {
      if (inst().state(skill) == "not_installed") ++bad;
      std::string text = Read(skill + "/SKILL.md");
      // Empty text stands for a file that could not be read, which is allowed; any other text must
      // be the complete file.
      if (!text.empty() && text != kTree[0].Data) ++bad;
    }
  });
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(inst().Install("claude-code"));
  // Must be set before the join, since the reader loops until it sees it.
  done = true;
  reader.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(TempFolders(Path(".claude/skills")), 0);
}

}  // namespace
}  // namespace varlo::agentskill
