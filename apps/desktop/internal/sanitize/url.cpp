/*
 * Decides which link and image addresses are kept. ValidURL trims the input, deals with inner
 * whitespace, parses, then admits by scheme and returns the address as the parser writes it back.
 * Data addresses go on to DataImageAllowed, which matches the type prefix and leaves the payload
 * to IsStdBase64.
 */
#include "internal/sanitize/url.h"

#include <re2/re2.h>

#include "internal/base/text.h"

namespace varlo::sanitize {

bool IsStdBase64(std::string_view s) {
  size_t n = 0, pad = 0;
  for (char c : s) {
    if (c == '\r' || c == '\n') continue;
    ++n;
    if (c == '=') {
      ++pad;
      continue;
    }
    if (pad > 0) return false;  // data after padding
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/';
    if (!ok) return false;
  }
  // Padding counts toward the groups of four: "AA==" gives n 4 and pad 2 and passes, "AAA" gives n
  // 3 and fails.
  return n % 4 == 0 && pad <= 2;
}

namespace {
const RE2& DataImagePrefix() {
  static const RE2 re("^(image/(?:gif|jpeg|png|webp);base64,)");
  return re;
}
const RE2& DataBase64Prefix() {
  static const RE2 re("^(data:[^,]*;base64,)");
  return re;
}
}  // namespace

bool DataImageAllowed(const base::URL& url) {
  if (!url.raw_query.empty() || url.force_query || !url.fragment.empty() ||
      !url.raw_fragment.empty()) {
    return false;
  }
  re2::StringPiece in(url.opaque);
  re2::StringPiece match;
  if (!RE2::PartialMatch(in, DataImagePrefix(), &match)) return false;
  // The pattern is anchored at the start, so the match length is also the offset of the payload.
  return IsStdBase64(std::string_view(url.opaque).substr(match.size()));
}

std::optional<std::string> ValidURL(std::string_view raw) {
  std::string_view trimmed = base::TrimUnicodeSpace(raw);
  std::string value(trimmed);
  // Inner whitespace refuses every address but a data one, where line breaks are dropped from the
  // base64 payload; a space stays in and is refused further down.
  if (trimmed.find_first_of(" \t\n") != std::string_view::npos) {
    if (trimmed.substr(0, 5) != "data:") return std::nullopt;
    re2::StringPiece prefix;
    if (RE2::PartialMatch(re2::StringPiece(trimmed.data(), trimmed.size()), DataBase64Prefix(),
                          &prefix)) {
      value.assign(prefix.data(), prefix.size());
      for (char c : trimmed.substr(prefix.size())) {
        if (c != '\r' && c != '\n') value.push_back(c);
      }
    }
  }
  // A "#" or "?" anywhere in a data address counts as a fragment or query,
  // even with nothing after it.
  if (value.size() >= 5 && (value[0] | 0x20) == 'd' &&
      value.find_first_of("?#") != std::string::npos) {
    std::string_view s(value);
    std::string_view scheme = s.substr(0, s.find(':'));
    if (base::EqualFoldAscii(scheme, "data")) {
      return std::nullopt;
    }
  }
  auto u = base::ParseURL(value);
  if (!u) return std::nullopt;
  if (!u->scheme.empty()) {
    if (u->scheme == "http" || u->scheme == "https" || u->scheme == "mailto" ||
        u->scheme == "cid") {
      return u->String();
    }
    if (u->scheme == "data" && DataImageAllowed(*u)) return u->String();
    return std::nullopt;
  }
  // No scheme means a relative address, which is kept unless it comes out empty.
  std::string s = u->String();
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace varlo::sanitize
