// JSON text as the program stores and exchanges it.
//
// EncodeJSON writes compact JSON the way Go's encoding/json does, because the
// stored address lists, cursors and protocol answers are compared and
// searched as text: "<", ">" and "&" become \u003c, \u003e and \u0026, U+2028
// and U+2029 become \u2028 and \u2029, every invalid UTF-8 byte becomes
// \ufffd, object keys keep their order, and numbers print as Go prints them
// (integers in full, floating point in the shortest form that reads back,
// exponent form below 1e-6 and from 1e21 on). NaN and infinities, which Go
// refuses, and binary values are written as null.
//
// ParseJSON reads one JSON value (surrounding white space allowed), reading
// invalid UTF-8 in strings as U+FFFD as Go does, and turns the library's
// exceptions into an Error; DecodeJSON also converts the value
// to a record through its from_json, reporting a type mismatch the same way.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"

namespace varlo::base {

// The input ended in the middle of a value (Go's "unexpected end of JSON
// input"); callers that retry on truncated answers test for it with Is.
inline const Error ErrUnexpectedEndOfJSON = Error::New("unexpected end of JSON input");

std::string EncodeJSON(const nlohmann::ordered_json& value);

Result<nlohmann::ordered_json> ParseJSON(std::string_view text);

namespace json_internal {
// The short message for an exception thrown while converting a JSON value.
Error ConversionError(const std::exception& e);
}  // namespace json_internal

template <class T>
Result<T> DecodeJSON(std::string_view text) {
  nlohmann::ordered_json value = TRY(ParseJSON(text));
  try {
    return value.get<T>();
  } catch (const std::exception& e) {
    return json_internal::ConversionError(e);
  }
}

}  // namespace varlo::base
