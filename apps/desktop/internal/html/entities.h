// HTML character references: the named table and the WHATWG decoding rules.
//
// Usage:
//   std::string text = html::UnescapeString("a&nbsp;&amp;b");   // "a\u00A0&b"
//   html::AppendDecoded(out, value, /*in_attribute=*/true);
//
// Decoding follows the tokenizer's character-reference state: the longest
// matching name wins; the legacy names that need no semicolon ("&amp",
// "&copy", ...) decode in text even before letters ("&copyx" is "©x"), but
// inside attribute values not when a letter, digit or "=" follows
// ("?a=1&copy=2" stays as written); numeric references map 0, surrogates
// and values past U+10FFFF to U+FFFD and 0x80-0x9F through windows-1252.
//
// Thread-safety: pure functions over a constant table.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace varlo::html {

struct Entity {
  std::string_view name;  // without "&", with the ";" where the table has it
  char32_t first;
  char32_t second;  // 0 when the reference stands for one code point
};

// The whole table (2231 names), sorted by name. Generated: entities_table.cpp.
std::span<const Entity> EntityTable();

// The entity named exactly `name` (e.g. "amp;" or "amp"), or nullptr.
const Entity* FindEntity(std::string_view name);

// Decodes the character reference at the start of `s`, which follows an
// "&". Appends the decoded text to `out` and returns how many bytes of `s`
// it used; returns 0 (appending nothing) when no reference starts there, so
// the "&" stands for itself.
size_t DecodeReference(std::string& out, std::string_view s, bool in_attribute);

// Appends `s` with every character reference decoded.
void AppendDecoded(std::string& out, std::string_view s, bool in_attribute);

// `s` with every character reference decoded as in text.
std::string UnescapeString(std::string_view s);

}  // namespace varlo::html
