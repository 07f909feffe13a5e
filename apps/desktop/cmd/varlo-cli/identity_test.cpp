/*
 * Checks how an agent's name is worked out from a process name, from a chain of parent processes,
 * and from a flag or the environment. fakeProc fills a temporary directory with stat files, so the
 * tests choose the pids, names and parents that a walk meets, broken entries included. DetectAgent
 * passes that directory and a starting pid through an identitySource, while the last test reads
 * the real /proc.
 */
#include "cmd/varlo-cli/identity.h"

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "cmd/varlo-cli/clitest.h"

namespace varlo::cli {
namespace {

// A fake /proc: one stat file per process.
class fakeProc {
 public:
  void Add(int pid, std::string_view name, int parent) {
    Raw(pid, std::to_string(pid) + " (" + std::string(name) + ") S " + std::to_string(parent) +
                 " 4242 4242 0 -1 4194560 1000 0 0 0 5 2 0 0 20 0 1 0 100 1000 200\n");
  }
  // Writes the text unchecked, so a test can also plant an entry that does not parse.
  void Raw(int pid, const std::string& text) {
    std::filesystem::create_directories(root() + "/" + std::to_string(pid));
    std::ofstream(root() + "/" + std::to_string(pid) + "/stat") << text;
  }
  std::string root() const { return dir_.path(); }

 private:
  testing::tempDir dir_;
};

TEST(IdentityTest, AgentForProcess) {
  // Matching goes by the start of the name, without regard to case or outer blanks:
  // "claude-desktop" matches, "xclaude" does not.
  const std::map<std::string, std::string> cases = {
      {"claude", "Claude Code"},
      {"Claude", "Claude Code"},
      {"claude-desktop", "Claude Code"},
      {" codex-app ", "Codex"},
      {"Cursor Helper", "Cursor"},
      {"opencode", "OpenCode"},
      {"gemini", "Gemini CLI"},
      {"bash", ""},
      {"", ""},
      {"node", ""},
      {"xclaude", ""},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(agentForProcess(name), want) << name;
}

TEST(IdentityTest, ParentProcessNamesWalkTheTable) {
  fakeProc proc;
  proc.Add(500, "bash", 400);
  proc.Add(400, "a) (b", 300);  // a name may hold parentheses and blanks
  proc.Add(300, "claude", 1);
  proc.Add(1, "systemd", 0);  // never read: the walk stops at 1
  EXPECT_EQ(parentProcessNames(16, 500, proc.root()),
            (std::vector<std::string>{"bash", "a) (b", "claude"}));
  EXPECT_EQ(parentProcessNames(2, 500, proc.root()), (std::vector<std::string>{"bash", "a) (b"}));
  EXPECT_TRUE(parentProcessNames(16, 1, proc.root()).empty());
  EXPECT_TRUE(parentProcessNames(16, 999, proc.root()).empty());

  // A broken entry ends the walk with what was collected.
  fakeProc broken;
  broken.Add(60, "zsh", 50);
  broken.Raw(50, "50 (no closing parenthesis S 40\n");
  // Would add "claude" to the result if the walk got past the broken pid 50.
  broken.Add(40, "claude", 1);
  EXPECT_EQ(parentProcessNames(16, 60, broken.root()), (std::vector<std::string>{"zsh"}));
  fakeProc nonsense;
  nonsense.Add(60, "zsh", 50);
  // The parent "x9" is no number, so the whole entry is dropped, its readable name "sh" included.
  nonsense.Raw(50, "50 (sh) S x9\n");
  // This name has 16 characters, one more than Linux keeps for a process name.
  nonsense.Raw(51, "51 (sixteen-chars-xx) S 1\n");
  EXPECT_EQ(parentProcessNames(16, 60, nonsense.root()), (std::vector<std::string>{"zsh"}));
  EXPECT_TRUE(parentProcessNames(16, 51, nonsense.root()).empty());

  // A loop in the table still ends at the limit.
  fakeProc loop;
  loop.Add(70, "sh", 71);
  loop.Add(71, "sh", 70);
  EXPECT_EQ(parentProcessNames(16, 70, loop.root()).size(), 16u);
}

TEST(IdentityTest, DetectAgent) {
  fakeProc proc;
  proc.Add(30, "bash", 20);  // the tool's parent: a shell started by an agent
  proc.Add(20, "node", 10);
  proc.Add(10, "codex", 1);
  proc.Add(40, "bash", 1);
  struct Case {
    std::string flag;
    std::string claudecode;
    int parent;
    std::string want;
  };
  const std::string fifty(50, 'x');
  // é takes two bytes in UTF-8, so a cut at 40 of these 41 bytes would leave half a character.
  const std::string accented = std::string(39, 'a') + "é";  // the cut falls inside é
  // The order of precedence is a flag that is not blank, CLAUDECODE equal to "1", a known name
  // among the parents, then "Script". From pid 30 the walk meets bash, node and codex, hence
  // "Codex".
  const Case cases[] = {
      {"  My Bot ", "1", 30, "My Bot"},
      {fifty, "", 30, std::string(40, 'x')},
      {accented, "", 30, std::string(39, 'a')},
      {" \t ", "", 30, "Codex"},
      {"", "1", 30, "Claude Code"},
      {"", "true", 40, "Script"},
      {"", "0", 30, "Codex"},
      {"", "", 40, "Script"},
      {"", "", 999, "Script"},
  };
  for (const Case& c : cases) {
    identitySource src;
    src.env = [&](std::string_view name) { return name == "CLAUDECODE" ? c.claudecode : ""; };
    src.parent_pid = c.parent;
    src.proc_root = proc.root();
    EXPECT_EQ(detectAgent(c.flag, src), c.want) << c.flag << "|" << c.claudecode << "|" << c.parent;
  }
}

TEST(IdentityTest, ThisProcessHasReadableAncestors) {
  // The real /proc: the test runner's own parent chain reads without error.
  identitySource src = processIdentitySource();
  EXPECT_FALSE(parentProcessNames(16, src.parent_pid).empty());
}

}  // namespace
}  // namespace varlo::cli
