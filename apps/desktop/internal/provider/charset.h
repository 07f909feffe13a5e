// Character-set names as mail writes them, resolved to a converter.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varlo::provider {

// What a character-set label names: a converter of the Unicode library, or
// one of the two encodings of the web's label table that no converter covers.
struct Charset {
  enum class Kind { kConverter, kUserDefined, kReplacement };
  Kind kind = Kind::kConverter;
  std::string converter;  // the converter's canonical name (kConverter only)
};

// Resolves `label` (letter case and surrounding white space ignored): first
// among the IANA character-set names, then as "cs" + label among them, then
// among the WHATWG encoding labels. nullopt when nothing matches or the label
// holds a character no character-set name has (the converter library reads
// some names as file paths).
std::optional<Charset> LookupCharset(std::string_view label);

}  // namespace varlo::provider
