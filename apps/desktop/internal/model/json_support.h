// JSON conversion glue shared by the record files of this package.
//
// Every record converts to and from both nlohmann::json and
// nlohmann::ordered_json (declared with VARLO_MODEL_JSON in the record's
// header, defined with VARLO_MODEL_JSON_DEFINE in its .cpp from two templates,
// WriteJSON and ReadJSON). Writing puts every field under its key, empty or
// not. Reading follows Go's decoder: missing keys and nulls leave the field at
// its default, unknown keys are ignored, a value of the wrong type throws
// (base::DecodeJSON turns that into an Error).
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#define VARLO_MODEL_JSON(Type)                            \
  void to_json(nlohmann::json& j, const Type& v);         \
  void to_json(nlohmann::ordered_json& j, const Type& v); \
  void from_json(const nlohmann::json& j, Type& v);       \
  void from_json(const nlohmann::ordered_json& j, Type& v)

namespace varlo::model::json_internal {

// Thrown when a record is read from a JSON value that is not an object.
[[noreturn]] void ThrowNotObject(const char* type_name, const char* json_type);

}  // namespace varlo::model::json_internal
