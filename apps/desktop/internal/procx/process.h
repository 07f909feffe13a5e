// Starting other programs, the one way the program does it: an absolute
// program path and an argument vector, never a shell, so no argument can
// change what is run.
//
// Run waits for the child and collects its output; Start leaves it to run
// on its own.
//
// Run's child gets /dev/null as standard input, one pipe for standard output
// and standard error together, default signal dispositions and no other
// inherited descriptors. When the context ends first the child is killed
// (SIGKILL) and reaped.
//
// Thread-safety: Run may be called from several threads at once; it only
// waits for the child it started.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace varlo::procx {

// Carried by the error of a child that did not exit with status 0, so
// callers can tell exit codes apart (pkexec's 126 is "cancelled").
struct ExitError {
  int exit_code = -1;  // -1 when a signal ended the child
  int signal = 0;
};

struct Output {
  // Standard output and standard error, interleaved as written, cut at
  // RunOptions::max_output bytes.
  std::string combined;
  // OK for exit status 0. Otherwise "exit status N" or "signal: killed"
  // (with an ExitError), a "fork/exec <path>: ..." path error when the
  // program could not start, or the context's error when it ended first.
  base::Status status;
};

struct RunOptions {
  // Output beyond this is read and dropped, so a chatty child neither blocks
  // nor fills memory.
  size_t max_output = 16 * 1024 * 1024;
  // When positive, the child is killed after this long and the run fails
  // with base::ErrDeadlineExceeded, as if the context's deadline had passed.
  std::chrono::milliseconds timeout{0};
};

// Runs `program` (an absolute path) with `args` as argv[1..].
Output Run(const base::Context& ctx, const std::string& program,
           const std::vector<std::string>& args, const RunOptions& options = {});

// The combined output when the program exits with status 0, else the error.
base::Result<std::string> CombinedOutput(const base::Context& ctx, const std::string& program,
                                         const std::vector<std::string>& args,
                                         const RunOptions& options = {});

// Starts `program` (an absolute path) with `args` as argv[1..] and returns
// once it has been started, without waiting for it: its standard streams are
// /dev/null, it runs in a session of its own and is not this program's child,
// so neither a browser that stays open nor a slow opener holds the caller
// up. Errors: "exec %q: program path is not absolute", "exec <path>: program
// not found", "fork failed".
base::Status Start(const std::string& program, const std::vector<std::string>& args);

}  // namespace varlo::procx
