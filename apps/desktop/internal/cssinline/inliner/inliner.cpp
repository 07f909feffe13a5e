/*
 * Moves a document's style sheets into style attributes on the elements they select.
 * InlineDocument first takes the sheets out of the tree, has every inlinable selector matched in
 * one walk, gathers the matching rules per element, and then lets ApplyElement settle the cascade
 * and write attributes. At-rules and selectors that Inlinable turns down are set aside in source
 * order, and KeepRawRules puts them into a new style element. Matching must be over before the
 * first attribute is written, because a selector may test the very attributes that change.
 */
#include "internal/cssinline/inliner/inliner.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <variant>

#include "internal/cssinline/inliner/matcher.h"
#include "internal/cssinline/inliner/styletext.h"
#include "internal/cssinline/parser/parser.h"
#include "internal/html/dom.h"
#include "internal/html/selector.h"
#include "internal/html/serialize.h"

namespace varlo::inliner {
namespace {

// Substrings that mark a selector whose rules cannot live in a style
// attribute: dynamic states, pseudo-elements and pseudo-classes that depend on
// more than the element.
constexpr std::array<std::string_view, 19> kNonInlinable = {
    ":active",       ":after",     ":before", ":checked", ":disabled", ":enabled", ":first-line",
    ":first-letter", ":focus",     ":hover",  ":invalid", ":in-range", ":lang",    ":link",
    ":root",         ":selection", ":target", ":valid",   ":visited"};

// The style-to-attribute table: the winning value of the property is also
// written as the attribute, on the listed elements.
const ElementAttr* AttrFor(std::string_view property) {
  // Callers get a pointer into this static table, so it stays valid. Two rows write align, but no
  // element is listed in both, so they cannot overwrite each other.
  static const std::array<std::pair<std::string_view, ElementAttr>, 5> table = {{
      {"text-align",
       {"align", {"h1", "h2", "h3", "h4", "h5", "h6", "p", "div", "blockquote", "tr", "th", "td"}}},
      {"background-color", {"bgcolor", {"body", "table", "tr", "th", "td"}}},
      {"background-image", {"background", {"table"}}},
      {"vertical-align", {"valign", {"th", "td"}}},
      {"float", {"align", {"img"}}},
  }};
  for (const auto& [name, row] : table) {
    if (name == property) return &row;
  }
  return nullptr;
}

// One match per class, attribute or pseudo-class term. Only the start of a term is matched, so
// "[href^=x]" counts once, through "[href".
const RE2& ClassAttrPseudoTerm() {
  static const RE2 re(
      R"((?i)(\.[\w]+)|\[(\w+)|(\:(link|visited|active|hover|focus|lang|target|enabled|disabled|)"
      R"(checked|indeterminate|root|nth-child|nth-last-child|nth-of-type|nth-last-of-type|)"
      R"(first-child|last-child|first-of-type|last-of-type|only-child|only-of-type|empty|contains)))");
  return re;
}

// A name counts only at the start or after a combinator, so the c of ".c" is not taken for an
// element. The combinator belongs to the match: "ul > li" gives "ul" and " > li", two terms.
const RE2& ElementPseudoElementTerm() {
  static const RE2 re(
      R"((?i)((^|[\s\+\>\~]+)[\w]+|\:{1,2}(after|before|first-letter|first-line|selection)))");
  return re;
}

// Non-overlapping matches of `re` in `text`, counted left to right; "^"
// matches only at the start of the whole text.
int CountMatches(const RE2& re, std::string_view text) {
  int count = 0;
  size_t pos = 0;
  re2::StringPiece match;
  while (pos <= text.size() && re.Match(re2::StringPiece(text.data(), text.size()), pos,
                                        text.size(), RE2::UNANCHORED, &match, 1)) {
    ++count;
    size_t end = static_cast<size_t>(match.data() - text.data()) + match.size();
    pos = match.empty() ? end + 1 : end;
  }
  return count;
}

using RawRule = std::variant<css::Rule, StyleRule>;

bool IsStyleElement(const html::Node* n) { return n->IsElement() && n->name() == "style"; }

// Gathers the elements before any is touched, since TakeStyleSheets removes them and a walk could
// not go on from a removed node.
std::vector<html::Node*> StyleElements(html::Node* root) {
  std::vector<html::Node*> out;
  for (html::Node* n = html::NextInTree(root, root); n != nullptr; n = html::NextInTree(n, root)) {
    if (IsStyleElement(n)) out.push_back(n);
  }
  return out;
}

// An important declaration weighs a flat 10000 whatever its selector, so between two of them the
// one weighed later wins.
int Weight(const StyleDeclaration& d) {
  return d.Declaration->Important ? 10000 : d.StyleRule->Specificity;
}

// Applies the cascade to one matched element; `written` counts the bytes of
// style text written so far, against kMaxInlinedBytes.
base::Status ApplyElement(const Element& el, size_t& written) {
  html::Node* node = el.Node;
  StyleRule inline_rule;
  const std::string* style = node->GetAttribute("style");
  bool has_inline = false;
  if (style != nullptr && !style->empty()) {
    // The winners below hold pointers into this rule, so it has to outlive their use, and its
    // declarations must be complete before they are weighed.
    inline_rule.Selector = std::string(kInlineSelector);
    inline_rule.Specificity = ComputeSpecificity(kInlineSelector);
    inline_rule.Declarations = TRY(parser::ParseDeclarations(*style));
    has_inline = true;
  }

  // Keyed by property, so the winners come out sorted by property name.
  std::map<std::string_view, StyleDeclaration> winners;
  auto weigh = [&](const StyleRule& rule) {
    for (const css::Declaration& d : rule.Declarations) {
      StyleDeclaration candidate{&rule, &d};
      auto [it, inserted] = winners.try_emplace(d.Property, candidate);
      // "<=" lets the later of two equals win. With #i{color:red;margin:0} and
      // style="color:blue;", red weighs 100 and blue 1000, so blue replaces it, while margin has
      // no rival and stays.
      if (!inserted && Weight(it->second) <= Weight(candidate)) it->second = candidate;
    }
  };
  for (const StyleRule* rule : el.StyleRules) weigh(*rule);
  // The attribute is weighed last so that it also wins ties, such as important against important.
  if (has_inline) weigh(inline_rule);

  std::string value;
  for (const auto& [property, winner] : winners) {
    if (!value.empty()) value += ' ';
    value += winner.Declaration->StringWithImportant(false);
  }
  // Counted across elements, as one long declaration can be copied to thousands of them.
  written += value.size();
  if (written > kMaxInlinedBytes) return ErrTooComplex;
  if (!value.empty()) node->SetAttribute("style", value);

  for (const auto& [property, winner] : winners) {
    const ElementAttr* row = AttrFor(property);
    if (row == nullptr || node->ns() != html::Namespace::kHtml ||
        std::find(row->elements.begin(), row->elements.end(), node->name()) ==
            row->elements.end()) {
      continue;
    }
    node->SetAttribute(row->attr, winner.Declaration->Value);
  }
  return base::Ok();
}

}  // namespace

std::string StyleRule::String() const {
  if (Declarations.empty()) return Selector + ";";
  std::string out = Selector + " {\n";
  for (const css::Declaration& d : Declarations) {
    out += "  ";
    out += d.String();
    out += '\n';
  }
  out += '}';
  return out;
}

bool Inlinable(std::string_view selector) {
  if (selector.find("::") != std::string_view::npos) return false;
  // A case-sensitive substring search: "li:first-child" passes because neither ":first-line" nor
  // ":first-letter" occurs in it, while a listed word inside ":not()" or an attribute value counts
  // too.
  for (std::string_view s : kNonInlinable) {
    if (selector.find(s) != std::string_view::npos) return false;
  }
  return true;
}

int ComputeSpecificity(std::string_view selector) {
  // For "#i .c p" the steps below add 100 for the "#", 10 for ".c" and 1 for " p", 111 in all.
  int result = selector == kInlineSelector ? 1000 : 0;
  result += 100 * static_cast<int>(std::count(selector.begin(), selector.end(), '#'));
  result += 10 * CountMatches(ClassAttrPseudoTerm(), selector);
  result += CountMatches(ElementPseudoElementTerm(), selector);
  return result;
}

namespace {

// The document's style sheets, in order, each parsed (or taken from
// `parsed`); their elements leave the document.
base::Result<std::vector<css::Stylesheet>> TakeStyleSheets(html::Node* root, ParsedSheets* parsed) {
  std::vector<css::Stylesheet> sheets;
  for (html::Node* style : StyleElements(root)) {
    auto known = parsed != nullptr ? parsed->find(style) : ParsedSheets::iterator{};
    if (parsed != nullptr && known != parsed->end()) {
      sheets.push_back(std::move(known->second));
    } else {
      sheets.push_back(TRY(parser::Parse(style->TextContent())));
    }
    style->Remove();
  }
  return sheets;
}

// Every inlinable selector of the sheets, in sheet order.
std::vector<std::string_view> InlinableSelectors(const std::vector<css::Stylesheet>& sheets) {
  // The views point into the sheets' own strings, so the sheets must stay in place until matching
  // is done.
  std::vector<std::string_view> queried;
  for (const css::Stylesheet& sheet : sheets) {
    for (const css::Rule& rule : sheet.Rules) {
      if (rule.Kind != css::RuleKind::QualifiedRule) continue;
      for (const std::string& selector : rule.Selectors) {
        if (Inlinable(selector)) queried.push_back(selector);
      }
    }
  }
  return queried;
}

// The rules that cannot be inlined stay in force: one style element holding
// them goes at the end of every head.
void KeepRawRules(html::Document& doc, const std::vector<RawRule>& raw) {
  if (raw.empty()) return;
  std::string text;
  for (const RawRule& r : raw) {
    std::visit([&](const auto& rule) { text += rule.String(); }, r);
    text += '\n';
  }
  std::string content = "\n";
  AppendStyleText(content, text);
  html::Node* root = doc.root();
  // The walk also steps into the style element just appended, which does no harm as it is not a
  // head.
  for (html::Node* n = html::NextInTree(root, root); n != nullptr; n = html::NextInTree(n, root)) {
    if (!n->IsHtml("head")) continue;
    html::Node* style = doc.CreateElement("style");
    style->SetAttribute("type", "text/css");
    style->SetTextContent(content);
    n->AppendChild(style);
  }
}

}  // namespace

base::Status InlineDocument(html::Document& doc, ParsedSheets* parsed) {
  html::Node* root = doc.root();
  // This comes before the matcher is built, as the matcher needs a tree that no longer changes.
  std::vector<css::Stylesheet> sheets = TRY(TakeStyleSheets(root, parsed));

  // Every inlinable selector is answered by one walk over the document; the
  // rules are then taken in sheet order as if each had been queried alone.
  std::vector<std::string_view> queried = InlinableSelectors(sheets);
  const SubjectMatcher matcher(root);
  size_t work = 0;
  std::vector<std::vector<html::Node*>> all_hits = matcher.MatchEach(queried, work, kMaxMatchWork);
  // Past the limit MatchEach returns only empty lists, and going on would silently lose the rules.
  if (work > kMaxMatchWork) return ErrTooComplex;

  std::deque<StyleRule> matched_rules;  // stable addresses for Element::StyleRules
  std::vector<Element> elements;
  // Holds positions rather than pointers, because `elements` moves its contents as it grows.
  std::unordered_map<const html::Node*, size_t> element_index;
  std::vector<RawRule> raw;
  size_t next_use = 0;
  for (css::Stylesheet& sheet : sheets) {
    for (css::Rule& rule : sheet.Rules) {
      if (rule.Kind == css::RuleKind::AtRule) {
        raw.emplace_back(std::move(rule));
        continue;
      }
      for (const std::string& selector : rule.Selectors) {
        if (!Inlinable(selector)) {
          // The declarations are copied, since the other selectors of the rule may still need
          // them.
          raw.emplace_back(StyleRule{selector, rule.Declarations, ComputeSpecificity(selector)});
          continue;
        }
        // Moves on for each inlinable selector, even one without hits, to stay in step with
        // InlinableSelectors: in "p, a:hover, td" p takes entry 0 and td entry 1.
        const std::vector<html::Node*>& hits = all_hits[next_use++];
        if (hits.empty()) continue;
        // The extra one makes a rule without declarations cost something too: 1000 hits with three
        // declarations add 4000.
        work += hits.size() * (rule.Declarations.size() + 1);
        if (work > kMaxMatchWork) return ErrTooComplex;
        const StyleRule& matched = matched_rules.emplace_back(
            StyleRule{selector, rule.Declarations, ComputeSpecificity(selector)});
        for (html::Node* hit : hits) {
          auto [it, inserted] = element_index.try_emplace(hit, elements.size());
          if (inserted) elements.push_back(Element{hit, {}});
          elements[it->second].StyleRules.push_back(&matched);
        }
      }
    }
  }

  size_t written = 0;
  for (const Element& el : elements) TRY(ApplyElement(el, written));
  KeepRawRules(doc, raw);
  return base::Ok();
}

base::Result<std::string> Inline(std::string_view html) {
  auto doc = TRY(html::Parse(html));
  // On failure the half-changed document is dropped with `doc` and nothing is serialized.
  TRY(InlineDocument(*doc));
  return html::Serialize(doc->root());
}

}  // namespace varlo::inliner
