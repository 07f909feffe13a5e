/*
 * Turns a kind tag and sort-key strings into JSON array text and back, answering any mismatch in
 * shape, type or tag with one error.
 */
#include "internal/repo/cursor.h"

#include <nlohmann/json.hpp>

#include "internal/base/json.h"

namespace varlo::repo {

std::string encodeCursor(std::string_view kind, const std::vector<std::string>& parts) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  arr.push_back(std::string(kind));
  for (const std::string& p : parts) arr.push_back(p);
  return base::EncodeJSON(arr);
}

base::Result<std::vector<std::string>> decodeCursor(std::string_view text, std::string_view kind,
                                                    size_t parts) {
  auto parsed = base::ParseJSON(text);
  if (!parsed) return ErrInvalidListCursor;
  const nlohmann::ordered_json& arr = *parsed;
  // With parts = 2 only an array of three passes. The check also ensures that arr[0] exists before
  // it is read below.
  if (!arr.is_array() || arr.size() != parts + 1) return ErrInvalidListCursor;
  // Checked first because get_ref would throw on a tag that is not a string.
  for (const auto& item : arr) {
    if (!item.is_string()) return ErrInvalidListCursor;
  }
  if (arr[0].get_ref<const std::string&>() != kind) return ErrInvalidListCursor;
  std::vector<std::string> out;
  out.reserve(parts);
  for (size_t i = 1; i < arr.size(); ++i) out.push_back(arr[i].get<std::string>());
  return out;
}

}  // namespace varlo::repo
