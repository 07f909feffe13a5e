#include "app.h"

#include <cstdio>

#include "internal/base/context.h"
#include "internal/db/db.h"
#include "internal/localstorage/files.h"
#include "internal/logging/logging.h"
#include "internal/paths/paths.h"
#include "internal/sanitize/snippet.h"

namespace varlo::desktop {

localstorage::ExcludeFunc BackupExclusions::Func() {
  return [this](const std::string& dir) -> base::Status {
    if (auto excluded = localstorage::ExcludeFromBackup(dir); !excluded) {
      failures_.push_back(excluded.error());
    }
    return base::Ok();
  };
}

base::Result<DataDirectoryLock> DataDirectoryLock::Acquire(const std::string& data_dir) {
  auto file = localstorage::LockPrivateFile(data_dir + "/varlo.lock");
  if (!file) {
    if (base::Is(file.error(), localstorage::ErrLocked)) return ErrDataDirectoryInUse;
    return file.error();
  }
  return DataDirectoryLock(std::move(*file));
}

int Run(int argc, char** argv) {
  auto resolved = paths::Resolve();
  if (!resolved) logging::Fatal("resolve data directory", resolved.error());
  auto log_path = paths::LogPath();
  if (!log_path) logging::Fatal("resolve log path", log_path.error());
  auto home = paths::HomeDirectory();
  if (!home) logging::Fatal("resolve home directory", home.error());

  BackupExclusions exclusions;
  if (auto prepared = localstorage::Prepare(resolved->DataDir, resolved->DbPath, *log_path,
                                            resolved->ManagedDataDirectory, exclusions.Func());
      !prepared) {
    logging::Fatal("secure local storage", prepared.error());
  }
  // Taken before anything else touches the directory's files: a second
  // instance must not migrate, sync or send beside the first.
  auto lock = DataDirectoryLock::Acquire(resolved->DataDir);
  if (!lock) {
    if (base::Is(lock.error(), ErrDataDirectoryInUse)) {
      std::fprintf(stderr,
                   "varlo: another Varlo is already running with the data directory %s; "
                   "quit it first\n",
                   resolved->DataDir.c_str());
      return kExitAlreadyRunning;
    }
    logging::Fatal("lock data directory", lock.error());
  }
  if (auto attached = logging::Setup(*log_path); !attached) {
    logging::Error("set up persistent logging", attached.error());
  }
  for (const base::Error& failure : exclusions.failures()) {
    logging::Error("exclude disposable local data from backup", failure);
  }

  // Migrations run here, on the one write connection.
  auto dbh = db::Open(base::Context::Background(), resolved->DbPath, sanitize::Snippet);
  if (!dbh) logging::Fatal("open database", dbh.error());
  auto read_dbh = db::OpenReadOnly(resolved->DbPath);
  if (!read_dbh) logging::Fatal("open read-only database", read_dbh.error());

  std::fputs(
      "varlo: private storage, log and database are ready; the desktop window is not built "
      "yet, so there is nothing more to start\n",
      stderr);

  // Shutdown: the read-only handle first, then the read-write one.
  if (auto closed = (*read_dbh)->Close(); !closed) {
    logging::Error("close read-only database", closed.error());
  }
  if (auto closed = (*dbh)->Close(); !closed) logging::Error("close database", closed.error());
  return 0;
}

}  // namespace varlo::desktop
