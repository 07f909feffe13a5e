// The command-line link installer: finds the varlo-cli tool that ships
// beside the desktop program, reports the state of the link that puts it on
// the user's PATH and creates that link.
//
// The link is "~/.local/bin/varlo-cli" by default, which needs no
// privilege: it is made in place (a new link under a temporary name renamed
// over the old one). A system-wide link under "/usr/local/bin" goes through
// pkexec, which asks for an administrator's password; it is given an
// argument vector and never shell text built from the paths. pkexec's exit
// status 126 means the user dismissed the prompt.
//
// Thread-safety: no state beyond the fields set at construction; Status may
// run on several threads at once. Install of the system-wide link blocks its
// thread until the user answers the prompt.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace varlo::agentskill {

// Link states.
inline constexpr std::string_view kToolMissingFromBuild = "missing_from_build";
inline constexpr std::string_view kToolNotInstalled = "not_installed";
inline constexpr std::string_view kToolInstalled = "installed";
inline constexpr std::string_view kToolOtherCopy = "other_copy";
inline constexpr std::string_view kToolForeign = "foreign";

inline constexpr std::string_view kToolName = "varlo-cli";
inline constexpr std::string_view kSystemLinkDir = "/usr/local/bin";

inline const base::Error ErrPromptCancelled =
    base::Error::New("the administrator password prompt was cancelled");

// JSON: "state", "path" (the link), "target" (the tool), "current" (the
// link's own text; left out when empty).
struct ToolStatus {
  std::string State;
  std::string Path;
  std::string Target;
  std::string Current;

  bool operator==(const ToolStatus&) const = default;
};

// Runs a program with administrator rights; the argument vector starts with
// the program's path.
using AdminRunner = std::function<base::Status(const std::vector<std::string>& argv)>;

class CommandLineTool {
 public:
  // NewCommandLineTool: the link "<home>/.local/bin/varlo-cli" to the tool
  // beside the running executable. Fails when the executable's path cannot
  // be learned.
  static base::Result<CommandLineTool> New(const std::string& home);
  // The system-wide link "/usr/local/bin/varlo-cli", made through pkexec.
  static base::Result<CommandLineTool> NewSystemWide();

  // A link at `link_path` to `target`; with `run_admin` the link is made
  // through it, without it in place.
  CommandLineTool(std::string link_path, std::string target, AdminRunner run_admin = {});

  // The state is read afresh on every call; "path" and "target" are always
  // filled.
  ToolStatus Status() const;

  // Creates the link, replacing a link to another copy of the tool.
  // Errors: "this build of Varlo has no command line tool"; "%s already
  // exists and is not Varlo's; remove it first" (nothing is prompted for);
  // the runner's error unchanged (ErrPromptCancelled, "could not create the
  // link: %s"); "the link was not created (%s)" with the state afterwards.
  base::Status Install() const;

  const std::string& linkPath() const { return link_path_; }
  const std::string& target() const { return target_; }

 private:
  base::Status linkInPlace() const;

  std::string link_path_;
  std::string target_;
  AdminRunner run_admin_;
};

// The tool for the executable at `exe`: "varlo-cli" beside it, else the
// build tree's "cmd/varlo-cli/varlo-cli" below its folder, else
// "../varlo-cli/varlo-cli" (a program built under cmd/ itself), else the
// first candidate although it is missing.
std::string toolBeside(const std::string& exe);

// The pkexec argument vector that creates `link` to `target`: a fixed
// shell script with the folder, the target and the link as its positional
// arguments.
std::vector<std::string> systemLinkCommand(const std::string& pkexec, const std::string& link,
                                           const std::string& target);

// Runs `argv` (through pkexec) and maps its exit: 0 is success, 126
// ErrPromptCancelled, anything else "could not create the link: %s" with
// the program's output (standard output and error together, capped) trimmed.
base::Status runWithAdministratorPrompt(const std::vector<std::string>& argv);

}  // namespace varlo::agentskill
