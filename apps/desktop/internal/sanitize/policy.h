// The rule set the token-stream sanitiser applies: which elements stay, which
// attributes they keep and what values those may hold, which style
// properties survive, which URL schemes links may use.
//
// Two policies exist, both built once and only read afterwards: the display
// policy for stored bodies (DisplayPolicy) and the snippet policy that keeps
// no element at all (SnippetPolicy).
//
// Thread-safety: a built Policy is immutable; use it from any task.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}  // namespace re2

namespace varlo::sanitize {

// A value check for one style property; it receives the value with its CSS
// escapes decoded as a browser decodes them, then lower-cased.
using StyleCheck = bool (*)(std::string_view value);

struct AttrRule {
  // The value must contain a match; nullptr accepts every value (URL
  // attributes, whose value the URL rules check instead).
  const re2::RE2* pattern = nullptr;
};

struct ElementRules {
  std::map<std::string, AttrRule, std::less<>> attrs;
  // Without any attribute left the element loses its tags (a, img, font...).
  bool needs_attrs = false;
  // Position among the policy's elements, for per-element state.
  size_t index = 0;
};

struct Policy {
  std::map<std::string, ElementRules, std::less<>> elements;
  std::map<std::string, AttrRule, std::less<>> global_attrs;
  std::map<std::string, StyleCheck, std::less<>> styles;
  // Write one space in place of every tag removed (snippets: words on both
  // sides of a removed tag must not run together).
  bool add_spaces = false;
  // Every a/area with an href gets rel="nofollow".
  bool require_nofollow = false;
  // The expressions the rules point into, owned here.
  std::vector<std::unique_ptr<re2::RE2>> patterns;

  Policy();
  ~Policy();
  Policy(Policy&&) noexcept;
  Policy& operator=(Policy&&) noexcept;

  const ElementRules* Element(std::string_view name) const {
    auto it = elements.find(name);
    return it == elements.end() ? nullptr : &it->second;
  }
};

// The display policy, built on first use (buildPolicy) and shared.
const Policy& DisplayPolicy();
// The snippet policy: no element allowed, a space for every removed tag.
const Policy& SnippetPolicy();

// Builds the display policy. Exposed for tests; callers use DisplayPolicy.
Policy buildPolicy();

}  // namespace varlo::sanitize
