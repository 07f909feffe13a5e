// A cheap pre-pass that bounds the tree builder's work.
//
// The WHATWG tree builder scans the stack of open elements for many tags
// (closing a p, scope checks of end tags, the list of active formatting
// elements), so input that nests tens of thousands of such elements costs
// time quadratic in its depth. WithinParseBudget simulates the open-element
// stack with the tokenizer and sums those scans; Parse refuses input above
// the budget rather than stall a sync on one hostile message.
//
// Thread-safety: pure function.
#pragma once

#include <cstdint>
#include <string_view>

namespace varlo::html {

// The default budget: about a second of scanning in the worst case, far
// above what real mail (thousands of elements, a few dozen deep) needs.
inline constexpr uint64_t kParseBudget = uint64_t{1} << 28;

bool WithinParseBudget(std::string_view html, uint64_t budget = kParseBudget);

}  // namespace varlo::html
