/*
 * Turns HTML character references into UTF-8 text. AppendDecoded copies the stretches between
 * ampersands and hands what follows each one to DecodeReference, which passes "#" forms to
 * DecodeNumeric and looks names up through FindEntity. A count of 0 travels back up when nothing
 * was decoded, and AppendDecoded then writes the "&" itself.
 */
#include "internal/html/entities.h"

#include <algorithm>
#include <cstring>

#include "internal/base/text.h"
#include "internal/base/utf8.h"

namespace varlo::html {

namespace {

bool IsAsciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Code points 0x80-0x9F of numeric references, read as windows-1252.
constexpr char32_t kWindows1252[32] = {
    0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x8D,   0x017D, 0x8F,   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};

// Longest name without a semicolon in the table ("middot", "brvbar", ...).
constexpr size_t kMaxLegacyName = 6;
// Longest name with its semicolon ("CounterClockwiseContourIntegral;").
constexpr size_t kMaxName = 32;

size_t DecodeNumeric(std::string& out, std::string_view s) {
  // s starts with "#".
  size_t i = 1;
  bool hex = i < s.size() && (s[i] == 'x' || s[i] == 'X');
  if (hex) ++i;
  size_t digits_start = i;
  uint32_t value = 0;
  bool overflow = false;
  while (i < s.size() && (hex ? base::HexDigitValue(s[i]) >= 0 : (s[i] >= '0' && s[i] <= '9'))) {
    uint32_t d = static_cast<uint32_t>(base::HexDigitValue(s[i]));
    if (!overflow) {
      // Accumulation stops once value exceeds 0x10FFFF, so it peaks at 0x10FFFFF and cannot wrap
      // in 32 bits. Later digits are still consumed, or they would show up as text after the
      // U+FFFD.
      value = value * (hex ? 16 : 10) + d;
      if (value > 0x10FFFF) overflow = true;
    }
    ++i;
  }
  if (i == digits_start) return 0;  // "&#" or "&#x" without digits stays as written
  if (i < s.size() && s[i] == ';') ++i;
  char32_t cp = static_cast<char32_t>(value);
  if (overflow || cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) {
    cp = 0xFFFD;
  } else if (cp >= 0x80 && cp <= 0x9F) {
    // "&#128;" gives index 0 and so U+20AC, while "&#129;" maps to itself.
    cp = kWindows1252[cp - 0x80];
  }
  base::AppendUtf8(out, cp);
  return i;
}

void AppendEntity(std::string& out, const Entity& e) {
  base::AppendUtf8(out, e.first);
  if (e.second != 0) base::AppendUtf8(out, e.second);
}

}  // namespace

const Entity* FindEntity(std::string_view name) {
  auto table = EntityTable();
  // The binary search relies on the table being in byte order. It returns the first name not less
  // than the one sought, hence the equality check after it.
  auto it = std::lower_bound(table.begin(), table.end(), name,
                             [](const Entity& e, std::string_view n) { return e.name < n; });
  if (it == table.end() || it->name != name) return nullptr;
  return &*it;
}

size_t DecodeReference(std::string& out, std::string_view s, bool in_attribute) {
  if (s.empty()) return 0;
  if (s[0] == '#') return DecodeNumeric(out, s);
  size_t run = 0;
  while (run < s.size() && IsAsciiAlnum(s[run])) ++run;
  if (run == 0) return 0;
  // A name with its semicolon must match the whole alphanumeric run.
  if (run < s.size() && s[run] == ';' && run + 1 <= kMaxName) {
    if (const Entity* e = FindEntity(s.substr(0, run + 1))) {
      AppendEntity(out, *e);
      return run + 1;
    }
  }
  // Otherwise only a legacy name without semicolon can match a prefix.
  for (size_t len = std::min(run, kMaxLegacyName); len >= 2; --len) {
    const Entity* e = FindEntity(s.substr(0, len));
    if (e == nullptr) continue;
    // Giving up at once loses nothing, because any shorter prefix would be followed by a letter or
    // digit too.
    if (in_attribute && len < s.size() && (IsAsciiAlnum(s[len]) || s[len] == '=')) return 0;
    AppendEntity(out, *e);
    return len;
  }
  return 0;
}

void AppendDecoded(std::string& out, std::string_view s, bool in_attribute) {
  size_t start = 0;
  for (size_t amp = s.find('&'); amp != std::string_view::npos; amp = s.find('&', amp + 1)) {
    out.append(s.data() + start, amp - start);
    size_t used = DecodeReference(out, s.substr(amp + 1), in_attribute);
    if (used == 0) {
      out += '&';
      start = amp + 1;
    } else {
      start = amp + 1 + used;
      // The loop's step searches from amp + 1, which is now the first byte after the reference.
      // Decoded output is never scanned again, so "&amp;lt;" becomes "&lt;" and not "<".
      amp = start - 1;
    }
  }
  out.append(s.data() + start, s.size() - start);
}

std::string UnescapeString(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendDecoded(out, s, false);
  return out;
}

}  // namespace varlo::html
