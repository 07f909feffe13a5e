/*
 * Keeps a set of message numbers as ascending ranges that neither overlap nor touch, with 0
 * standing for "*". Every addition ends in Insert, which restores that form by merging; Contains,
 * Dynamic and the comparison rely on it. The live ranges are those of buf_ from head_ on, and the
 * slots before head_ are spare room for insertions at the front. ParseSet sorts its pieces before
 * adding them, and Nums spells a set out up to a limit.
 */
#include "internal/imap/internal/imapnum/set.h"

#include <algorithm>
#include <charconv>

#include "internal/base/format.h"

namespace varlo::imapnum {

// "*" is a number only the server knows, so a lone "*" contains no given q, while 5:* contains
// each q from 5 up. A q of 0 asks for "*" itself.
bool Range::Contains(uint32_t q) const {
  if (q == 0) return Stop == 0;
  return Start != 0 && Start <= q && (q <= Stop || Stop == 0);
}

// True when the whole range lies before q, with "*" ranking above every number: 1:3 is less than 5
// and less than "*", but 5:* is less than nothing.
bool Range::Less(uint32_t q) const { return Stop != 0 && (q == 0 || Stop < q); }

// Gives the union and true when the two overlap or touch, otherwise this range unchanged and
// false. 1:3 and 4:6 become 1:6; 1:3 and 5:6 stay apart.
std::pair<Range, bool> Range::Merge(Range s) const {
  const Range& r = *this;
  if (r == s) return {r, true};
  if (r.Start != 0 && s.Start != 0) {
    const Range& a = (s.Start < r.Start) ? s : r;
    const Range& b = (s.Start < r.Start) ? r : s;
    // The range that starts first already covers the other, being open-ended or reaching at least
    // as far.
    if (a.Stop == 0 || (b.Stop != 0 && a.Stop >= b.Stop)) return {a, true};
    // Added in 64 bits because 4294967295 + 1 would wrap to 0, and 1:4294967295 would then fail to
    // join 7:*. A b.Stop of 0 carries over and leaves the union open-ended.
    if (uint64_t{a.Stop} + 1 >= b.Start) return {Range{a.Start, b.Stop}, true};
    return {r, false};
  }
  if (r.Start != 0) return {r, r.Stop == 0};  // s is "*"
  // Here this range is "*" and `s` starts at a number, so only an open-ended `s` takes it in.
  if (s.Stop == 0) return {Range{s.Start, 0}, true};
  return {r, false};
}

namespace {

void AppendNum(std::string& out, uint32_t n) {
  if (n == 0) {
    out += '*';
    return;
  }
  char buf[16];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, res.ptr);
}

void AppendRange(std::string& out, Range r) {
  AppendNum(out, r.Start);
  if (r.Start != r.Stop) {
    out += ':';
    AppendNum(out, r.Stop);
  }
}

// IMAP allows the ends in either order, so 9:3 becomes 3:9 and *:5 becomes 5:*. Afterwards a "*"
// stands in Start only when it stands in Stop too.
Range Normalize(uint32_t start, uint32_t stop) {
  if (start == 0 || (stop != 0 && stop < start)) std::swap(start, stop);
  return Range{start, stop};
}

}  // namespace

std::string Range::String() const {
  std::string out;
  AppendRange(out, *this);
  return out;
}

Set::Set(std::vector<Range> ranges) {
  for (const Range& r : ranges) AddRange(r.Start, r.Stop);
}

void Set::AddNum(std::initializer_list<uint32_t> nums) {
  for (uint32_t n : nums) Insert(Range{n, n});
}

void Set::AddNum(uint32_t n) { Insert(Range{n, n}); }

void Set::AddRange(uint32_t start, uint32_t stop) { Insert(Normalize(start, stop)); }

void Set::AddSet(const Set& other) {
  if (&other == this) return;  // a set united with itself is unchanged
  for (const Range& r : other.ranges()) Insert(r);
}

// Inserts before the i-th live range, moving the front part when that is shorter and a spare slot
// exists. With head_ 3 and i 2, slots 3 and 4 move to 2 and 3, head_ becomes 2 and `r` lands in
// slot 4.
void Set::InsertAt(size_t i, Range r) {
  size_t size = buf_.size() - head_;
  if (i == 0 || (i < size / 2 && head_ > 0)) {
    if (head_ == 0) {
      // Room at the front in proportion to the size keeps this amortised
      // constant.
      size_t room = std::max<size_t>(8, size);
      std::vector<Range> grown(room + size);
      std::copy(buf_.begin(), buf_.end(), grown.begin() + room);
      buf_ = std::move(grown);
      head_ = room;
    }
    std::move(buf_.begin() + head_, buf_.begin() + head_ + i, buf_.begin() + head_ - 1);
    --head_;
    buf_[head_ + i] = r;
    return;
  }
  buf_.insert(buf_.begin() + head_ + i, r);
}

// Adds `n` and merges whatever it overlaps or touches. Adding 4:6 to 1:3,7:9 first extends 1:3 to
// 1:6, then the loop takes in 7:9, leaving 1:9.
void Set::Insert(Range n) {
  std::span<Range> ranges(buf_.data() + head_, buf_.size() - head_);
  auto it = std::partition_point(ranges.begin(), ranges.end(),
                                 [&](const Range& r) { return r.Less(n.Start); });
  size_t i = it - ranges.begin();
  bool merged = false;
  size_t k = i;
  // The range before the insertion point ends below n.Start, but may end right beside it, as 1:3
  // does for 4.
  if (i > 0) {
    auto [u, ok] = ranges[i - 1].Merge(n);
    if (ok) {
      ranges[i - 1] = u;
      merged = true;
      k = i - 1;
    }
  }
  if (i == ranges.size()) {
    if (!merged) buf_.push_back(n);
    return;
  }
  if (!merged) {
    auto [u, ok] = ranges[i].Merge(n);
    if (!ok) {
      // InsertAt may reallocate buf_, after which `ranges` would point to freed memory, so nothing
      // may use it from here on.
      InsertAt(i, n);
      return;
    }
    ranges[i] = u;
    k = i;
  }
  // The grown range may now reach over several followers; as they are sorted, the first that does
  // not merge ends the search.
  size_t j = k + 1;
  for (; j < ranges.size(); ++j) {
    auto [u, ok] = ranges[k].Merge(ranges[j]);
    if (!ok) break;
    ranges[k] = u;
  }
  buf_.erase(buf_.begin() + head_ + k + 1, buf_.begin() + head_ + j);
}

// Compares live ranges only, since equal sets may differ in spare room at the front.
bool Set::operator==(const Set& o) const {
  auto a = ranges(), b = o.ranges();
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// "*" ranks last, so looking at the final range is enough.
bool Set::Dynamic() const { return !empty() && ranges().back().Stop == 0; }

bool Set::Contains(uint32_t q) const {
  if (q == 0) return false;
  auto rs = ranges();
  auto it = std::partition_point(rs.begin(), rs.end(), [&](const Range& r) { return r.Less(q); });
  return it != rs.end() && it->Contains(q);
}

// Has three outcomes: no value when the set contains "*", an error above `limit`, otherwise the
// numbers in ascending order. The total is counted first, so 1:4294967295 is refused before memory
// is reserved for it.
base::Result<std::optional<std::vector<uint32_t>>> Set::Nums(size_t limit) const {
  uint64_t total = 0;
  for (const Range& r : ranges()) {
    if (r.Start == 0 || r.Stop == 0) return std::optional<std::vector<uint32_t>>();
    total += uint64_t{r.Stop} - r.Start + 1;
  }
  if (total > limit) {
    return base::Errorf("%w (%d numbers, limit %d)", ErrTooManyNums, total, limit);
  }
  std::vector<uint32_t> nums;
  nums.reserve(total);
  for (const Range& r : ranges()) {
    // Counted in 64 bits so that a Stop of 4294967295 ends the loop.
    for (uint64_t n = r.Start; n <= r.Stop; ++n) nums.push_back(static_cast<uint32_t>(n));
  }
  return std::optional<std::vector<uint32_t>>(std::move(nums));
}

std::string Set::String() const {
  std::string out;
  auto rs = ranges();
  for (size_t i = 0; i < rs.size(); ++i) {
    if (i > 0) out += ',';
    AppendRange(out, rs[i]);
  }
  return out;
}

namespace {

bool ParseNum(std::string_view s, uint32_t* out) {
  if (s == "*") {
    *out = 0;
    return true;
  }
  // Numbers in a set start at 1 and have no leading zero, so "0" and "07" are refused. A value
  // above 4294967295 fails in from_chars.
  if (s.empty() || s[0] == '0') return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto res = std::from_chars(s.data(), s.data() + s.size(), *out);
  return res.ec == std::errc() && res.ptr == s.data() + s.size();
}

base::Error BadPiece(std::string_view piece) {
  return base::Error::Typed(base::Sprintf("imap: bad number set value %q", piece),
                            BadNumSet{std::string(piece)});
}

}  // namespace

// An empty input or a stray comma, as in "1,,2" or "1,", leaves an empty piece, which ParseNum
// refuses. One bad piece fails the whole set.
base::Result<Set> ParseSet(std::string_view s) {
  std::vector<Range> pieces;
  size_t pos = 0;
  while (true) {
    size_t comma = s.find(',', pos);
    std::string_view piece = s.substr(pos, comma == std::string_view::npos ? s.npos : comma - pos);
    uint32_t start = 0;
    uint32_t stop = 0;
    size_t colon = piece.find(':');
    if (colon == std::string_view::npos) {
      if (!ParseNum(piece, &start)) return BadPiece(piece);
      stop = start;
    } else if (!ParseNum(piece.substr(0, colon), &start) ||
               !ParseNum(piece.substr(colon + 1), &stop)) {
      return BadPiece(piece);
    }
    pieces.push_back(Normalize(start, stop));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  // The union does not depend on the order of adding; adding in ascending
  // order keeps every insertion at the end, so a server's long list in any
  // order costs n log n rather than n squared.
  auto key = [](const Range& r) { return r.Start == 0 ? uint64_t{1} << 32 : uint64_t{r.Start}; };
  // A lone "*" gets the key 4294967296, one above the largest number, and so is added last.
  std::stable_sort(pieces.begin(), pieces.end(),
                   [&](const Range& a, const Range& b) { return key(a) < key(b); });
  Set set;
  for (const Range& r : pieces) set.AddRange(r.Start, r.Stop);
  return set;
}

}  // namespace varlo::imapnum
