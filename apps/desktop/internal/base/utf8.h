// Small UTF-8 helpers used by the formatting and JSON code.
#pragma once

#include <string>
#include <string_view>

namespace varlo::base {

inline constexpr char32_t kInvalidRune = 0xFFFD;

// Decodes the rune at s[i]. On invalid input returns kInvalidRune with
// *width = 1, as Go's utf8.DecodeRuneInString does; a genuine U+FFFD has
// width 3.
char32_t DecodeUtf8(std::string_view s, size_t i, size_t* width);

// Appends r as UTF-8; surrogates and values past U+10FFFF become U+FFFD.
void AppendUtf8(std::string& out, char32_t r);

// Number of runes (invalid bytes count one each).
size_t RuneCount(std::string_view s);

// The first `limit` bytes of s, less a UTF-8 sequence the cut would split.
std::string_view CutUtf8(std::string_view s, size_t limit);

// The first n runes of s.
std::string TruncateRunes(std::string_view s, size_t n);

// s with every invalid byte sequence replaced by U+FFFD.
std::string ToValidUtf8(std::string_view s);

bool IsValidUtf8(std::string_view s);

// Whether a and b are equal under Unicode simple case folding, code point
// by code point (Go's strings.EqualFold).
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace varlo::base
