// Start-up and shutdown of the desktop program.
//
// Thread-safety: Run is called once, from main.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/localstorage/files.h"
#include "internal/localstorage/prepare.h"

namespace varlo::desktop {

// The backup-exclusion operation handed to localstorage::Prepare. A backup
// that cannot be excluded must never stop the program, so each failure is
// kept here and reported as success; the start-up logs the kept failures
// once the log file is attached (Prepare runs before that).
//
// Thread-safety: not synchronised; Prepare calls it on the start-up thread.
class BackupExclusions {
 public:
  localstorage::ExcludeFunc Func();
  const std::vector<base::Error>& failures() const { return failures_; }

 private:
  std::vector<base::Error> failures_;
};

// The exit status of a start refused because another instance holds the
// data directory.
inline constexpr int kExitAlreadyRunning = 3;

// Another process holds the data directory's lock.
inline const base::Error ErrDataDirectoryInUse =
    base::Error::New("data directory is in use by another instance");

// An exclusive lock on "varlo.lock" in the data directory, held from
// Acquire until the object is destroyed (or the process ends, however it
// ends), so two instances never sync, migrate or send from one directory.
//
// Thread-safety: not synchronised; made and dropped on the start-up thread.
class DataDirectoryLock {
 public:
  // ErrDataDirectoryInUse when another process holds it; a file-system
  // error when the lock file cannot be opened.
  static base::Result<DataDirectoryLock> Acquire(const std::string& data_dir);

 private:
  explicit DataDirectoryLock(localstorage::File file) : file_(std::move(file)) {}
  localstorage::File file_;
};

// Runs the program; returns the exit status. Failures that make running
// impossible end the process through logging::Fatal.
int Run(int argc, char** argv);

}  // namespace varlo::desktop
