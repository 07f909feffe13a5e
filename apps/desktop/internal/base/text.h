// Small text helpers shared by the packages: white-space tests and trims,
// ASCII case mapping and hex digits. All functions are pure and thread-safe.
#pragma once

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
bool IsAsciiSpace(char c);

// s without leading and trailing IsAsciiSpace bytes.
std::string_view TrimAsciiSpace(std::string_view s);

// ASCII case mapping; bytes outside A-Z / a-z pass unchanged, whatever the
// C locale says.
char ToLowerAscii(char c);
char ToUpperAscii(char c);
std::string ToLowerAscii(std::string_view s);
std::string ToUpperAscii(std::string_view s);

// Reports whether a and b are equal under ASCII case folding.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// The value of the hex digit c (either case), or -1 when c is not one.
int HexDigitValue(char c);

}  // namespace varlo::base
