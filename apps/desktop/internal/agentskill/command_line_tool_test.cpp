#include "internal/agentskill/command_line_tool.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/localstorage/testdir.h"

namespace varlo::agentskill {
namespace {

namespace fs = std::filesystem;

// Each test starts with an executable "app/varlo-cli", the target most of them link to.
class CommandLineToolTest : public localstorage::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    MakeDir(Path("app"), 0755);
    MakeFile(Path("app/varlo-cli"), "#!/bin/sh\n", 0755);
  }
  // A pkexec stand-in: the script's body runs with pkexec's arguments.
  AdminRunner FakePkexec(const std::string& body) {
    std::string script = Path("pkexec");
    MakeFile(script, "#!/bin/sh\n" + body + "\n", 0755);
    // The vector is taken by value so that its program can be swapped; the remaining arguments
    // stay exactly as systemLinkCommand built them.
    return [script](std::vector<std::string> argv) {
      argv[0] = script;
      return runWithAdministratorPrompt(argv);
    };
  }
};

TEST_F(CommandLineToolTest, FindsTheToolBesideTheProgram) {
  EXPECT_EQ(toolBeside(Path("app/varlo")), Path("app/varlo-cli"));
  MakeDir(Path("build/cmd/varlo-cli"), 0755);
  MakeFile(Path("build/cmd/varlo-cli/varlo-cli"), "", 0755);
  EXPECT_EQ(toolBeside(Path("build/varlo")), Path("build/cmd/varlo-cli/varlo-cli"));
  // With no candidate present the first one is returned all the same, which lets Status report the
  // path it expected.
  EXPECT_EQ(toolBeside(Path("nowhere/varlo")), Path("nowhere/varlo-cli"));
  // Reaches the third candidate: the executable's folder holds neither of the first two, but its
  // sibling "varlo-cli" holds the tool.
  EXPECT_EQ(toolBeside(Path("build/cmd/varlo-testhost/varlo-testhost")),
            Path("build/cmd/varlo-cli/varlo-cli"));
}

TEST_F(CommandLineToolTest, States) {
  const std::string link = Path("bin/varlo-cli");
  const std::string target = Path("app/varlo-cli");
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string state, current;
  };
  // Current carries the link's text as written, not cleaned or resolved, and stays empty for
  // anything that is not a link.
  const Case cases[] = {
      {"nothing", [] {}, "not_installed", ""},
      {"the target, written loosely", [&] { fs::create_symlink(Path("app//./varlo-cli"), link); },
       "installed", Path("app//./varlo-cli")},
      {"another copy", [&] { fs::create_symlink("/opt/Older/varlo-cli", link); }, "other_copy",
       "/opt/Older/varlo-cli"},
      {"someone else's link", [&] { fs::create_symlink("/bin/true", link); }, "foreign",
       "/bin/true"},
      {"a dangling link to another copy", [&] { fs::create_symlink("gone/varlo-cli", link); },
       "other_copy", "gone/varlo-cli"},
      {"a plain file", [&] { MakeFile(link, "", 0755); }, "foreign", ""},
      {"a folder", [&] { MakeDir(link, 0755); }, "foreign", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The link's folder is rebuilt for every case, since symlink creation fails when the name is
    // taken.
    fs::remove_all(Path("bin"));
    MakeDir(Path("bin"), 0755);
    c.setup();
    ToolStatus st = CommandLineTool(link, target).Status();
    EXPECT_EQ(st, (ToolStatus{c.state, link, target, c.current}));
  }
  // The last case left a folder at the link's path, so this also shows that a missing target
  // outranks a foreign entry.
  ToolStatus missing = CommandLineTool(link, Path("app/gone")).Status();
  EXPECT_EQ(missing.State, "missing_from_build");
  EXPECT_EQ(CommandLineTool(link, Path("app/gone")).Install().error().text(),
            "this build of Varlo has no command line tool");
}

TEST_F(CommandLineToolTest, InstallsInPlaceAndReplacesOtherCopies) {
  const std::string link = Path("home/.local/bin/varlo-cli");
  CommandLineTool tool(link, Path("app/varlo-cli"));
  ASSERT_TRUE(tool.Install());  // the folder is made too
  EXPECT_EQ(fs::read_symlink(link), Path("app/varlo-cli"));
  // The link is already right, so this call returns early and changes nothing.
  EXPECT_TRUE(tool.Install());

  fs::remove(link);
  fs::create_symlink("/opt/Older/varlo-cli", link);
  ASSERT_TRUE(tool.Install());
  EXPECT_EQ(tool.Status().State, "installed");
  EXPECT_EQ(fs::directory_iterator(Path("home/.local/bin"))->path().filename(), "varlo-cli");

  // A plain file at the link's path must survive a refused install with its content intact.
  fs::remove(link);
  MakeFile(link, "mine", 0755);
  EXPECT_EQ(tool.Install().error().text(),
            link + " already exists and is not Varlo's; remove it first");
  EXPECT_EQ(Read(link), "mine");
}

TEST_F(CommandLineToolTest, SystemWideLinkThroughThePrompt) {
  // Quotes and blanks in the paths reach the privileged command as single
  // arguments.
  const std::string app = Path("it's \"my\" app");
  MakeDir(app, 0755);
  MakeFile(app + "/varlo-cli", "", 0755);
  const std::string link = Path("usr local/bin/varlo-cli");
  CommandLineTool tool(link, app + "/varlo-cli", FakePkexec("exec \"$@\""));
  ASSERT_TRUE(tool.Install());
  EXPECT_EQ(fs::read_symlink(link), app + "/varlo-cli");

  fs::remove(link);
  // A link to another copy may be replaced through the runner too, dangling or not.
  fs::create_symlink("/opt/Older/varlo-cli", link);
  ASSERT_TRUE(tool.Install());
  EXPECT_EQ(tool.Status().State, "installed");
}

TEST_F(CommandLineToolTest, PromptOutcomes) {
  const std::string link = Path("sys/bin/varlo-cli");
  const std::string target = Path("app/varlo-cli");
  auto dismissed = CommandLineTool(link, target, FakePkexec("exit 126")).Install();
  ASSERT_FALSE(dismissed);
  EXPECT_TRUE(base::Is(dismissed.error(), ErrPromptCancelled));
  // Even the folder is made by the privileged script, so a dismissed prompt leaves no trace.
  EXPECT_FALSE(fs::exists(Path("sys")));

  // The text goes to standard error with a leading blank and a final newline: it must be captured
  // and trimmed.
  auto refused =
      CommandLineTool(link, target, FakePkexec("echo ' Not authorized.' >&2; exit 127")).Install();
  EXPECT_EQ(refused.error().text(), "could not create the link: Not authorized.");

  // Exit status 0 without a link is caught by the state check that follows the runner.
  auto idle = CommandLineTool(link, target, FakePkexec("exit 0")).Install();
  EXPECT_EQ(idle.error().text(), "the link was not created (not_installed)");

  MakeDir(Path("sys/bin"), 0755);
  MakeFile(link, "", 0755);
  auto foreign = CommandLineTool(link, target, FakePkexec("touch " + Path("prompted"))).Install();
  EXPECT_FALSE(foreign);
  EXPECT_FALSE(fs::exists(Path("prompted")));
}

}  // namespace
}  // namespace varlo::agentskill
