// One accepted agent connection: a non-blocking Unix-domain stream socket
// with one absolute deadline for reading and writing, and an idle limit:
// a read that waits longer than that for the next byte fails too. Close (from any
// thread) shuts the socket down, which wakes a read or write waiting on it
// at once, and makes every later operation fail; the descriptor itself is
// released by the destructor. Lighter than netconn's connections (no wake
// descriptors, no address lookups): the server makes one per request.
//
// Thread-safety: one thread reads and writes; Close may be called from any
// thread at any time.
#pragma once

#include <atomic>
#include <chrono>
#include <span>
#include <string_view>

#include "internal/base/error.h"

namespace varlo::agentserver {

class UnixConn {
 public:
  using Clock = std::chrono::steady_clock;

  // Adopts `fd`, which must be non-blocking. An idle limit of zero is none.
  UnixConn(int fd, Clock::time_point deadline, Clock::duration idle = Clock::duration::zero())
      : fd_(fd), deadline_(deadline), idle_(idle) {}
  ~UnixConn();
  UnixConn(const UnixConn&) = delete;
  UnixConn& operator=(const UnixConn&) = delete;

  int fd() const { return fd_; }

  // At least one byte, or 0 at the end of the stream; fails at the deadline
  // ("i/o timeout") or once closed.
  base::Result<size_t> Read(std::span<char> buf);
  // All of `data`, or fails as Read does.
  base::Status Write(std::string_view data);
  // All of `data` without waiting; false when the socket did not take it
  // all at once.
  bool TryWrite(std::string_view data);
  void Close();

 private:
  base::Status wait(short events, std::string_view op, Clock::time_point until);
  base::Status live(std::string_view op, Clock::time_point until) const;

  const int fd_;
  const Clock::time_point deadline_;
  const Clock::duration idle_;
  std::atomic<bool> closed_{false};
};

}  // namespace varlo::agentserver
