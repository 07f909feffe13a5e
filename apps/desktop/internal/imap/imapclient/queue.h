// A bounded hand-over queue between the connection's reader thread and the
// caller that drains a streaming command (LIST entries, FETCH messages and
// their items, expunged numbers).
//
// Push blocks while the queue is full, so a caller that stops draining
// stalls the connection (as the protocol's pipelining demands). Every such
// wait also ends when the client stops (its stop token: Close, a failed
// connection, or the end of the dialer's Context), so a reader never waits
// for a consumer that has gone. Pop blocks until an item or the close.
//
// Thread-safety: any number of threads may push and pop.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <stop_token>

namespace varlo::imapclient {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  // False when the queue was closed or `stop` was requested (the item is
  // dropped).
  bool Push(T item, std::stop_token stop = {}) {
    std::unique_lock l(mu_);
    // Waiting registers with the stop token: only when there is no room.
    if (items_.size() >= capacity_ && !closed_)
      not_full_.wait(l, stop, [&] { return items_.size() < capacity_ || closed_; });
    if (closed_ || stop.stop_requested()) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // Several items under one lock and one wake-up; false as Push.
  template <class It>
  bool PushAll(It first, It last, std::stop_token stop = {}) {
    std::unique_lock l(mu_);
    while (first != last) {
      if (items_.size() >= capacity_ && !closed_)
        not_full_.wait(l, stop, [&] { return items_.size() < capacity_ || closed_; });
      if (closed_ || stop.stop_requested()) return false;
      while (first != last && items_.size() < capacity_) items_.push_back(std::move(*first++));
      not_empty_.notify_one();
    }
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

  // Lifts the bound, for a queue that is filled completely before anyone
  // takes from it (its size is then bounded by the caps on what is read).
  void Unbound() {
    std::lock_guard l(mu_);
    capacity_ = std::numeric_limits<size_t>::max();
    not_full_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any not_full_;
  std::condition_variable not_empty_;
  std::deque<T> items_;
  size_t capacity_;
  bool closed_ = false;
};

}  // namespace varlo::imapclient
