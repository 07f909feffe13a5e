// A bounded hand-over queue between the connection's reader thread and the
// caller that drains a streaming command (LIST entries, and later FETCH
// messages or expunged numbers).
//
// Push blocks while the queue is full, so a caller that stops draining
// stalls the connection (as the protocol's pipelining demands); Abort ends
// such a wait when the client is closed. Pop blocks until an item or the
// close.
//
// Thread-safety: any number of threads may push and pop.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace varlo::imapclient {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  // False when the queue was closed or aborted (the item is dropped).
  bool Push(T item) {
    std::unique_lock l(mu_);
    not_full_.wait(l, [&] { return items_.size() < capacity_ || closed_ || aborted_; });
    if (closed_ || aborted_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // The next item, or nullopt once the queue is closed and empty.
  std::optional<T> Pop() {
    std::unique_lock l(mu_);
    not_empty_.wait(l, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }

  // No more items will come; those queued can still be taken.
  void Close() {
    std::lock_guard l(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  // Ends a blocked Push without queuing (the client is going away).
  void Abort() {
    std::lock_guard l(mu_);
    aborted_ = true;
    not_full_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable not_full_, not_empty_;
  std::deque<T> items_;
  size_t capacity_;
  bool closed_ = false;
  bool aborted_ = false;
};

}  // namespace varlo::imapclient
