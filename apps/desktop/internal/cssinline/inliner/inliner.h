// The CSS inliner: applies the rules of a document's style elements to the
// elements they select and writes each element's winning declarations
// (by specificity and importance) into its style attribute, plus a few
// presentational attributes (align, bgcolor, background, valign). Rules that
// cannot be applied to elements (pseudo-classes such as :hover,
// pseudo-elements, at-rules) go into one new style element in the head.
//
// Errors (never logged): a document that cannot be parsed, a style sheet the
// CSS parser rejects, a matched element's own style attribute it rejects, or
// ErrTooComplex.
//
// Thread-safety: every call owns its state; the tables and expressions are
// read-only, so calls may run in several tasks at once.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"
#include "internal/cssinline/css/stylesheet.h"

namespace varlo::html {
class Document;
class Node;
}  // namespace varlo::html

namespace varlo::inliner {

// Inlining would take more than kMaxMatchWork steps (node visits while
// matching plus declarations applied to elements), or would write more than
// kMaxInlinedBytes of style text: a hostile sheet and document could
// otherwise stall a sync for minutes or blow a small message up to
// gigabytes.
inline const base::Error ErrTooComplex =
    base::Error::New("inliner: style sheets too large for the document");
inline constexpr size_t kMaxMatchWork = 50'000'000;
inline constexpr size_t kMaxInlinedBytes = 32 << 20;

// The selector that stands for an element's own style attribute.
inline constexpr std::string_view kInlineSelector = "*INLINE*";

// A rule reduced to one selector, with that selector's specificity.
struct StyleRule {
  std::string Selector;
  std::vector<css::Declaration> Declarations;
  int Specificity = 0;

  // The selector, then ";" when there are no declarations, else " {", a line
  // break, each declaration (with its important marker) indented by two
  // spaces on its own line, and "}".
  std::string String() const;
};

// One declaration with the rule it came from.
struct StyleDeclaration {
  const inliner::StyleRule* StyleRule = nullptr;
  const css::Declaration* Declaration = nullptr;  // one of StyleRule->Declarations
};

// An element matched by at least one rule, with its rules in match order.
struct Element {
  html::Node* Node = nullptr;
  std::vector<const StyleRule*> StyleRules;
};

// One row of the style-to-attribute table: `attr` is set from the winning
// declaration of a property on the listed elements.
struct ElementAttr {
  std::string_view attr;
  std::vector<std::string_view> elements;
};

// Rewrites a whole HTML document; see the file comment.
base::Result<std::string> Inline(std::string_view html);

// Style sheets parsed from the current text of some style elements, so that
// the caller that has just parsed them spares InlineDocument a second parse.
using ParsedSheets = std::unordered_map<const html::Node*, css::Stylesheet>;

// Inlines the style sheets of an already parsed document in place (the work
// of Inline between parsing and serialising). Sheets found in `parsed` are
// taken from there (moved out) instead of parsed again. On error the
// document is left part-way changed and must be discarded.
base::Status InlineDocument(html::Document& doc, ParsedSheets* parsed = nullptr);

// Whether rules for `selector` can be applied to elements (no
// pseudo-element, no dynamic or otherwise unsupported pseudo-class).
bool Inlinable(std::string_view selector);

// 1000 for kInlineSelector; plus 100 per "#", 10 per class, attribute or
// pseudo-class term, and 1 per element or pseudo-element term.
int ComputeSpecificity(std::string_view selector);

}  // namespace varlo::inliner
