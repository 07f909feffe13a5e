// Server search and conversations: the paging state of an envelope search
// and the search text Graph's "$search" takes.
//
// Thread-safety: cursors are values; each call works on a copy.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/base/time.h"
#include "internal/model/search.h"
#include "internal/provider/provider.h"

namespace varlo::graph {

// The state behind an envelope search's cursor. A chain is one search
// request with all its next-link pages; when a chain ends with something
// new, the next chain asks for mail received before the oldest second seen
// (plus one), keeping in `seen` only the ids of that oldest second.
class envelopeCursor : public provider::EnvelopeCursorState {
 public:
  std::string nextLink;
  base::Time cutoff{};  // zero for none
  bool restarted = false;
  int chainRows = 0;
  int chainNew = 0;
  base::Time chainOldest{};
  std::map<std::string, base::Time> seen;
  bool done = false;
};

// A restarted chain of at least this many rows means Graph's own result cap
// stopped the search.
inline constexpr int kSearchCapRows = 275;

// The query with the field's prefix on every word of its value.
std::string graphSearchTerms(std::string_view query, const model::SearchField& field);
// The terms quoted for "$search".
std::string searchExpression(std::string_view terms);
// The time raised to the next whole second unless it is one.
base::Time ceilSecond(base::Time t);

}  // namespace varlo::graph
