/*
 * Converts between JSON array text and string lists, checking the type of the value and of its
 * items on the way in.
 */
#include "internal/repo/jsonlist.h"

#include <nlohmann/json.hpp>

#include "internal/base/json.h"

namespace varlo::repo {

base::Result<std::vector<std::string>> DecodeStringList(std::string_view text) {
  nlohmann::ordered_json value = TRY(base::ParseJSON(text));
  if (value.is_null()) return std::vector<std::string>{};
  if (!value.is_array()) {
    return base::Error::New("json: cannot unmarshal " + std::string(value.type_name()) +
                            " into a list of strings");
  }
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    if (item.is_null()) {  // as Go's decoder reads it: the zero value
      out.emplace_back();
      continue;
    }
    // One wrong item rejects the whole list: ["a", 1] gives an error and not the "a" already read,
    // while ["a", null] gives "a" and "".
    if (!item.is_string()) {
      return base::Error::New("json: cannot unmarshal " + std::string(item.type_name()) +
                              " into a string");
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::string EncodeStringList(const std::vector<std::string>& items) {
  // Starts from an explicit array because a default-constructed JSON value is null, which an empty
  // list would otherwise encode to.
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const std::string& s : items) arr.push_back(s);
  return base::EncodeJSON(arr);
}

}  // namespace varlo::repo
