// The server's capabilities and their implication rules.
//
// Names are compared exactly, on the canonical form the decoder gives them
// ("IMAP4rev1", "IMAP4rev2", every other name upper case). Has() applies the
// rules by which one capability implies another (IMAP4rev2 includes fourteen
// extensions, LITERAL+ implies LITERAL-, QRESYNC implies CONDSTORE,
// UTF8=ONLY implies UTF8=ACCEPT); the rules do not chain. A connection that
// has not learnt its capabilities yet holds no set at all
// (std::optional<CapSet> empty), which is distinct from an empty set.
//
// Thread-safety: a plain value.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/imap/names.h"

namespace varlo::imap {

using QuotaResourceType = std::string;  // "STORAGE", "MESSAGE", ...
using ThreadAlgorithm = std::string;    // "REFERENCES", "ORDEREDSUBJECT", ...

// The APPENDLIMIT value that stands for "no limit".
inline constexpr uint32_t kNoAppendLimit = 4294967295u;

class CapSet {
 public:
  CapSet() = default;
  CapSet(std::initializer_list<Cap> caps) : caps_(caps) {}

  void Add(Cap cap) { caps_.insert(std::move(cap)); }
  bool Contains(std::string_view cap) const { return caps_.find(cap) != caps_.end(); }
  size_t size() const { return caps_.size(); }
  const std::set<Cap, std::less<>>& names() const { return caps_; }

  // Membership with the implication rules.
  bool Has(std::string_view cap) const;
  CapSet Copy() const { return *this; }
  // The SASL mechanisms: every AUTH=X member gives X.
  std::vector<std::string> AuthMechanisms() const;
  // (limit, present): the bare APPENDLIMIT gives (nullopt, true); else the
  // first APPENDLIMIT=N with 0 < N < 2^32 gives (N, true); else
  // (kNoAppendLimit, false).
  std::pair<std::optional<uint32_t>, bool> AppendLimit() const;
  std::vector<QuotaResourceType> QuotaResourceTypes() const;
  std::vector<ThreadAlgorithm> ThreadAlgorithms() const;

  bool operator==(const CapSet& o) const { return caps_ == o.caps_; }

 private:
  std::vector<std::string> WithPrefix(std::string_view prefix) const;
  std::set<Cap, std::less<>> caps_;
};

// Has() on a set that may be absent: an absent set behaves as an empty one.
inline bool Has(const std::optional<CapSet>& caps, std::string_view cap) {
  return caps ? caps->Has(cap) : CapSet().Has(cap);
}

}  // namespace varlo::imap
