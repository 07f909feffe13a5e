// List cursors: where the next page of a keyset-paged list starts.
//
// A cursor is the compact JSON text of an array of strings: a kind tag ("l"
// for thread lists, "s" for search) followed by the sort key of the last row
// of the page. The page hands it back untouched; the store decodes it and
// refuses anything malformed or of the other kind with ErrInvalidListCursor,
// so a cursor can never carry anything into a query but plain bound values.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace varlo::repo {

inline const base::Error ErrInvalidListCursor = base::Error::New("invalid list cursor");

// The cursor text of `kind` followed by `parts`.
std::string encodeCursor(std::string_view kind, const std::vector<std::string>& parts);

// The `parts` strings after the tag, when `text` is a JSON array of exactly
// parts + 1 strings whose first is `kind`; else ErrInvalidListCursor.
base::Result<std::vector<std::string>> decodeCursor(std::string_view text, std::string_view kind,
                                                    size_t parts);

}  // namespace varlo::repo
