// SORT and THREAD (RFC 5256), and their UID forms, over the search keys of
// search.h. Their untagged answers carry no tag and go to the first pending
// command of their kind.
//
// Thread-safety: any thread may start them; the reader thread fills the
// result, which the caller reads after Wait.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/imap/imapclient/client.h"
#include "internal/imap/types/capset.h"
#include "internal/imap/types/search.h"

namespace varlo::imapclient {

using SortKey = std::string;  // "ARRIVAL", "DATE", "FROM", "SUBJECT", ...

struct SortCriterion {
  SortKey Key;
  bool Reverse = false;
};

struct SortOptions {
  const imap::SearchCriteria* SearchCriteria = nullptr;  // required
  std::vector<SortCriterion> SortCriteria;               // by precedence
};

class SortCommand final : public Command {
 public:
  // Sequence numbers (SORT) or UIDs (UID SORT) in the server's order.
  base::Status Wait(std::vector<uint32_t>* nums);

 private:
  friend class Client;
  std::vector<uint32_t> nums_;
};

struct ThreadOptions {
  imap::ThreadAlgorithm Algorithm;                       // "REFERENCES", ...
  const imap::SearchCriteria* SearchCriteria = nullptr;  // required
};

// One node of a thread tree: a chain of messages, each the parent of the
// next, and the branches under its last message (or under a missing parent
// when the chain is empty).
struct ThreadData {
  std::vector<uint32_t> Chain;
  std::vector<ThreadData> SubThreads;
};

class ThreadCommand final : public Command {
 public:
  base::Status Wait(std::vector<ThreadData>* threads);

 private:
  friend class Client;
  std::vector<ThreadData> threads_;
};

}  // namespace varlo::imapclient
