/*
 * Trims return views into the caller's buffer, while the case mappings return new strings. The
 * Unicode trim decodes whole runes; the ASCII functions go byte by byte and leave multi-byte
 * sequences unchanged.
 */
#include "internal/base/text.h"

#include "internal/base/utf8.h"

namespace varlo::base {

bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The range ends at U+200A because U+200B, the zero width space, is not white space.
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t width = 0;
    if (!IsUnicodeSpace(DecodeUtf8(s, start, &width))) break;
    start += width;
  }
  // The end of the last rune that is not white space. Decoding forwards keeps
  // invalid bytes (read as U+FFFD, which is not a space) in place.
  size_t end = start;
  // For "  a b  ", start is 2 and end moves to 3 after "a" and to 5 after "b", leaving three
  // bytes. All-space input skips this loop and gives an empty view.
  for (size_t i = start; i < s.size();) {
    size_t width = 0;
    char32_t r = DecodeUtf8(s, i, &width);
    i += width;
    if (!IsUnicodeSpace(r)) end = i;
  }
  return s.substr(start, end - start);
}

std::string_view TrimAsciiSpace(std::string_view s) {
  while (!s.empty() && IsAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLowerAscii(c);
  return out;
}

std::string ToUpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToUpperAscii(c);
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  // Equal sizes also keep b[i] in range below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
  }
  return true;
}

}  // namespace varlo::base
