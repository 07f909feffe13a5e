// CSS selectors (Selectors Level 3) matched against the html DOM.
//
// Usage:
//   auto sel = html::Selector::Compile("table td.x > a[href^='http']");
//   if (!sel) ...;                                   // ErrInvalidSelector
//   std::vector<Node*> hits = html::QueryAll(doc->root(), *sel);
//   // or, when a selector that fails to compile should simply match nothing:
//   for (Node* el : html::QueryAll(doc->root(), "p, .note")) ...
//   // many selectors, one walk: hits[i] are the matches of sels[i]
//   auto hits = html::QueryAllEach(doc->root(), sels);
//
// Supported: type and universal selectors, #id, .class, attribute selectors
// ([a] = ~= |= ^= $= *=, with the i/s flags), the descendant, child (>),
// adjacent (+) and general sibling (~) combinators, and the pseudo-classes
// :first-child :last-child :only-child :nth-child() :nth-last-child()
// :nth-of-type() :nth-last-of-type() :first-of-type :last-of-type
// :only-of-type :empty :root and :not(simple selector). Anything else
// (other pseudo-classes, pseudo-elements, namespace prefixes) fails to
// compile. Case rules follow HTML documents: element and attribute names
// match ASCII case-insensitively on HTML elements, the values of HTML's
// case-insensitive attributes (type, lang, align, ...) likewise, and class
// and id selectors too when the document is in quirks mode.
//
// QueryAll runs in time linear in the document size times the selector
// length, however deep or wide the tree is.
//
// Thread-safety: a compiled Selector is immutable and may be shared.
#pragma once

#include <compare>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/html/dom.h"

namespace varlo::html {

inline const base::Error ErrInvalidSelector = base::Error::New("html: invalid selector");

// Selector specificity (ids, classes/attributes/pseudo-classes, types).
struct Specificity {
  int a = 0;
  int b = 0;
  int c = 0;
  auto operator<=>(const Specificity&) const = default;
};

struct SelectorGroup;

// A compiled selector group: one or more complex selectors separated by ",".
class Selector {
 public:
  // Fails with ErrInvalidSelector (wrapped with the offending text).
  static base::Result<Selector> Compile(std::string_view text);

  // Whether `element` matches any selector of the group.
  bool Matches(const Node* element) const;
  // The number of comma-separated selectors and the specificity of each.
  size_t size() const;
  Specificity specificity(size_t i) const;

  const SelectorGroup& group() const { return *group_; }

 private:
  explicit Selector(std::shared_ptr<const SelectorGroup> g) : group_(std::move(g)) {}
  std::shared_ptr<const SelectorGroup> group_;
};

// Every element below `root` (root itself excluded) that matches, in
// document order, each once. Combinators look at ancestors and siblings
// outside `root` too.
std::vector<Node*> QueryAll(const Node* root, const Selector& selector);
// As above; a selector that does not compile matches nothing.
std::vector<Node*> QueryAll(const Node* root, std::string_view selector);
// QueryAll for many selectors in one walk over the tree: element i of the
// result holds the matches of selectors[i]. Much faster than one QueryAll
// per selector when a style sheet has hundreds of rules.
std::vector<std::vector<Node*>> QueryAllEach(const Node* root, std::span<const Selector> selectors);

}  // namespace varlo::html
