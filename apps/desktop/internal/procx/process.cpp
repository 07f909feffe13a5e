/*
 * Runs helper programs by absolute path, in two ways. Run starts a child with posix_spawn,
 * collects its output through a pipe while watching the context and a timeout, then waits for its
 * end and turns the result into a status; CombinedOutput wraps it for callers that want text or an
 * error. Start launches a program detached, forking twice so that the caller never has to wait for
 * it. In Run the order of steps matters: the parent's write end closes before reading starts, and
 * the child is reaped before the outcome is judged.
 */
#include "internal/procx/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include "internal/base/format.h"
#include "internal/base/syserr.h"

extern char** environ;

namespace varlo::procx {
namespace {

// Owns one descriptor and closes it on destruction. Copying is disabled because two owners would
// close the same number twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// A signal death gives code -1 and the signal number; a normal exit gives its code and signal 0.
// Exit code 3, for example, becomes "exit status 3" with ExitError{3, 0}.
base::Error ExitStatusError(int wstatus) {
  if (WIFSIGNALED(wstatus)) {
    int sig = WTERMSIG(wstatus);
    std::string name = strsignal(sig);
    if (!name.empty())
      name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return base::Error::Typed("signal: " + name, ExitError{-1, sig});
  }
  int code = WEXITSTATUS(wstatus);
  return base::Error::Typed(base::Sprintf("exit status %d", code), ExitError{code, 0});
}

// Starts `program` with its standard output and error on `output_fd` and
// its standard input on /dev/null; nothing else of this process's
// descriptors or signal setup is passed on.
base::Status spawnWithOutput(const std::string& program, const std::vector<std::string>& args,
                             int output_fd, pid_t& pid) {
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, output_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, output_fd, STDERR_FILENO);
  // File actions run in the order added, so this has to follow the dup2 steps: output_fd itself
  // normally lies in the closed range.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  // A parent that ignores SIGPIPE or blocks signals in this thread must not
  // pass that on: the helper expects a normal signal environment.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  // posix_spawn returns the error number itself rather than reporting it through errno.
  if (rc != 0) return base::MakePathError("fork/exec", program, rc);
  return base::Ok();
}

enum class outputEnd { kClosed, kKilled, kTimedOut };

// Reads the child's output into `combined` (cut at options.max_output) until
// the child closes it. A wake on `wake_fd` (the context ended), the timeout
// or a failed wait kills the child first.
outputEnd readOutput(pid_t pid, int output_fd, int wake_fd, const RunOptions& options,
                     std::string& combined) {
  using Clock = std::chrono::steady_clock;
  // A timeout of zero or less means no limit: poll then waits with -1 until something happens.
  const bool timed = options.timeout.count() > 0;
  const Clock::time_point deadline = Clock::now() + options.timeout;
  char buf[65536];
  for (;;) {
    int wait_ms = -1;
    if (timed) {
      // Rounded up, so a remainder below one millisecond waits 1 ms instead of becoming 0 and
      // ending the run early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        ::kill(pid, SIGKILL);
        return outputEnd::kTimedOut;
      }
      // A single wait is capped at one minute, which keeps a long timeout within int. With 150
      // seconds, the loop waits up to 60, 60 and 30.
      wait_ms = static_cast<int>(std::min<int64_t>(left.count(), 60'000));
    }
    pollfd fds[2] = {{output_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int n = ::poll(fds, 2, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::kill(pid, SIGKILL);
      return outputEnd::kKilled;
    }
    // Checked before the output, so a child that keeps writing cannot hold off the end of the
    // context.
    if (fds[1].revents != 0) {
      ::kill(pid, SIGKILL);
      return outputEnd::kKilled;
    }
    // Any event counts, not just POLLIN: a hangup without data also leads to read, which then
    // returns 0 and ends the loop.
    if (fds[0].revents == 0) continue;
    ssize_t got = ::read(output_fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return outputEnd::kClosed;
    }
    if (got == 0) return outputEnd::kClosed;
    // Output past the limit is still read but dropped, since a child facing a full pipe would
    // block. With a limit of 100 and 90 bytes stored, a read of 50 adds 10.
    size_t room = options.max_output > combined.size() ? options.max_output - combined.size() : 0;
    combined.append(buf, std::min(room, static_cast<size_t>(got)));
  }
}

// Waits for the child to end; its wait status in `wstatus`.
base::Status reap(pid_t pid, const std::string& program, int& wstatus) {
  while (::waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return base::MakePathError("wait", program, errno);
  }
  return base::Ok();
}

}  // namespace

Output Run(const base::Context& ctx, const std::string& program,
           const std::vector<std::string>& args, const RunOptions& options) {
  Output out;
  if (program.empty() || program.front() != '/') {
    out.status = base::Errorf("exec %q: program path is not absolute", program);
    return out;
  }
  // A context that has already ended starts no process at all.
  if (auto err = ctx.Err()) {
    out.status = *err;
    return out;
  }

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    out.status = base::MakePathError("pipe", program, errno);
    return out;
  }
  Fd read_end(pipe_fds[0]);
  Fd write_end(pipe_fds[1]);

  // The wake descriptor outlives a late context callback: the callback holds
  // its own reference, so it never writes to a closed (or reused) number.
  auto wake = std::make_shared<Fd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake->get() < 0) {
    out.status = base::MakePathError("eventfd", program, errno);
    return out;
  }

  pid_t pid = 0;
  base::Status started = spawnWithOutput(program, args, write_end.get(), pid);
  // While this process holds the write end, the pipe never reports end of file, and readOutput
  // would go on waiting after the child has closed its side.
  write_end.Reset();
  if (!started) {
    out.status = started;
    return out;
  }

  // The write makes the eventfd readable, which wakes the poll in readOutput. Its result can be
  // ignored, as one pending count is enough.
  auto handle = ctx.AfterFunc([wake] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake->get(), &one, sizeof one);
  });
  outputEnd end = readOutput(pid, read_end.get(), wake->get(), options, out.combined);
  handle.Stop();

  int wstatus = 0;
  // Reaping comes before the outcome is judged, so a killed child does not remain as a zombie.
  if (base::Status reaped = reap(pid, program, wstatus); !reaped) {
    out.status = reaped;
    return out;
  }
  if (end == outputEnd::kTimedOut) {
    out.status = base::ErrDeadlineExceeded;
    return out;
  }
  if (end == outputEnd::kKilled) {
    // Reports why the context ended instead of "signal: killed". If a failed poll caused the kill
    // and the context is still active, the wait status below supplies the error.
    if (auto err = ctx.Err()) {
      out.status = *err;
      return out;
    }
  }
  if (!(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0)) out.status = ExitStatusError(wstatus);
  return out;
}

base::Result<std::string> CombinedOutput(const base::Context& ctx, const std::string& program,
                                         const std::vector<std::string>& args,
                                         const RunOptions& options) {
  Output out = Run(ctx, program, args, options);
  // On failure the collected output is discarded; a caller that needs it together with the error
  // uses Run.
  if (!out.status) return out.status.error();
  return std::move(out.combined);
}

base::Status Start(const std::string& program, const std::vector<std::string>& args) {
  if (program.empty() || program.front() != '/') {
    return base::Errorf("exec %q: program path is not absolute", program);
  }
  // A failed exec in the grandchild reaches nobody, so a missing or non-executable program is
  // caught here, where it can still be reported.
  if (access(program.c_str(), X_OK) != 0) {
    return base::Errorf("exec %s: %s", program, base::Error::New("program not found"));
  }
  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls run. The grandchild is left to the system.
  std::vector<std::string> texts;
  // argv holds pointers into these strings, so the vector must be complete before the pointers are
  // taken. The first entry is the bare file name: "/usr/bin/foo" is passed as "foo".
  texts.reserve(args.size() + 1);
  texts.push_back(program.substr(program.rfind('/') + 1));
  texts.insert(texts.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& t : texts) argv.push_back(t.data());
  argv.push_back(nullptr);
  Fd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devnull.get() < 0) return base::Error::New("open /dev/null failed");
  pid_t pid = fork();
  if (pid < 0) return base::Error::New("fork failed");
  // The child exits right after the second fork, so the grandchild gets a new parent and this
  // process has just the short-lived child to wait for.
  if (pid == 0) {
    pid_t grandchild = fork();
    if (grandchild == 0) {
      // A new session detaches the program from the caller's controlling terminal and process
      // group.
      setsid();
      dup2(devnull.get(), 0);
      dup2(devnull.get(), 1);
      dup2(devnull.get(), 2);
      // Closes everything from 3 upward, so the program inherits no other files or sockets. It
      // must come after the dup2 calls, which still need devnull.
      syscall(SYS_close_range, 3U, ~0U, 0U);
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      // Ignored signals would stay ignored across exec, so dispositions are reset here. The calls
      // for SIGKILL and SIGSTOP fail, which does no harm.
      for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execv(program.c_str(), argv.data());
      // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
      // the parent, which must not run or be flushed twice.
      _exit(127);
    }
    // The exit code is the one message back to the caller: 1 says that the second fork failed. It
    // says nothing about whether execv worked.
    _exit(grandchild < 0 ? 1 : 0);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return base::Error::New("fork failed");
  return base::Ok();
}

}  // namespace varlo::procx
