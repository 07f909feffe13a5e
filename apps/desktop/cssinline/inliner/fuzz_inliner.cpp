// Fuzz target: style-sheet inlining of arbitrary HTML.
//
// The first byte picks the shape: the input as a whole document, or its two
// halves as a style sheet and a body, so that random bytes reach the inliner
// and not only the "no style element" shortcut.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cssinline/inliner/inliner.h"
#include "cssinline/inliner/stylesheets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string html;
  if (data[0] & 1) {
    html = rest;
  } else {
    size_t half = rest.size() / 2;
    html =
        "<style>" + std::string(rest.substr(0, half)) + "</style>" + std::string(rest.substr(half));
  }
  std::string out = varlo::inliner::InlineStyleSheets(html);
  (void)varlo::inliner::Inline(html);
  // The output is a document again; inlining it once more must not fail
  // badly either.
  (void)varlo::inliner::InlineStyleSheets(out);
  return 0;
}
