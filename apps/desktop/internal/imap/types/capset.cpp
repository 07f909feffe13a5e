/*
 * Answers capability queries from the sorted name set: direct membership first, then the
 * implication rules, with parameterised names such as AUTH=X read through a shared prefix scan.
 */
#include "internal/imap/types/capset.h"

#include <array>
#include <charconv>

namespace varlo::imap {

namespace {

constexpr std::array<std::string_view, 14> kIMAP4rev2Includes = {
    "NAMESPACE", "UNSELECT",      "UIDPLUS",     "ESEARCH", "SEARCHRES", "ENABLE",      "IDLE",
    "SASL-IR",   "LIST-EXTENDED", "LIST-STATUS", "MOVE",    "LITERAL-",  "STATUS=SIZE", "CHILDREN",
};

}  // namespace

bool CapSet::Has(std::string_view cap) const {
  if (Contains(cap)) return true;
  if (Contains("IMAP4rev2")) {
    for (std::string_view c : kIMAP4rev2Includes)
      if (c == cap) return true;
  }
  if (cap == "LITERAL-") return Contains("LITERAL+");
  if (cap == "CONDSTORE") return Contains("QRESYNC");
  if (cap == "UTF8=ACCEPT") return Contains("UTF8=ONLY");
  if (cap == "APPENDLIMIT") return AppendLimit().second;
  return false;
}

std::vector<std::string> CapSet::WithPrefix(std::string_view prefix) const {
  std::vector<std::string> out;
  // Names with a common prefix are neighbours in the sorted set, so the scan starts at the first
  // and stops at the first mismatch.
  for (auto it = caps_.lower_bound(prefix); it != caps_.end() && it->starts_with(prefix); ++it)
    out.push_back(it->substr(prefix.size()));
  return out;
}

std::vector<std::string> CapSet::AuthMechanisms() const { return WithPrefix("AUTH="); }
std::vector<QuotaResourceType> CapSet::QuotaResourceTypes() const {
  return WithPrefix("QUOTA=RES-");
}
std::vector<ThreadAlgorithm> CapSet::ThreadAlgorithms() const { return WithPrefix("THREAD="); }

std::pair<std::optional<uint32_t>, bool> CapSet::AppendLimit() const {
  if (Contains("APPENDLIMIT")) return {std::nullopt, true};
  // Tried in string order, not by value: of APPENDLIMIT=1000 and APPENDLIMIT=7 the first wins, as
  // "1" sorts before "7".
  for (const std::string& rest : WithPrefix("APPENDLIMIT=")) {
    uint32_t n = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    // The whole text must parse: "10x" stops early and 4294967296 is out of range, so both are
    // passed over.
    if (ec == std::errc() && end == rest.data() + rest.size() && !rest.empty() && n > 0)
      return {n, true};
  }
  return {kNoAppendLimit, false};
}

}  // namespace varlo::imap
