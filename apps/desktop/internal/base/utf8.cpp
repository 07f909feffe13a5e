#include "internal/base/utf8.h"

#include <unicode/uchar.h>

namespace varlo::base {

char32_t DecodeUtf8(std::string_view s, size_t i, size_t* width) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  size_t n = s.size() - i;
  unsigned char c0 = b(i);
  *width = 1;
  if (c0 < 0x80) return c0;
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (n < 2 || !cont(i + 1)) return kInvalidRune;
    *width = 2;
    return (char32_t(c0 & 0x1F) << 6) | (b(i + 1) & 0x3F);
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return kInvalidRune;
    unsigned char c1 = b(i + 1);
    if (c0 == 0xE0 && c1 < 0xA0) return kInvalidRune;  // overlong
    if (c0 == 0xED && c1 > 0x9F) return kInvalidRune;  // surrogate
    *width = 3;
    return (char32_t(c0 & 0x0F) << 12) | (char32_t(c1 & 0x3F) << 6) | (b(i + 2) & 0x3F);
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return kInvalidRune;
    unsigned char c1 = b(i + 1);
    if (c0 == 0xF0 && c1 < 0x90) return kInvalidRune;
    if (c0 == 0xF4 && c1 > 0x8F) return kInvalidRune;
    *width = 4;
    return (char32_t(c0 & 0x07) << 18) | (char32_t(c1 & 0x3F) << 12) |
           (char32_t(b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
  }
  return kInvalidRune;
}

void AppendUtf8(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kInvalidRune;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    size_t w;
    DecodeUtf8(s, i, &w);
    i += w;
  }
  return count;
}

std::string_view CutUtf8(std::string_view s, size_t limit) {
  if (s.size() <= limit) return s;
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

std::string TruncateRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    size_t w;
    DecodeUtf8(s, i, &w);
    i += w;
  }
  return std::string(s.substr(0, i));
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t w;
    char32_t r = DecodeUtf8(s, i, &w);
    if (r == kInvalidRune && w == 1) {
      AppendUtf8(out, kInvalidRune);
    } else {
      out.append(s.substr(i, w));
    }
    i += w;
  }
  return out;
}

bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t w;
    char32_t r = DecodeUtf8(s, i, &w);
    if (r == kInvalidRune && w == 1) return false;
    i += w;
  }
  return true;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    size_t wa = 0;
    size_t wb = 0;
    char32_t ra = DecodeUtf8(a, i, &wa);
    char32_t rb = DecodeUtf8(b, j, &wb);
    if (u_foldCase(static_cast<UChar32>(ra), U_FOLD_CASE_DEFAULT) !=
        u_foldCase(static_cast<UChar32>(rb), U_FOLD_CASE_DEFAULT)) {
      return false;
    }
    i += wa;
    j += wb;
  }
  return i == a.size() && j == b.size();
}

}  // namespace varlo::base
