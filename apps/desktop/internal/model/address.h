// A mailbox: display name and address. Every address list the program stores
// or shows is a list of these.
//
// Thread-safety: a plain value.
#pragma once

#include <string>

#include "internal/model/json_support.h"

namespace varlo::model {

struct Address {
  std::string Name;   // "name", may be empty
  std::string Email;  // "email"

  bool operator==(const Address&) const = default;
};

VARLO_MODEL_JSON(Address);

}  // namespace varlo::model
