// Small text helpers shared by the packages: white-space tests and trims,
// ASCII case mapping, hex digits and word-list membership. All functions
// are pure and thread-safe.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace varlo::base {

// Reports whether r is white space as Go's unicode.IsSpace defines it: the
// Latin-1 spaces (including U+0085 and U+00A0) plus the White_Space property.
bool IsUnicodeSpace(char32_t r);

// s without leading and trailing Unicode white space, as Go's
// strings.TrimSpace. Invalid UTF-8 bytes are never trimmed.
std::string_view TrimUnicodeSpace(std::string_view s);

// Reports whether c is one of ' ', '\t', '\n', '\v', '\f', '\r'.
constexpr bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reports whether c is white space as HTML and CSS define it: IsAsciiSpace
// without '\v'.
constexpr bool IsHtmlSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// s without leading and trailing IsAsciiSpace bytes.
std::string_view TrimAsciiSpace(std::string_view s);

// ASCII case mapping; bytes outside A-Z / a-z pass unchanged, whatever the
// C locale says. The byte forms are inline for the tokenizers' inner loops.
constexpr char ToLowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char ToUpperAscii(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
std::string ToLowerAscii(std::string_view s);
std::string ToUpperAscii(std::string_view s);

// Reports whether a and b are equal under ASCII case folding.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// The value of the hex digit c (either case), or -1 when c is not one.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reports whether s equals one of options.
constexpr bool IsOneOf(std::string_view s, std::initializer_list<std::string_view> options) {
  for (std::string_view o : options) {
    if (o == s) return true;
  }
  return false;
}

}  // namespace varlo::base
