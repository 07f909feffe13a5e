/*
 * Turns bytes into base64 text and back, three bytes to four characters, through one alphabet
 * table used in both directions. The URL-safe encoder runs the standard one first, then strips the
 * padding and swaps two characters. The decoder takes a character's position in the table as its
 * six-bit value and gathers these into bytes.
 */
#include "internal/base/base64.h"

#include <cstdint>

#include "internal/base/format.h"

namespace varlo::base {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

Error IllegalAt(size_t offset) { return Errorf("illegal base64 data at input byte %d", offset); }

}  // namespace

std::string EncodeBase64(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (static_cast<uint8_t>(in[i]) << 16) | (static_cast<uint8_t>(in[i + 1]) << 8) |
                 static_cast<uint8_t>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = in.size() - i;
  if (rest > 0) {
    // One byte left over, such as "f" (0x66), gives v = 0x660000: the top six bits are 25 (Z), the
    // next six 32 (g), and two = signs follow.
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string EncodeRawURLBase64(std::string_view in) {
  std::string out = EncodeBase64(in);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

Result<std::string> DecodeBase64(std::string_view in) {
  if (in.size() % 4 != 0) return IllegalAt(0);
  std::string out;
  out.reserve(in.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  bool padded = false;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '=') {
      // Padding only in the last two places.
      if (i + 2 < in.size()) return IllegalAt(i);
      padded = true;
      continue;
    }
    size_t v = kAlphabet.find(c);
    // Data after an = fails here too: in "Zg=a" the last a is in the alphabet, but padded is
    // already set.
    if (v == std::string_view::npos || padded) return IllegalAt(i);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace varlo::base
