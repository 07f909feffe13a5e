// Glue for the JSON forms of the bound services' records. Each service
// declares its records' to_json/from_json beside the records in its header
// (VARLO_SERVICE_JSON_READ_DECL / _WRITE_DECL) and defines them in its .cpp
// from two templates, read(j, v) and write(j, v), so the page bridge and the
// agent server share one form. Reading follows the model records: missing
// keys and nulls keep the default, unknown keys are ignored, a value of the
// wrong type throws (base::DecodeJSON turns that into an error).
//
// Thread-safety: pure functions.
#pragma once

// The service headers that use the declaring macros are included far and
// wide; only the .cpp that defines the forms needs <nlohmann/json.hpp>.
#include <nlohmann/json_fwd.hpp>

namespace varlo::service::json_internal {

// Reads j[key] into out when j is an object holding the key with a non-null
// value.
template <class J, class T>
void field(const J& j, const char* key, T& out) {
  if (!j.is_object()) return;
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

}  // namespace varlo::service::json_internal

#define VARLO_SERVICE_JSON_READ_DECL(Type)          \
  void from_json(const nlohmann::json& j, Type& v); \
  void from_json(const nlohmann::ordered_json& j, Type& v)
#define VARLO_SERVICE_JSON_WRITE_DECL(Type)       \
  void to_json(nlohmann::json& j, const Type& v); \
  void to_json(nlohmann::ordered_json& j, const Type& v)

// In the .cpp, inside namespace varlo::service, after read/write templates.
#define VARLO_SERVICE_JSON_READ(Type)                              \
  void from_json(const nlohmann::json& j, Type& v) { read(j, v); } \
  void from_json(const nlohmann::ordered_json& j, Type& v) { read(j, v); }
#define VARLO_SERVICE_JSON_WRITE(Type)                            \
  void to_json(nlohmann::json& j, const Type& v) { write(j, v); } \
  void to_json(nlohmann::ordered_json& j, const Type& v) { write(j, v); }
