/*
 * Checks the parent and the value's type before each read, because nlohmann throws when a value is
 * read as the wrong type; the parent may therefore be null or an array.
 */
#include "internal/provider/jsonfield.h"

namespace varlo::provider {

std::string StringField(const nlohmann::ordered_json& obj, std::string_view key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

const nlohmann::ordered_json& ArrayField(const nlohmann::ordered_json& obj, std::string_view key) {
  // Static, because the caller receives a reference that has to outlive this call. A reference to
  // an array that was found is valid only as long as obj is.
  static const nlohmann::ordered_json kEmpty = nlohmann::ordered_json::array();
  if (!obj.is_object()) return kEmpty;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return kEmpty;
  return *it;
}

const nlohmann::ordered_json& ObjectField(const nlohmann::ordered_json& obj, std::string_view key) {
  static const nlohmann::ordered_json kEmpty = nlohmann::ordered_json::object();
  if (!obj.is_object()) return kEmpty;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_object()) return kEmpty;
  return *it;
}

bool BoolField(const nlohmann::ordered_json& obj, std::string_view key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace varlo::provider
