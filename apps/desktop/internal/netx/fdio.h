// Bounded waits on raw descriptors for the small local protocols of this
// package (the agent's key list, the bridge's SOCKS5 handshake).
//
// Thread-safety: pure functions over the descriptors given.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>

#include "internal/base/error.h"

namespace varlo::netx {

using FDClock = std::chrono::steady_clock;

// Waits until `fd` reports one of `events`; fails with "timed out" once
// `deadline` passes and with "closed" when `wake_fd` (if not -1) becomes
// readable first.
base::Status WaitFD(int fd, short events, FDClock::time_point deadline, int wake_fd = -1);

// Reads exactly `len` bytes under the same conditions; the peer's end of
// the stream first fails with "connection closed by the peer".
base::Status ReadFull(int fd, char* buf, size_t len, FDClock::time_point deadline,
                      int wake_fd = -1);

}  // namespace varlo::netx
