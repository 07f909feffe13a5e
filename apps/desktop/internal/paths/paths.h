// Where a profile's data lives: the data directory, the database file in it
// and the persistent log file.
//
// A profile (VARLO_PROFILE) is a fully separate set of accounts and data;
// VARLO_DB points the database (and with it the data directory) somewhere
// the user chose. The desktop program and varlo-cli both use Resolve, so
// they always agree on a profile's directory.
//
// Locations follow the XDG base directories:
//   data directory  $XDG_DATA_HOME/<name>   (default ~/.local/share/<name>)
//   log file        $XDG_STATE_HOME/<name>/varlo.log (default ~/.local/state)
// where <name> is dirName(): "varlo" or "varlo-<profile>".
//
// The environment is read through an Env so tests need not change the
// process environment. Thread-safety: pure functions of their Env.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace varlo::paths {

inline constexpr std::string_view kProfileVariable = "VARLO_PROFILE";
inline constexpr std::string_view kDatabaseVariable = "VARLO_DB";

inline constexpr std::string_view kDatabaseFileName = "varlo.db";
inline constexpr std::string_view kAttachmentsDirName = "attachments";
inline constexpr std::string_view kDraftAttachmentsDirName = "draft_attachments";
inline constexpr std::string_view kAgentSocketName = "agent.sock";
inline constexpr std::string_view kLogFileName = "varlo.log";

// Reads an environment variable; "" when it is unset.
using Env = std::function<std::string(std::string_view name)>;

// The real process environment.
Env ProcessEnv();

struct Resolved {
  std::string DataDir;
  std::string DbPath;
  // True for the program's own default location, false when VARLO_DB chose it.
  bool ManagedDataDirectory = false;
};

// The data directory and database of the selected profile. VARLO_DB, when
// non-empty, wins without any further check (not even of the profile).
base::Result<Resolved> Resolve(const Env& env = ProcessEnv());

// The profile's persistent log file. Always checks the profile, also when
// VARLO_DB is set.
base::Result<std::string> LogPath(const Env& env = ProcessEnv());

// "varlo" for the default profile, "varlo-" + name otherwise; fails with
// `invalid VARLO_PROFILE "<value>": must match [a-z0-9-]+`.
base::Result<std::string> dirName(const Env& env = ProcessEnv());

// The user's home folder ($HOME); fails when it is not set.
base::Result<std::string> HomeDirectory(const Env& env = ProcessEnv());

}  // namespace varlo::paths
