// Style-sheet inlining for display: media queries are resolved as for a
// desktop window 800 pixels wide (1em = 1rem = 16px), the rules of matching
// media blocks become ordinary rules, and the CSS inliner then copies every
// rule into the style attributes of the elements it matches. This is the
// first step of the HTML sanitising pipeline, which removes style elements
// afterwards.
//
// Thread-safety: no state survives a call; the expressions are read-only, so
// calls may run in several tasks at once.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/cssinline/css/stylesheet.h"

namespace varlo::html {
class Document;
}  // namespace varlo::html

namespace varlo::inliner {

inline constexpr double kDesktopWidthPx = 800;
inline constexpr double kPxPerEm = 16;

// The input with its style-element rules copied into style attributes, or
// the input unchanged when it has no style element or anything fails
// (a parse error, a rejected style sheet or style attribute, an internal
// fault). Never fails.
std::string InlineStyleSheets(std::string_view html);

// Whether `html` has a style element, the test InlineStyleSheets starts
// with: without one it returns its input untouched.
bool HasStyleElement(std::string_view html);

// The work of InlineStyleSheets on a document already parsed, in place, for
// callers that parse a body once for several steps. False when inlining
// failed: the document is then part-way changed and must be discarded.
bool InlineStyleSheetsIn(html::Document& doc);

// The steps of InlineStyleSheets, exposed for tests.

// The document parsed, prepared (terminateInlineDeclarations, then
// applyDesktopMediaQueries) and serialised; `second` tells whether that
// succeeded.
std::pair<std::string, bool> prepareForInliner(std::string_view html);
// Ends every non-blank style attribute with ";" so the parser finishes its
// last declaration.
void terminateInlineDeclarations(html::Document& doc);
// Replaces each style element's text by its sheet with matching desktop media
// blocks flattened (only when something was flattened).
void applyDesktopMediaQueries(html::Document& doc);
// `rules` with every matching "@media" block replaced by its (flattened)
// embedded rules; `second` tells whether anything was flattened.
std::pair<std::vector<css::Rule>, bool> flattenDesktopMedia(std::vector<css::Rule> rules);
// Whether one comma-separated query of a media prelude matches the desktop.
bool mediaMatchesDesktop(std::string_view prelude);
bool mediaQueryMatches(std::string_view query);
// Whether one "(min-width: N)" or "(max-width: N)" condition holds.
bool mediaWidthHolds(std::string_view condition);

}  // namespace varlo::inliner
