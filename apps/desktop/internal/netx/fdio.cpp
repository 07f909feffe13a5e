/*
 * Waits on descriptors with poll, against a fixed deadline and an optional wake-up descriptor.
 * ReadFull calls WaitFD before each read, so partial reads do not extend the total time.
 */
#include "internal/netx/fdio.h"

#include <unistd.h>

#include <cerrno>

#include "internal/base/syserr.h"

namespace varlo::netx {

base::Status WaitFD(int fd, short events, FDClock::time_point deadline, int wake_fd) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - FDClock::now());
    if (left.count() <= 0) return base::Error::New("timed out");
    pollfd p[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    // The cast above drops fractions, so with 2.7 ms left this polls for 3 ms, not 2, and does not
    // wake short of the deadline.
    int n = poll(p, wake_fd >= 0 ? 2 : 1, static_cast<int>(left.count()) + 1);
    if (n < 0 && errno != EINTR) return base::Error::New(base::ErrnoText(errno));
    // Tested before `fd`, so closing wins even when data is waiting.
    if (wake_fd >= 0 && p[1].revents) return base::Error::New("closed");
    if (n > 0 && p[0].revents) return base::Ok();
  }
}

base::Status ReadFull(int fd, char* buf, size_t len, FDClock::time_point deadline, int wake_fd) {
  size_t got = 0;
  while (got < len) {
    TRY(WaitFD(fd, POLLIN, deadline, wake_fd));
    ssize_t n = read(fd, buf + got, len - got);
    if (n == 0) return base::Error::New("connection closed by the peer");
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::Error::New(base::ErrnoText(errno));
    }
    got += static_cast<size_t>(n);
  }
  return base::Ok();
}

}  // namespace varlo::netx
