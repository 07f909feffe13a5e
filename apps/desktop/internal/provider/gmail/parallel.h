// The bounded parallel fetch that message fetches and envelope search
// share: at most ten fetches at once, ids taken in input order, each result
// written only to its own slot; the first failure is kept and cancels the
// rest.
//
// Thread-safety: one call of fetchParallel at a time per set of slots; it
// returns only after every task it started has ended.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace varlo::gmail {

inline constexpr int kParallelFetches = 10;

// What one id's fetch gives: a value, nothing (the id is gone), or an error.
template <class T>
struct FetchOutcome {
  std::optional<T> value;
  std::optional<base::Error> error;
};

// Runs `fetch` for every id (in order of starting) on a context derived from
// `ctx`. Returns the values in input order, leaving out ids that gave none,
// or the first error.
template <class T>
base::Result<std::vector<T>> fetchParallel(
    const base::Context& ctx, const std::vector<std::string>& ids,
    const std::function<FetchOutcome<T>(const base::Context&, const std::string&)>& fetch);

}  // namespace varlo::gmail

#include "internal/provider/gmail/parallel_impl.h"
