// Fuzz target: style-sheet inlining of arbitrary HTML.
//
// The first byte picks the shape: the input as a whole document; its two
// halves as a style sheet and a body, so that random bytes reach the inliner
// and not only the "no style element" shortcut; or its first line as
// selectors and the rest as a document, where the subject matcher must find
// exactly what a query over the whole document finds, one by one and all
// at once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cssinline/inliner/inliner.h"
#include "internal/cssinline/inliner/matcher.h"
#include "internal/cssinline/inliner/stylesheets.h"
#include "internal/html/dom.h"
#include "internal/html/selector.h"

namespace {

void CheckMatcher(std::string_view in) {
  size_t eol = in.find('\n');
  if (eol == std::string_view::npos) return;
  auto doc = varlo::html::Parse(in.substr(eol + 1));
  if (!doc) return;
  const varlo::html::Node* root = (*doc)->root();
  varlo::inliner::SubjectMatcher matcher(root);
  std::string_view selectors = in.substr(0, eol);
  std::vector<std::string_view> all;
  while (!selectors.empty()) {
    size_t comma = selectors.find(',');
    std::string_view sel = selectors.substr(0, comma);
    all.push_back(sel);
    size_t visited = 0;
    if (matcher.Match(sel, visited) != varlo::html::QueryAll(root, sel)) std::abort();
    if (comma == std::string_view::npos) break;
    selectors.remove_prefix(comma + 1);
  }
  // The one-walk batch the inliner uses answers exactly as the queries do.
  size_t visited = 0;
  auto each = matcher.MatchEach(all, visited, SIZE_MAX);
  for (size_t i = 0; i < all.size(); ++i) {
    if (each[i] != varlo::html::QueryAll(root, all[i])) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      size_t half = rest.size() / 2;
      std::string html = "<style>" + std::string(rest.substr(0, half)) + "</style>" +
                         std::string(rest.substr(half));
      (void)varlo::inliner::InlineStyleSheets(html);
      (void)varlo::inliner::Inline(html);
      break;
    }
    case 1: {
      std::string out = varlo::inliner::InlineStyleSheets(rest);
      // The output is a document again; inlining it once more must hold up
      // as well.
      (void)varlo::inliner::InlineStyleSheets(out);
      break;
    }
    default:
      CheckMatcher(rest);
      break;
  }
  return 0;
}
