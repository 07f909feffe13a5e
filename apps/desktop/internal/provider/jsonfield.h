// Readers of fields in a server's JSON answer that take a missing or
// mistyped field as empty, so one odd field never fails a whole answer.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace varlo::provider {

// The string at `key`, or "".
std::string StringField(const nlohmann::ordered_json& obj, std::string_view key);
// The array at `key`, or an empty one.
const nlohmann::ordered_json& ArrayField(const nlohmann::ordered_json& obj, std::string_view key);
// The object at `key`, or an empty one.
const nlohmann::ordered_json& ObjectField(const nlohmann::ordered_json& obj, std::string_view key);
// The boolean at `key`, or false.
bool BoolField(const nlohmann::ordered_json& obj, std::string_view key);

}  // namespace varlo::provider
