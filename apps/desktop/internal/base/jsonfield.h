// Reading one field of a JSON object, the one way the program does it.
//
// An answer from a server is read leniently (StringField ... Uint64Field): a
// missing field, a field of another type or a holder that is not an object
// reads as the empty value, so one odd field never fails a whole answer.
//
// A record that the page, an agent or a stored file wrote is read strictly
// (ReadField): a missing or null field leaves `out` as it was, and a value of
// another type is refused with an error that names the field and what it
// must be ("\"limit\" must be a whole number"), so a writer's mistake is
// reported rather than guessed at.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"

namespace varlo::base {

// The string at `key`, or "".
std::string StringField(const nlohmann::ordered_json& obj, std::string_view key);
// The array at `key`, or an empty one.
const nlohmann::ordered_json& ArrayField(const nlohmann::ordered_json& obj, std::string_view key);
// The object at `key`, or an empty one.
const nlohmann::ordered_json& ObjectField(const nlohmann::ordered_json& obj, std::string_view key);
// The object or array at `key`, or nullptr when there is none (where an
// empty one and none differ).
const nlohmann::ordered_json* FindObjectField(const nlohmann::ordered_json& obj,
                                              std::string_view key);
const nlohmann::ordered_json* FindArrayField(const nlohmann::ordered_json& obj,
                                             std::string_view key);
// The boolean at `key`, or false.
bool BoolField(const nlohmann::ordered_json& obj, std::string_view key);
// The whole number at `key` when it fits 64 bits, else `fallback`.
int64_t IntField(const nlohmann::ordered_json& obj, std::string_view key, int64_t fallback = 0);
// The whole number of 0 or more at `key`, also when written as decimal text
// (as services that send 64-bit ids as strings do); nullopt otherwise.
std::optional<uint64_t> Uint64Field(const nlohmann::ordered_json& obj, std::string_view key);

// Strict readers. The errors read "%q must be text", "%q must be true or
// false", "%q must be a whole number", "%q is out of range" and "%q must be
// a list of text"; a null item of a list reads as "".
Status ReadField(const nlohmann::ordered_json& obj, std::string_view key, std::string& out);
Status ReadField(const nlohmann::ordered_json& obj, std::string_view key, bool& out);
Status ReadField(const nlohmann::ordered_json& obj, std::string_view key, int64_t& out);
Status ReadField(const nlohmann::ordered_json& obj, std::string_view key,
                 std::vector<std::string>& out);
// As above; a missing or null list leaves `out` unset.
Status ReadField(const nlohmann::ordered_json& obj, std::string_view key,
                 std::optional<std::vector<std::string>>& out);

namespace json_internal {
Error NotA(std::string_view key, std::string_view kind);
Error OutOfRange(std::string_view key);
// The unsigned reader's work for every width: `max` is the largest value the
// caller's type holds.
Status ReadUnsigned(const nlohmann::ordered_json& obj, std::string_view key, uint64_t max,
                    uint64_t& out, bool& found);
}  // namespace json_internal

// An unsigned field: a negative or fractional number is refused, and so is
// one beyond what T holds.
template <class T>
requires(std::is_unsigned_v<T> && !std::is_same_v<T, bool>) Status
    ReadField(const nlohmann::ordered_json& obj, std::string_view key, T& out) {
  uint64_t v = 0;
  bool found = false;
  TRY(json_internal::ReadUnsigned(obj, key, std::numeric_limits<T>::max(), v, found));
  if (found) out = static_cast<T>(v);
  return Ok();
}

}  // namespace varlo::base
