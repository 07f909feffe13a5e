/*
 * Builds a preview in two stages: pick a source, then tidy and cut it. Plain text is used as it
 * stands unless it is empty or looks like markup or style rules; markup goes through the
 * sanitiser. The expressions are compiled once, on first use, and then shared read-only.
 */
#include "internal/sanitize/snippet.h"
#include "internal/base/text.h"

#include <re2/re2.h>

#include "internal/base/utf8.h"
#include "internal/html/entities.h"
#include "internal/sanitize/policy.h"
#include "internal/sanitize/sanitizer.h"

namespace varlo::sanitize {
namespace {

struct Expressions {
  RE2 markup{
      R"((?i)</?(?:html|head|body|div|p|br|span|table|tr|td|img|a|style|font|center|h[1-6])(?:\s[^>]*)?/?>)"};
  RE2 style_text{R"((?i)\{\s*-?[a-z][a-z-]*\s*:[^;{}]+;)"};
  RE2 bracketed_link{R"(\s*<(?:https?|mailto):[^>\s]*>)"};
  RE2 space_run{R"(\s+)"};
};

const Expressions& Exprs() {
  static const Expressions e;
  return e;
}

re2::StringPiece Piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

}  // namespace

std::string stripMarkup(std::string_view html) {
  if (IsBlank(html)) return std::string(html);
  std::string clean = Sanitize(SnippetPolicy(), html);
  // Decoding comes last: done before sanitising, it would turn an escaped tag in the text into a
  // real one and lose it.
  return html::UnescapeString(clean);
}

std::string Snippet(std::string_view text, std::string_view html) {
  const Expressions& e = Exprs();
  std::string src;
  if (text.empty()) {
    src = stripMarkup(html);
  } else if (RE2::PartialMatch(Piece(text), e.markup)) {
    src = stripMarkup(text);
  } else if (!html.empty() && RE2::PartialMatch(Piece(text), e.style_text)) {
    src = stripMarkup(html);
  } else {
    src = std::string(text);
  }
  RE2::GlobalReplace(&src, e.bracketed_link, "");
  RE2::GlobalReplace(&src, e.space_run, " ");
  // This is a view into src, so src must not change from here on.
  std::string_view trimmed = base::TrimUnicodeSpace(src);
  // Cut by code points; every byte that is not valid UTF-8 counts as one
  // and becomes U+FFFD.
  std::string out;
  out.reserve(trimmed.size());
  size_t i = 0;
  for (size_t n = 0; n < kSnippetMaxRunes && i < trimmed.size(); ++n) {
    size_t w;
    char32_t r = base::DecodeUtf8(trimmed, i, &w);
    // The width tells a bad byte from a genuine U+FFFD, which takes three bytes and is copied.
    if (r == base::kInvalidRune && w == 1) {
      base::AppendUtf8(out, base::kInvalidRune);
    } else {
      out.append(trimmed.substr(i, w));
    }
    i += w;
  }
  return out;
}

}  // namespace varlo::sanitize
