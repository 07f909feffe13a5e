// varlo-cli: one command line, at most one request to the running desktop
// program, an exit status from 0 to 3 (see cli.h).

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/varlo-cli/cli.h"
#include "cmd/varlo-cli/identity.h"
#include "internal/base/format.h"
#include "internal/base/syserr.h"

namespace {

using varlo::base::Context;

// Cancels the run's context when the process gets an interrupt. The signal
// is blocked and read from a signalfd on a thread of its own, because
// cancelling a context is not safe inside a signal handler.
class interruptWatch {
 public:
  explicit interruptWatch(varlo::base::CancelFunc cancel) {
    sigemptyset(&mask_);
    sigaddset(&mask_, SIGINT);
    pthread_sigmask(SIG_BLOCK, &mask_, &old_);
    sig_fd_ = signalfd(-1, &mask_, SFD_CLOEXEC);
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    if (sig_fd_ < 0 || stop_fd_ < 0) return;  // runs without interrupt handling
    thread_ = std::thread([this, cancel = std::move(cancel)] {
      pollfd fds[2] = {{sig_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      for (;;) {
        if (poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        if (fds[1].revents != 0) return;
        if (fds[0].revents != 0) {
          signalfd_siginfo info;
          (void)!read(sig_fd_, &info, sizeof info);
          cancel();
        }
      }
    });
  }

  ~interruptWatch() {
    if (thread_.joinable()) {
      uint64_t one = 1;
      (void)!write(stop_fd_, &one, sizeof one);
      thread_.join();
    }
    if (sig_fd_ >= 0) close(sig_fd_);
    if (stop_fd_ >= 0) close(stop_fd_);
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t mask_{};
  sigset_t old_{};
  int sig_fd_ = -1;
  int stop_fd_ = -1;
  std::thread thread_;
};

// Reads standard input until the run's context ends, so that an interrupt
// also ends a read from a terminal or a pipe that never closes. The wake
// descriptor is shared with the context's callback, which may outlive the
// reader.
varlo::cli::ReadFunc stdinReader(const Context& ctx) {
  struct wake {
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ~wake() {
      if (fd >= 0) close(fd);
    }
  };
  auto w = std::make_shared<wake>();
  if (w->fd >= 0) {
    ctx.AfterFunc([w] {
      uint64_t one = 1;
      (void)!write(w->fd, &one, sizeof one);
    });
  }
  return [ctx, w](std::span<char> buf) -> varlo::base::Result<size_t> {
    for (;;) {
      if (auto e = ctx.Err()) return *e;
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {w->fd, POLLIN, 0}};
      if (poll(fds, w->fd >= 0 ? 2 : 1, -1) < 0) {
        if (errno == EINTR) continue;
        return varlo::base::Errorf("read standard input: %s", varlo::base::ErrnoText(errno));
      }
      if (w->fd >= 0 && fds[1].revents != 0) continue;  // the context has ended
      ssize_t n = read(STDIN_FILENO, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR && errno != EAGAIN) {
        return varlo::base::Errorf("read standard input: %s", varlo::base::ErrnoText(errno));
      }
    }
  };
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int status = 0;
  {
    interruptWatch watch(cancel);
    varlo::cli::environment env;
    env.Stdin = stdinReader(ctx);
    env.Stdout = &std::cout;
    env.Stderr = &std::cerr;
    env.SocketPath = varlo::cli::resolveSocketPath;
    varlo::cli::identitySource identity = varlo::cli::processIdentitySource();
    env.DetectAgent = [identity](std::string_view flag) {
      return varlo::cli::detectAgent(flag, identity);
    };
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    status = varlo::cli::run(ctx, args, std::move(env));
    std::cout.flush();
  }
  cancel();
  return status;
}
