/*
 * Converts one mailbox to and from JSON; lists of mailboxes in other records pass through these
 * converters element by element, for either nlohmann JSON type.
 */
#include "internal/model/address.h"

#include "internal/model/json_support_impl.h"

namespace varlo::model {
namespace {

template <class J>
void WriteJSON(J& j, const Address& v) {
  j = J::object();
  j["name"] = v.Name;
  j["email"] = v.Email;
}

template <class J>
void ReadJSON(const J& j, Address& v) {
  json_internal::Field(j, "name", v.Name);
  json_internal::Field(j, "email", v.Email);
}

}  // namespace

VARLO_MODEL_JSON_DEFINE(Address)

}  // namespace varlo::model
