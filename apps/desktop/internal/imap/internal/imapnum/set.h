// Sets of IMAP message numbers (sequence numbers or UIDs) in the
// sequence-set syntax of RFC 3501 / RFC 9051, such as 1:4,7,9:*.
//
// A Set holds sorted, merged ranges rather than numbers, so 1:100000 costs one
// entry. The number 0 stands for "*" (the largest number in use in the
// mailbox, which the client never knows): n:* is {n, 0} and "*" alone {0, 0}.
//
// Invariants kept by every operation: ranges ascend by Start; no two ranges
// overlap or touch; at most one range has Stop 0 and it is the last.
//
// Thread-safety: a Set is a plain value; it must not be changed by two threads
// at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace varlo::imapnum {

struct Range {
  uint32_t Start = 0;
  uint32_t Stop = 0;

  // Membership of one number; q = 0 ("*") is a member only of n:* and "*".
  bool Contains(uint32_t q) const;
  // The range lies wholly before q.
  bool Less(uint32_t q) const;
  // The union with `r` when the two overlap or touch; second is false (and
  // first unspecified) otherwise.
  std::pair<Range, bool> Merge(Range r) const;
  std::string String() const;

  bool operator==(const Range&) const = default;
};

// What ParseSet fails with; carried by the error so callers can find the
// offending piece with base::As<BadNumSet>().
struct BadNumSet {
  std::string value;
};

// Expanding a set never yields more numbers than this by default, so that a
// hostile or broken server answer such as 1:4294967295 cannot exhaust memory.
inline constexpr size_t kMaxExpandedNums = size_t{1} << 24;

// Nums of a set that holds more numbers than the limit fails with this.
inline const base::Error ErrTooManyNums = base::Error::New("imap: number set too large to expand");

class Set {
 public:
  Set() = default;
  explicit Set(std::vector<Range> ranges);  // ranges added one by one

  std::span<const Range> ranges() const { return {buf_.data() + head_, buf_.size() - head_}; }
  bool empty() const { return buf_.size() == head_; }

  void AddNum(std::initializer_list<uint32_t> nums);
  void AddNum(uint32_t n);
  // Normalises (swaps reversed ends; 0 is "*") before inserting.
  void AddRange(uint32_t start, uint32_t stop);
  void AddSet(const Set& other);

  // Not empty and the last range ends in "*".
  bool Dynamic() const;
  // q is in a range; 0 is never contained (the set cannot know "*").
  bool Contains(uint32_t q) const;
  // Every number in ascending order; nullopt when the set refers to "*".
  // Fails with ErrTooManyNums rather than expand more than `limit` numbers.
  base::Result<std::optional<std::vector<uint32_t>>> Nums(size_t limit = kMaxExpandedNums) const;
  // The wire form; the empty set gives "".
  std::string String() const;

  bool operator==(const Set& o) const;

 private:
  void Insert(Range r);
  // Puts `r` before the i-th range.
  void InsertAt(size_t i, Range r);
  // The ranges are buf_[head_:]. Free slots at the front let numbers that
  // arrive in descending order go in without moving the rest, as numbers in
  // ascending order do at the back: either order costs n log n.
  std::vector<Range> buf_;
  size_t head_ = 0;
};

// Parses the wire form. A bad piece fails with "imap: bad number set value %q"
// carrying BadNumSet.
base::Result<Set> ParseSet(std::string_view s);

}  // namespace varlo::imapnum
