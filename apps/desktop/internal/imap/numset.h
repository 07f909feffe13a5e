// Number sets as commands take them: SeqSet (sequence numbers) and UIDSet
// (UIDs), both with exactly the representation and operations of
// imapnum::Set, behind the common type NumSet that commands accept.
//
// The saved search result "$" (RFC 5182 SEARCHRES, RFC 9051) is one
// distinguished, empty UIDSet, SearchRes(). Copies of it stay the marker; an
// empty UIDSet made any other way is not, and adding to a copy turns it into
// an ordinary set.
//
// Thread-safety: plain values; not to be changed by two threads at once.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/imap/internal/imapnum/set.h"

namespace varlo::imap {

using UID = uint32_t;

// Expanding a set never yields more numbers than this (see imapnum).
inline constexpr size_t kMaxExpandedNums = imapnum::kMaxExpandedNums;
using SeqRange = imapnum::Range;
using UIDRange = imapnum::Range;

class SeqSet;
class UIDSet;

// A set of either kind. Only SeqSet and UIDSet can be NumSets.
class NumSet {
 public:
  virtual ~NumSet() = default;
  // Refers to "*" or to a saved search result.
  virtual bool Dynamic() const = 0;
  // The wire form.
  virtual std::string String() const = 0;
  const imapnum::Set& set() const { return set_; }

 private:
  friend class SeqSet;
  friend class UIDSet;
  NumSet() = default;
  NumSet(const NumSet&) = default;
  NumSet& operator=(const NumSet&) = default;
  imapnum::Set set_;
};

class SeqSet final : public NumSet {
 public:
  SeqSet() = default;
  explicit SeqSet(imapnum::Set s) { set_ = std::move(s); }

  std::span<const SeqRange> ranges() const { return set_.ranges(); }
  bool empty() const { return set_.empty(); }
  void AddNum(std::initializer_list<uint32_t> nums) { set_.AddNum(nums); }
  void AddNum(uint32_t n) { set_.AddNum(n); }
  void AddRange(uint32_t start, uint32_t stop) { set_.AddRange(start, stop); }
  void AddSet(const SeqSet& other) { set_.AddSet(other.set_); }
  bool Contains(uint32_t n) const { return set_.Contains(n); }
  base::Result<std::optional<std::vector<uint32_t>>> Nums(
      size_t limit = imapnum::kMaxExpandedNums) const {
    return set_.Nums(limit);
  }
  bool Dynamic() const override { return set_.Dynamic(); }
  std::string String() const override { return set_.String(); }

  bool operator==(const SeqSet& o) const { return set_ == o.set_; }
};

class UIDSet final : public NumSet {
 public:
  UIDSet() = default;
  explicit UIDSet(imapnum::Set s) { set_ = std::move(s); }

  std::span<const UIDRange> ranges() const { return set_.ranges(); }
  bool empty() const { return set_.empty(); }
  void AddNum(std::initializer_list<UID> uids);
  void AddNum(UID uid);
  void AddRange(UID start, UID stop);
  void AddSet(const UIDSet& other);
  bool Contains(UID uid) const { return set_.Contains(uid); }
  base::Result<std::optional<std::vector<UID>>> Nums(
      size_t limit = imapnum::kMaxExpandedNums) const {
    return set_.Nums(limit);
  }
  // True for the search-result marker, too.
  bool Dynamic() const override;
  // "$" for the search-result marker.
  std::string String() const override;
  bool IsSearchRes() const { return search_res_; }

  bool operator==(const UIDSet& o) const { return search_res_ == o.search_res_ && set_ == o.set_; }

 private:
  friend const UIDSet& SearchRes();
  bool search_res_ = false;
};

// The search-result marker, "$".
const UIDSet& SearchRes();

// A new UID set holding `uids`.
UIDSet UIDSetNum(std::initializer_list<UID> uids);

}  // namespace varlo::imap
