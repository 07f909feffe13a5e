/*
 * Builds the error for a record read from a non-object, such as "cannot unmarshal array into
 * model.Folder".
 */
#include "internal/model/json_support.h"

#include <stdexcept>

namespace varlo::model::json_internal {

void ThrowNotObject(const char* type_name, const char* json_type) {
  throw std::invalid_argument(std::string("cannot unmarshal ") + json_type + " into " + type_name);
}

}  // namespace varlo::model::json_internal
