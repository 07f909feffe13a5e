/*
 * Combines search criteria and turns search results into plain number lists. And folds a second
 * criteria into the first: lists are joined, while dates and sizes keep the tighter bound.
 * AllSeqNums and AllUIDs pick their own kind of set out of All and hand it to Expand, which ends
 * the process if a range has an unknown end.
 */
#include "imap/types/search.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace varlo::imap {

namespace {

template <class T>
void Append(std::vector<T>& to, const std::vector<T>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// A zero time means no bound. With 1 May and 3 May the result is 3 May; with one side unset, the
// other side is kept.
void Later(base::ZonedTime& a, const base::ZonedTime& b) {
  if (base::IsZeroTime(a.time) || (!base::IsZeroTime(b.time) && b.time > a.time)) a = b;
}

void Earlier(base::ZonedTime& a, const base::ZonedTime& b) {
  if (base::IsZeroTime(a.time) || (!base::IsZeroTime(b.time) && b.time < a.time)) a = b;
}

[[noreturn]] void Dynamic() {
  // A caller's mistake: the expansion of "*" is unknown to the client.
  std::fputs("imap: SearchData.All is a dynamic number set\n", stderr);
  std::abort();
}

// Ranges include both ends, so 3:5 gives 3, 4, 5. The result holds one element per number, so a
// wide range costs memory to match.
std::vector<uint32_t> Expand(const imapnum::Set& set) {
  std::vector<uint32_t> out;
  for (const auto& r : set.ranges()) {
    if (r.Start == 0 || r.Stop == 0) Dynamic();
    // The counter is 64 bits wide because a 32-bit one would wrap to 0 after 4294967295 and never
    // pass a Stop of that value.
    for (uint64_t n = r.Start; n <= r.Stop; ++n) out.push_back(static_cast<uint32_t>(n));
  }
  return out;
}

}  // namespace

SearchCriteria::SearchCriteria() = default;
SearchCriteria::~SearchCriteria() = default;
SearchCriteria::SearchCriteria(const SearchCriteria&) = default;
SearchCriteria::SearchCriteria(SearchCriteria&&) noexcept = default;
SearchCriteria& SearchCriteria::operator=(const SearchCriteria&) = default;
SearchCriteria& SearchCriteria::operator=(SearchCriteria&&) noexcept = default;

void SearchCriteria::And(const SearchCriteria& o) {
  Append(SeqNum, o.SeqNum);
  Append(UID, o.UID);
  Later(Since, o.Since);
  Earlier(Before, o.Before);
  Later(SentSince, o.SentSince);
  Earlier(SentBefore, o.SentBefore);
  Append(Header, o.Header);
  Append(Body, o.Body);
  Append(Text, o.Text);
  Append(Flag, o.Flag);
  Append(NotFlag, o.NotFlag);
  Larger = std::max(Larger, o.Larger);
  // Zero means no limit, so a plain minimum would lose the bound: 0 with 500 gives 500, and 800
  // with 0 stays 800. Larger needs no such check, as zero loses to a real limit under max.
  if (Smaller == 0 || (o.Smaller != 0 && o.Smaller < Smaller)) Smaller = o.Smaller;
  Append(Not, o.Not);
  Append(Or, o.Or);
  Append(GmailRaw, o.GmailRaw);
  Append(GmailMsgID, o.GmailMsgID);
  Append(GmailThrID, o.GmailThrID);
  Append(GmailLabels, o.GmailLabels);
}

std::vector<uint32_t> SearchData::AllSeqNums() const {
  if (!All) return {};
  const auto* seq = std::get_if<SeqSet>(&*All);
  // A set of the other kind gives an empty list, just as an absent one does.
  if (seq == nullptr) return {};
  return Expand(seq->set());
}

std::vector<imap::UID> SearchData::AllUIDs() const {
  if (!All) return {};
  const auto* uids = std::get_if<UIDSet>(&*All);
  if (uids == nullptr) return {};
  // Tested ahead of Expand, so such a set is refused whatever its ranges hold.
  if (uids->IsSearchRes()) Dynamic();
  return Expand(uids->set());
}

bool IsSearchRes(const NumSet& set) {
  const auto* uids = dynamic_cast<const UIDSet*>(&set);
  return uids != nullptr && uids->IsSearchRes();
}

}  // namespace varlo::imap
