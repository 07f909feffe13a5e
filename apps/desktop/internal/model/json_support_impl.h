// Templates behind VARLO_MODEL_JSON; included only by this package's .cpp
// files.
#pragma once

#include <nlohmann/json.hpp>

#include "internal/model/json_support.h"

namespace varlo::model::json_internal {

// Reads j[key] into out when present and not null.
template <class J, class T>
void Field(const J& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

// Starts reading a record: false for null (the record keeps its defaults).
template <class J>
bool BeginRecord(const J& j, const char* type_name) {
  if (j.is_null()) return false;
  if (!j.is_object()) ThrowNotObject(type_name, j.type_name());
  return true;
}

}  // namespace varlo::model::json_internal

#define VARLO_MODEL_JSON_DEFINE(Type)                                         \
  void to_json(nlohmann::json& j, const Type& v) { WriteJSON(j, v); }         \
  void to_json(nlohmann::ordered_json& j, const Type& v) { WriteJSON(j, v); } \
  void from_json(const nlohmann::json& j, Type& v) {                          \
    if (json_internal::BeginRecord(j, "model." #Type)) ReadJSON(j, v);        \
  }                                                                           \
  void from_json(const nlohmann::ordered_json& j, Type& v) {                  \
    if (json_internal::BeginRecord(j, "model." #Type)) ReadJSON(j, v);        \
  }
