/*
 * Derives a profile's data directory, database and log file from environment variables, without
 * creating or checking anything on disk. Resolve and LogPath each combine an XDG base directory
 * with the profile's directory name, and an error from either lookup ends the call.
 */
#include "internal/paths/paths.h"

#include <cstdlib>
#include <string>

#include "internal/base/format.h"
#include "internal/paths/filepath.h"

namespace varlo::paths {
namespace {

// The allowed characters exclude '/' and '.', so a profile name stays one path element and cannot
// lead out of the base directory.
bool ValidProfile(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// An XDG base directory: the variable when it holds an absolute path
// (relative values are invalid by the XDG rules and ignored), else the
// default below the home folder.
base::Result<std::string> XDGDir(const Env& env, std::string_view variable,
                                 std::string_view fallback) {
  std::string value = env(variable);
  if (IsAbs(value)) return Clean(value);
  // HOME is read only at this point, so a missing home folder is no error when the XDG variable
  // holds an absolute path.
  std::string home = TRY(HomeDirectory(env));
  return Join({home, fallback});
}

}  // namespace

Env ProcessEnv() {
  return [](std::string_view name) -> std::string {
    const char* v = std::getenv(std::string(name).c_str());
    return v ? std::string(v) : std::string();
  };
}

base::Result<std::string> HomeDirectory(const Env& env) {
  std::string home = env("HOME");
  if (home.empty()) return base::Error::New("$HOME is not defined");
  return home;
}

base::Result<std::string> dirName(const Env& env) {
  std::string profile = env(kProfileVariable);
  if (profile.empty()) return std::string("varlo");
  if (!ValidProfile(profile)) {
    return base::Errorf("invalid %s %q: must match [a-z0-9-]+", kProfileVariable, profile);
  }
  return "varlo-" + profile;
}

base::Result<Resolved> Resolve(const Env& env) {
  std::string db = env(kDatabaseVariable);
  // The path is kept as given while the directory is cleaned: "/srv/shared//mail.db" gives
  // "/srv/shared", and a bare "mail.db" gives ".".
  if (!db.empty()) return Resolved{Dir(db), db, false};
  std::string base_dir = TRY(XDGDir(env, "XDG_DATA_HOME", ".local/share"));
  std::string name = TRY(dirName(env));
  std::string data_dir = Join({base_dir, name});
  return Resolved{data_dir, Join({data_dir, kDatabaseFileName}), true};
}

base::Result<std::string> LogPath(const Env& env) {
  std::string base_dir = TRY(XDGDir(env, "XDG_STATE_HOME", ".local/state"));
  std::string name = TRY(dirName(env));
  return Join({base_dir, name, kLogFileName});
}

}  // namespace varlo::paths
