// JSON arrays of strings as several tables store them (the account order
// setting, removal-job draft manifests).
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace varlo::repo {

// Reads a JSON array of strings. JSON null reads as an empty list; anything
// else that is not an array of strings is an error.
base::Result<std::vector<std::string>> DecodeStringList(std::string_view text);

// Compact JSON array of `items`; "[]" when empty.
std::string EncodeStringList(const std::vector<std::string>& items);

}  // namespace varlo::repo
