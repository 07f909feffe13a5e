/*
 * Converts mailbox names between UTF-8 and modified UTF-7. Encode copies printable ASCII and packs
 * each run of other characters into one segment through AppendSegment. Decode walks the name,
 * hands the text between "&" and "-" to DecodeSegment and stops at the first malformed part,
 * discarding what it had built. Valid UTF-8 outside a segment passes Decode unchanged, so it also
 * reads names from Escape that hold no control characters.
 */
#include "internal/imap/internal/utf7/utf7.h"

#include <array>
#include <cstdint>

#include "internal/base/utf8.h"

namespace varlo::utf7 {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

constexpr std::array<int8_t, 256> MakeReverse() {
  std::array<int8_t, 256> t{};
  // -1 marks bytes outside the alphabet; 0 cannot, since it is the value of "A".
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<uint8_t>(kAlphabet[i])] = i;
  return t;
}
constexpr std::array<int8_t, 256> kReverse = MakeReverse();

bool IsPrintable(unsigned char c) { return c >= 0x20 && c <= 0x7E; }

void AppendSegment(std::string& out, std::string_view run) {
  std::string units;  // big-endian UTF-16
  for (size_t i = 0; i < run.size();) {
    size_t width = 0;
    char32_t r = base::DecodeUtf8(run, i, &width);
    i += width;
    if (r >= 0x10000) {
      // Code points above U+FFFF become two units: U+1F600 leaves 0xF600, whose upper bits 0x3D
      // give 0xD83D and whose low ten bits 0x200 give 0xDE00.
      r -= 0x10000;
      char16_t hi = 0xD800 + (r >> 10);
      char16_t lo = 0xDC00 + (r & 0x3FF);
      units += static_cast<char>(hi >> 8);
      units += static_cast<char>(hi & 0xFF);
      units += static_cast<char>(lo >> 8);
      units += static_cast<char>(lo & 0xFF);
    } else {
      units += static_cast<char>(r >> 8);
      units += static_cast<char>(r & 0xFF);
    }
  }
  out += '&';
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : units) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 0x3F];
    }
  }
  // The last 2 or 4 bits are filled with zeros on the right: 00 FC gives "A", "P" and then 1100
  // padded to 110000, "w".
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 0x3F];
  out += '-';
}

// Decodes one segment (the text between "&" and "-") and appends it as UTF-8.
bool DecodeSegment(std::string_view seg, std::string& out) {
  // Needs a non-empty segment, as back() is undefined on an empty view; Decode handles "&-"
  // itself.
  if (seg.back() == '=') return false;
  // Base64 of whole bytes never leaves exactly one character over.
  if (seg.size() % 4 == 1) return false;
  std::string bytes;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : seg) {
    int v = kReverse[c];
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // UTF-16 needs whole two-byte units: "&AA-" yields one byte and fails.
  if (bytes.size() % 2 != 0 || bytes.empty()) return false;
  for (size_t i = 0; i < bytes.size(); i += 2) {
    char16_t u = (static_cast<uint8_t>(bytes[i]) << 8) | static_cast<uint8_t>(bytes[i + 1]);
    char32_t r = u;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 3 >= bytes.size()) return false;
      char16_t lo = (static_cast<uint8_t>(bytes[i + 2]) << 8) | static_cast<uint8_t>(bytes[i + 3]);
      if (lo < 0xDC00 || lo > 0xDFFF) return false;
      r = 0x10000 + ((char32_t{u} - 0xD800) << 10) + (lo - 0xDC00);
      // Skips the low half just used; the loop step skips the high one.
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return false;
    } else if (u >= 0x20 && u <= 0x7E) {
      return false;  // printable ASCII must be written directly
    }
    base::AppendUtf8(out, r);
  }
  return true;
}

}  // namespace

std::string Encode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (IsPrintable(c)) {
      out += static_cast<char>(c);
      if (c == '&') out += '-';
      ++i;
      continue;
    }
    // Takes the whole run as one segment, because Decode refuses two segments back to back.
    size_t j = i;
    while (j < s.size() && !IsPrintable(static_cast<unsigned char>(s[j]))) ++j;
    AppendSegment(out, s.substr(i, j - i));
    i = j;
  }
  return out;
}

base::Result<std::string> Decode(std::string_view s) {
  if (!base::IsValidUtf8(s)) return ErrInvalidUTF8;
  std::string out;
  out.reserve(s.size());
  bool after_segment = false;  // the previous element was a segment
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c < 0x20 || c == 0x7F) return ErrInvalidUTF7;
    if (c != '&') {
      out += static_cast<char>(c);
      after_segment = false;
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < s.size() && s[j] != '-') {
      if (s[j] == '\r' || s[j] == '\n') return ErrInvalidUTF7;
      ++j;
    }
    if (j == s.size()) return ErrInvalidUTF7;
    if (j == i + 1) {
      out += '&';
      // An escaped "&" separates segments, so "&U,BTFw-&-" is accepted.
      after_segment = false;
    } else {
      if (after_segment) return ErrInvalidUTF7;
      if (!DecodeSegment(s.substr(i + 1, j - i - 1), out)) return ErrInvalidUTF7;
      after_segment = true;
    }
    i = j + 1;
  }
  return out;
}

std::string Escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t width = 0;
    char32_t r = base::DecodeUtf8(s, i, &width);
    // Width 1 tells a bad byte from a genuine U+FFFD, which is three bytes long and copied as it
    // stands.
    if (r == base::kInvalidRune && width == 1) {
      base::AppendUtf8(out, r);
    } else {
      out.append(s.substr(i, width));
      if (r == '&') out += '-';
    }
    i += width;
  }
  return out;
}

}  // namespace varlo::utf7
