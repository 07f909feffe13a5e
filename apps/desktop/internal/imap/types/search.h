// The records of the commands that select or change messages by their
// attributes: search criteria with their combination (And), search options
// and results (ESEARCH's MIN/MAX/COUNT, CONDSTORE's MODSEQ), and the STORE
// records for flags and Gmail labels.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "internal/base/time.h"
#include "internal/imap/names.h"
#include "internal/imap/numset.h"

namespace varlo::imap {

struct SearchCriteriaHeaderField {
  std::string Key;
  std::string Value;
};

using SearchCriteriaMetadataType = std::string;  // "priv", "shared", "all"

struct SearchCriteriaModSeq {
  uint64_t ModSeq = 0;
  std::string MetadataName;                 // used only with MetadataType
  SearchCriteriaMetadataType MetadataType;  // used only with MetadataName
};

// Every condition present must hold.
struct SearchCriteria {
  // Out of line: the members nest this type (Not, Or), which is complete
  // only after the class.
  SearchCriteria();
  ~SearchCriteria();
  SearchCriteria(const SearchCriteria&);
  SearchCriteria(SearchCriteria&&) noexcept;
  SearchCriteria& operator=(const SearchCriteria&);
  SearchCriteria& operator=(SearchCriteria&&) noexcept;

  std::vector<imap::SeqSet> SeqNum;
  std::vector<imap::UIDSet> UID;
  base::ZonedTime Since;  // zero: unset; only the calendar day counts
  base::ZonedTime Before;
  base::ZonedTime SentSince;
  base::ZonedTime SentBefore;
  std::vector<SearchCriteriaHeaderField> Header;
  std::vector<std::string> Body;
  std::vector<std::string> Text;
  std::vector<imap::Flag> Flag;
  std::vector<imap::Flag> NotFlag;
  int64_t Larger = 0;   // 0: no bound
  int64_t Smaller = 0;  // 0: no bound
  std::vector<SearchCriteria> Not;
  std::vector<std::pair<SearchCriteria, SearchCriteria>> Or;
  std::optional<SearchCriteriaModSeq> ModSeq;
  std::vector<std::string> GmailRaw;
  std::vector<uint64_t> GmailMsgID;
  std::vector<uint64_t> GmailThrID;
  std::vector<std::string> GmailLabels;

  // Narrows these criteria to where both hold. ModSeq is not combined:
  // these criteria keep their own.
  void And(const SearchCriteria& other);
};

struct SearchOptions {
  bool ReturnMin = false;
  bool ReturnMax = false;
  bool ReturnAll = false;
  bool ReturnCount = false;
  bool ReturnSave = false;  // carried, never sent
};

struct SearchData {
  // A SeqSet, a UIDSet, or nothing (an ESEARCH answer without ALL).
  std::optional<std::variant<SeqSet, UIDSet>> All;
  uint32_t Min = 0;
  uint32_t Max = 0;
  uint32_t Count = 0;
  uint64_t ModSeq = 0;

  // The numbers of a sequence-number (UID) result in ascending order; empty
  // for any other result. A result holding "*" or "$", or more numbers than
  // imapnum::kMaxExpandedNums, fails.
  base::Result<std::vector<uint32_t>> AllSeqNums() const;
  base::Result<std::vector<imap::UID>> AllUIDs() const;
};

// The set is the search-result marker "$".
bool IsSearchRes(const NumSet& set);

enum class StoreFlagsOp : int { kSet = 0, kAdd = 1, kDel = 2 };

struct StoreFlags {
  StoreFlagsOp Op = StoreFlagsOp::kSet;
  bool Silent = false;
  std::vector<imap::Flag> Flags;
};

struct StoreGmailLabels {
  StoreFlagsOp Op = StoreFlagsOp::kSet;
  bool Silent = false;
  std::vector<std::string> Labels;  // "\Inbox", "\Starred", or user labels
};

struct StoreOptions {
  uint64_t UnchangedSince = 0;  // 0: no condition
};

}  // namespace varlo::imap
