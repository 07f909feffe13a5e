// Start-up and shutdown of the desktop program.
//
// Thread-safety: Run is called once, from main.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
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

// Runs the program; returns the exit status. Failures that make running
// impossible end the process through logging::Fatal.
int Run(int argc, char** argv);

}  // namespace varlo::desktop
