/*
 * Parses the text after the last underscore as hex, and otherwise hashes the whole id.
 */
#include "internal/repo/search_rowid.h"

namespace varlo::repo {

namespace {

constexpr size_t kHexDigits = 16;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // ids are written in lower case only
}

}  // namespace

int64_t SearchRowID(std::string_view message_id) {
  const size_t sep = message_id.rfind('_');
  // A prefix is required, so "_3f9a0c1d2e4b5a67" is hashed.
  if (sep != std::string_view::npos && sep > 0 && message_id.size() - sep - 1 == kHexDigits) {
    uint64_t v = 0;
    bool ok = true;
    for (char c : message_id.substr(sep + 1)) {
      const int d = HexValue(c);
      if (d < 0) {
        ok = false;
        break;
      }
      // Sixteen four-bit digits fill v exactly, so no shift loses a bit.
      v = (v << 4) | static_cast<uint64_t>(d);
    }
    if (ok) return static_cast<int64_t>(v);
  }
  uint64_t h = 14695981039346656037ull;
  // Unsigned, so bytes above 0x7f don't sign-extend into the high bits of h.
  for (unsigned char c : message_id) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return static_cast<int64_t>(h);
}

}  // namespace varlo::repo
