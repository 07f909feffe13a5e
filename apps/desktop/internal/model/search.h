// The part of a message a search is restricted to, and the way a from/to
// search hands its address on inside a query text ("\"Ann Lee\" budget").
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "internal/model/json_support.h"

namespace varlo::model {

inline constexpr std::string_view kSearchFieldAll = "";
inline constexpr std::string_view kSearchFieldFrom = "from";
inline constexpr std::string_view kSearchFieldTo = "to";
inline constexpr std::string_view kSearchFieldSubject = "subject";
inline constexpr std::string_view kSearchFieldBody = "body";

// A text; converts from and compares with plain strings.
struct SearchField {
  std::string value;

  SearchField() = default;
  SearchField(std::string_view v) : value(v) {}  // NOLINT(google-explicit-constructor)
  SearchField(const char* v) : value(v) {}       // NOLINT(google-explicit-constructor)

  // True for exactly "", "from", "to", "subject" and "body".
  bool Valid() const;

  bool operator==(const SearchField&) const = default;
  bool operator==(std::string_view other) const { return value == other; }
};

VARLO_MODEL_JSON(SearchField);

// Splits a field query into the value searched for and the free words after
// it. Only "from" and "to" split: a leading double-quoted value (its closing
// quote may be missing) or else the first word; other fields return the
// whole trimmed query and an empty rest. Trimming is of Unicode white space.
std::pair<std::string, std::string> SplitFieldQuery(const SearchField& field,
                                                    std::string_view query);

// The inverse of SplitFieldQuery for "from" and "to": the value without any
// double quotes, trimmed and wrapped in one pair of them, then a blank and
// the trimmed rest when there is one; an empty value yields the rest alone.
std::string JoinFieldQuery(std::string_view value, std::string_view rest);

}  // namespace varlo::model
