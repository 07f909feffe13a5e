#include "app.h"

#include <cstdio>

#include "internal/localstorage/files.h"
#include "internal/logging/logging.h"
#include "internal/paths/paths.h"

namespace varlo::desktop {

localstorage::ExcludeFunc BackupExclusions::Func() {
  return [this](const std::string& dir) -> base::Status {
    if (auto excluded = localstorage::ExcludeFromBackup(dir); !excluded) {
      failures_.push_back(excluded.error());
    }
    return base::Ok();
  };
}

int Run(int argc, char** argv) {
  auto resolved = paths::Resolve();
  if (!resolved) logging::Fatal("resolve data directory", resolved.error());
  auto log_path = paths::LogPath();
  if (!log_path) logging::Fatal("resolve log path", log_path.error());

  BackupExclusions exclusions;
  if (auto prepared = localstorage::Prepare(resolved->DataDir, resolved->DbPath, *log_path,
                                            resolved->ManagedDataDirectory, exclusions.Func());
      !prepared) {
    logging::Fatal("secure local storage", prepared.error());
  }
  if (auto attached = logging::Setup(*log_path); !attached) {
    logging::Error("set up persistent logging", attached.error());
  }
  for (const base::Error& failure : exclusions.failures()) {
    logging::Error("exclude disposable local data from backup", failure);
  }

  std::fputs(
      "varlo: private storage and log are ready; the desktop window is not built yet, "
      "so there is nothing more to start\n",
      stderr);
  return 0;
}

}  // namespace varlo::desktop
