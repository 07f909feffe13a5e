/*
 * Works out which tool the link should lead to, classifies what stands at the link's path and
 * creates the link when that is allowed. Install takes its decision from Status, makes the link
 * either in place or through the administrator runner, then asks Status again, so success means
 * the link was seen to be right. The factories differ in the link's folder and in whether a runner
 * is passed. Nothing is cached between calls beyond the two paths and the runner.
 */
#include "internal/agentskill/command_line_tool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>

#include "internal/base/format.h"
#include "internal/base/syserr.h"
#include "internal/base/text.h"
#include "internal/paths/filepath.h"
#include "internal/procx/process.h"

namespace varlo::agentskill {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPkexec = "/usr/bin/pkexec";
// The privileged step: make the folder, then point the link at the tool.
// The paths arrive as positional arguments, so nothing in them is read as
// shell syntax.
constexpr const char* kLinkScript = "/bin/mkdir -p -- \"$1\" && /bin/ln -sfn -- \"$2\" \"$3\"";
// The prompt's own chatter is short; anything longer is cut.
constexpr size_t kMaxPromptOutput = 64 * 1024;

// Follows links, so a dangling link counts as missing; any other stat failure does too.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

base::Result<std::string> RunningExecutable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return base::MakePathError("readlink", "/proc/self/exe", ec.value());
  fs::path resolved = fs::canonical(exe, ec);
  // When the path cannot be resolved, for example because the executable was deleted while
  // running, the link's raw text is used instead of failing.
  return ec ? exe.string() : resolved.string();
}

}  // namespace

std::string toolBeside(const std::string& exe) {
  fs::path dir = fs::path(exe).parent_path();
  std::string first = (dir / kToolName).string();
  if (Exists(first)) return first;
  std::string built = (dir / "cmd" / kToolName / kToolName).string();
  if (Exists(built)) return built;
  // The test host sits in the build tree beside the tool's own folder.
  std::string sibling = (dir.parent_path() / kToolName / kToolName).string();
  if (Exists(sibling)) return sibling;
  return first;
}

base::Result<CommandLineTool> CommandLineTool::New(const std::string& home) {
  std::string exe = TRY(RunningExecutable());
  return CommandLineTool((fs::path(home) / ".local/bin" / kToolName).string(), toolBeside(exe));
}

base::Result<CommandLineTool> CommandLineTool::NewSystemWide() {
  std::string exe = TRY(RunningExecutable());
  return CommandLineTool((fs::path(kSystemLinkDir) / kToolName).string(), toolBeside(exe),
                         runWithAdministratorPrompt);
}

CommandLineTool::CommandLineTool(std::string link_path, std::string target, AdminRunner run_admin)
    : link_path_(std::move(link_path)),
      target_(std::move(target)),
      run_admin_(std::move(run_admin)) {}

ToolStatus CommandLineTool::Status() const {
  ToolStatus out{.Path = link_path_, .Target = target_};
  // Checked before the link, so a missing tool is reported whatever stands at the link's path.
  if (!Exists(target_)) {
    out.State = kToolMissingFromBuild;
    return out;
  }
  struct stat st {};
  // lstat looks at the link itself, so a dangling link is not taken for an absent one. On any
  // error but ENOENT, st stays zeroed, fails the link test below and the state becomes foreign,
  // which Install refuses to touch.
  if (::lstat(link_path_.c_str(), &st) != 0 && errno == ENOENT) {
    out.State = kToolNotInstalled;
    return out;
  }
  std::error_code ec;
  fs::path text = S_ISLNK(st.st_mode) ? fs::read_symlink(link_path_, ec) : fs::path();
  if (!S_ISLNK(st.st_mode) || ec) {
    out.State = kToolForeign;
    return out;
  }
  out.Current = text.string();
  // The comparison is on cleaned text only: "app//./varlo-cli" equals "app/varlo-cli", but a path
  // that reaches the same file through another link does not and counts as another copy.
  if (paths::Clean(out.Current) == paths::Clean(target_)) {
    out.State = kToolInstalled;
  } else if (paths::Base(out.Current) == kToolName) {
    out.State = kToolOtherCopy;
  } else {
    out.State = kToolForeign;
  }
  return out;
}

base::Status CommandLineTool::Install() const {
  ToolStatus before = Status();
  if (before.State == kToolInstalled) return base::Ok();
  if (before.State == kToolMissingFromBuild) {
    return base::Error::New("this build of Varlo has no command line tool");
  }
  // Refused before the runner is called, so nobody types a password for an install that cannot go
  // ahead.
  if (before.State == kToolForeign) {
    return base::Errorf("%s already exists and is not Varlo's; remove it first", link_path_);
  }
  if (run_admin_) {
    TRY(run_admin_(systemLinkCommand(kPkexec, link_path_, target_)));
  } else {
    TRY(linkInPlace());
  }
  // A runner can report success without having made the link, so the outcome is read from the file
  // system.
  ToolStatus after = Status();
  if (after.State != kToolInstalled) {
    return base::Errorf("the link was not created (%s)", after.State);
  }
  return base::Ok();
}

base::Status CommandLineTool::linkInPlace() const {
  std::string dir = fs::path(link_path_).parent_path().string();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::MakePathError("mkdir", dir, ec.value());
  // A new link under a temporary name replaces the old one in one rename,
  // so the command never goes missing from PATH.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  // The temporary name is in the link's own folder because rename cannot cross file systems.
  std::string tmp = link_path_ + ".tmp-" + std::to_string(rng() % 1000000000);
  if (::symlink(target_.c_str(), tmp.c_str()) != 0) {
    return base::MakePathError("symlink", tmp, errno);
  }
  if (::rename(tmp.c_str(), link_path_.c_str()) != 0) {
    // Saved first, since unlink may overwrite errno.
    int err = errno;
    ::unlink(tmp.c_str());
    return base::MakePathError("rename", link_path_, err);
  }
  return base::Ok();
}

std::vector<std::string> systemLinkCommand(const std::string& pkexec, const std::string& link,
                                           const std::string& target) {
  std::string dir = fs::path(link).parent_path().string();
  // After "-c" and the script, "sh" fills $0, so the folder is $1, the target $2 and the link $3,
  // as the script expects.
  return {pkexec, "/bin/sh", "-c", kLinkScript, "sh", dir, target, link};
}

base::Status runWithAdministratorPrompt(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::Error::New("could not create the link: no command");
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  procx::Output out =
      procx::Run(base::Context::Background(), argv[0], args, {.max_output = kMaxPromptOutput});
  if (out.status) return base::Ok();
  // The pointer is null when the failure was not an exit status; such errors fall through to the
  // general message.
  const procx::ExitError* exit = base::As<procx::ExitError>(out.status.error());
  if (exit && exit->exit_code == 126) return ErrPromptCancelled;
  std::string_view text = base::TrimUnicodeSpace(out.combined);
  // A program that fails silently would leave the message without a reason, so the error's own
  // text stands in.
  if (text.empty()) text = out.status.error().text();
  return base::Errorf("could not create the link: %s", text);
}

}  // namespace varlo::agentskill
