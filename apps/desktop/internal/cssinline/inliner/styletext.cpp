/*
 * Copies the CSS in runs, putting a backslash after the "<" of each end-tag lookalike and leaving
 * all other bytes alone.
 */
#include "internal/cssinline/inliner/styletext.h"

namespace varlo::inliner {
namespace {

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

void AppendStyleText(std::string& out, std::string_view css) {
  static constexpr std::string_view kEnd = "</style";
  size_t copied = 0;
  for (size_t lt = css.find("</"); lt != std::string_view::npos; lt = css.find("</", lt + 2)) {
    if (css.size() - lt < kEnd.size()) break;
    bool is_end = true;
    for (size_t k = 2; k < kEnd.size() && is_end; ++k) is_end = LowerAscii(css[lt + k]) == kEnd[k];
    if (!is_end) continue;
    out.append(css.substr(copied, lt + 1 - copied));
    out += '\\';
    // The slash goes out with the next run, so "</STYLE" keeps its case.
    copied = lt + 1;
  }
  out.append(css.substr(copied));
}

}  // namespace varlo::inliner
