#include "internal/repo/text.h"

#include <unicode/uchar.h>

#include "internal/base/utf8.h"

namespace varlo::repo {

namespace {

bool IsSpace(char32_t r) {
  if (r < 0x80) return r == ' ' || (r >= '\t' && r <= '\r');
  return u_isUWhiteSpace(static_cast<UChar32>(r));
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t width = 0;
    char32_t r = base::DecodeUtf8(s, start, &width);
    if (r == base::kInvalidRune && width == 1) break;
    if (!IsSpace(r)) break;
    start += width;
  }
  // Scan forward to find the end of the last non-space rune, since UTF-8
  // cannot be decoded backwards without re-synchronising.
  size_t end = start;
  size_t i = start;
  while (i < s.size()) {
    size_t width = 0;
    char32_t r = base::DecodeUtf8(s, i, &width);
    i += width;
    if ((r == base::kInvalidRune && width == 1) || !IsSpace(r)) end = i;
  }
  return s.substr(start, end - start);
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
      ++i;
      continue;
    }
    size_t width = 0;
    char32_t r = base::DecodeUtf8(s, i, &width);
    i += width;
    base::AppendUtf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))));
  }
  return out;
}

}  // namespace varlo::repo
