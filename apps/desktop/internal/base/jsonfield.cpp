/*
 * Reads named fields out of JSON objects in two manners that share one lookup. The lenient readers
 * return a value directly and answer a missing key or an unsuitable value with an empty result, a
 * null pointer, false or the caller's fallback. The strict readers return a Status: a missing or
 * null field succeeds and leaves the output as it was, so defaults set beforehand survive, while a
 * wrong type or range gives an error naming the key.
 */
#include "internal/base/jsonfield.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "internal/base/format.h"

namespace varlo::base {
namespace {

using Json = nlohmann::ordered_json;

// The value at `key`, or nullptr when `obj` is not an object or lacks it.
const Json* Find(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  // The pointer leads into obj itself, so it is good only while obj lives and is not changed.
  return it == obj.end() ? nullptr : &*it;
}

// The value at `key` for a strict reader: nullptr also for null.
const Json* FindSet(const Json& obj, std::string_view key) {
  const Json* v = Find(obj, key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

}  // namespace

namespace json_internal {

Error NotA(std::string_view key, std::string_view kind) {
  return Errorf("%q must be %s", key, kind);
}

Error OutOfRange(std::string_view key) { return Errorf("%q is out of range", key); }

// Sets found only when a number was stored and never clears it, so the caller must start it as
// false. The max argument lets one function serve narrower unsigned types.
Status ReadUnsigned(const Json& obj, std::string_view key, uint64_t max, uint64_t& out,
                    bool& found) {
  const Json* v = FindSet(obj, key);
  if (v == nullptr) return Ok();
  // The parser stores whole numbers without a minus sign as unsigned, so -1 and 1.5 both fail
  // here.
  if (!v->is_number_unsigned()) return NotA(key, "a whole number of 0 or more");
  uint64_t n = v->get<uint64_t>();
  if (n > max) return OutOfRange(key);
  out = n;
  found = true;
  return Ok();
}

}  // namespace json_internal

std::string StringField(const Json& obj, std::string_view key) {
  const Json* v = Find(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

const Json& ArrayField(const Json& obj, std::string_view key) {
  // Being static, the empty array outlives the call, so callers can loop over the returned
  // reference without testing for a missing field.
  static const Json kEmpty = Json::array();
  const Json* v = Find(obj, key);
  return v != nullptr && v->is_array() ? *v : kEmpty;
}

const Json& ObjectField(const Json& obj, std::string_view key) {
  static const Json kEmpty = Json::object();
  const Json* v = Find(obj, key);
  return v != nullptr && v->is_object() ? *v : kEmpty;
}

// Unlike ObjectField, this lets the caller tell a missing object from an empty one.
const Json* FindObjectField(const Json& obj, std::string_view key) {
  const Json* v = Find(obj, key);
  return v != nullptr && v->is_object() ? v : nullptr;
}

const Json* FindArrayField(const Json& obj, std::string_view key) {
  const Json* v = Find(obj, key);
  return v != nullptr && v->is_array() ? v : nullptr;
}

bool BoolField(const Json& obj, std::string_view key) {
  const Json* v = Find(obj, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

int64_t IntField(const Json& obj, std::string_view key, int64_t fallback) {
  const Json* v = Find(obj, key);
  if (v == nullptr || !v->is_number_integer()) return fallback;
  // The library counts unsigned values as integers too, and one above INT64_MAX would wrap:
  // 18446744073709551615 would read as -1.
  if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)) return fallback;
  return v->get<int64_t>();
}

std::optional<uint64_t> Uint64Field(const Json& obj, std::string_view key) {
  const Json* v = Find(obj, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  // A number set from a signed int in code is stored as signed even when it is positive, so it
  // needs this second test.
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return v->get<int64_t>();
  if (!v->is_string()) return std::nullopt;
  const std::string& s = v->get_ref<const std::string&>();
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Conversion stops at the first character that is not a digit, so "12a" leaves end short of the
  // string's end and is refused; a number too large for 64 bits sets ec.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return n;
}

Status ReadField(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = FindSet(obj, key);
  if (v == nullptr) return Ok();
  if (!v->is_string()) return json_internal::NotA(key, "text");
  out = v->get<std::string>();
  return Ok();
}

Status ReadField(const Json& obj, std::string_view key, bool& out) {
  const Json* v = FindSet(obj, key);
  if (v == nullptr) return Ok();
  if (!v->is_boolean()) return json_internal::NotA(key, "true or false");
  out = v->get<bool>();
  return Ok();
}

Status ReadField(const Json& obj, std::string_view key, int64_t& out) {
  const Json* v = FindSet(obj, key);
  if (v == nullptr) return Ok();
  if (!v->is_number_integer()) return json_internal::NotA(key, "a whole number");
  if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)) {
    return json_internal::OutOfRange(key);
  }
  out = v->get<int64_t>();
  return Ok();
}

Status ReadField(const Json& obj, std::string_view key,
                 std::optional<std::vector<std::string>>& out) {
  const Json* v = FindSet(obj, key);
  if (v == nullptr) return Ok();
  if (!v->is_array()) return json_internal::NotA(key, "a list of text");
  // The list is built aside and moved out only when every item has passed, so a bad item halfway
  // leaves out untouched.
  std::vector<std::string> list;
  list.reserve(v->size());
  for (const Json& item : *v) {
    // A null item becomes an empty string, which keeps the later items at their positions.
    if (item.is_null()) {
      list.emplace_back();
    } else if (item.is_string()) {
      list.push_back(item.get<std::string>());
    } else {
      return json_internal::NotA(key, "a list of text");
    }
  }
  out = std::move(list);
  return Ok();
}

Status ReadField(const Json& obj, std::string_view key, std::vector<std::string>& out) {
  std::optional<std::vector<std::string>> list;
  // TRY returns early on an error. An empty optional afterwards means the field was missing or
  // null, whereas [] gives a list of no items that does replace out.
  TRY(ReadField(obj, key, list));
  if (list) out = std::move(*list);
  return Ok();
}

}  // namespace varlo::base
