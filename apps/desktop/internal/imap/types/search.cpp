/*
 * Merges search criteria and turns search results into plain number lists. And() appends the list
 * conditions, since every entry must hold, and keeps the tighter of two dates or sizes. The
 * expanders pick the matching kind out of the result's variant and share one path that reports a
 * set they cannot list.
 */
#include "internal/imap/types/search.h"

#include <algorithm>

namespace varlo::imap {

namespace {

template <class T>
void Append(std::vector<T>& to, const std::vector<T>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// Keeps the stricter lower bound, with zero as unset: 3 May and 5 May give 5 May, while an unset b
// leaves a as it was.
void Later(base::ZonedTime& a, const base::ZonedTime& b) {
  if (base::IsZeroTime(a.time) || (!base::IsZeroTime(b.time) && b.time > a.time)) a = b;
}

void Earlier(base::ZonedTime& a, const base::ZonedTime& b) {
  if (base::IsZeroTime(a.time) || (!base::IsZeroTime(b.time) && b.time < a.time)) a = b;
}

base::Result<std::vector<uint32_t>> Expand(const imapnum::Set& set) {
  auto nums = TRY(set.Nums());
  // Nums succeeds without a list when the set holds "*", which has no fixed value; its own errors
  // have already left through TRY.
  if (!nums) return base::Error::New("imap: search result holds \"*\" and cannot be expanded");
  return std::move(*nums);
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
  // Here 0 would win a plain minimum although it means no bound: 0 with 500 gives 500, and 300
  // with 0 stays 300.
  if (Smaller == 0 || (o.Smaller != 0 && o.Smaller < Smaller)) Smaller = o.Smaller;
  Append(Not, o.Not);
  Append(Or, o.Or);
  Append(GmailRaw, o.GmailRaw);
  Append(GmailMsgID, o.GmailMsgID);
  Append(GmailThrID, o.GmailThrID);
  Append(GmailLabels, o.GmailLabels);
}

base::Result<std::vector<uint32_t>> SearchData::AllSeqNums() const {
  if (!All) return std::vector<uint32_t>{};
  const auto* seq = std::get_if<SeqSet>(&*All);
  if (seq == nullptr) return std::vector<uint32_t>{};
  return Expand(seq->set());
}

base::Result<std::vector<imap::UID>> SearchData::AllUIDs() const {
  if (!All) return std::vector<imap::UID>{};
  const auto* uids = std::get_if<UIDSet>(&*All);
  if (uids == nullptr) return std::vector<imap::UID>{};
  // Tested before expansion, so that the caller gets an error naming the marker rather than a
  // list.
  if (uids->IsSearchRes())
    return base::Error::New("imap: search result is the saved result \"$\" and cannot be expanded");
  return Expand(uids->set());
}

bool IsSearchRes(const NumSet& set) {
  const auto* uids = dynamic_cast<const UIDSet*>(&set);
  return uids != nullptr && uids->IsSearchRes();
}

}  // namespace varlo::imap
