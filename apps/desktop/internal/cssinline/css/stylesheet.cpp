/*
 * Prints, compares and diffs the style-sheet model. Text is built from the inside out: a sheet
 * joins its rules, a rule prints its declarations or its embedded rules, and embedded rules
 * recurse through the same method. Rule::Diff reuses those text forms to describe the parts that
 * Equal finds different. Nothing here parses or validates, so the strings are printed exactly as
 * the fields hold them.
 */
#include "internal/cssinline/css/stylesheet.h"

#include <array>
#include <string_view>
#include <utility>

#include "internal/base/format.h"

namespace varlo::css {
namespace {

// Matched byte for byte, so "@MEDIA" is not found.
constexpr std::array<std::string_view, 5> kRuleEmbeddingAtRules = {
    "@document", "@font-feature-values", "@keyframes", "@media", "@supports"};

std::string JoinComma(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  return out;
}

}  // namespace

std::string Declaration::String() const { return StringWithImportant(true); }

std::string Declaration::StringWithImportant(bool with_important) const {
  std::string out;
  // 14 covers the fixed parts at their longest: ": " is 2, " !important" is 11 and ";" is 1.
  out.reserve(Property.size() + Value.size() + 14);
  out += Property;
  out += ": ";
  out += Value;
  if (with_important && Important) out += " !important";
  out += ';';
  return out;
}

bool Declaration::Equal(const Declaration& other) const {
  return Property == other.Property && Value == other.Value && Important == other.Important;
}

void DeclarationsByProperty::Swap(size_t i, size_t j) {
  using std::swap;
  // The span does not own its elements, so this reorders the caller's declarations.
  swap(decls_[i], decls_[j]);
}

std::string String(RuleKind kind) {
  switch (kind) {
    case RuleKind::QualifiedRule:
      return "Qualified Rule";
    case RuleKind::AtRule:
      return "At Rule";
  }
  // Reached only by a value cast from outside the enumeration.
  return "WAT";
}

bool EmbedsRules(std::string_view name) {
  for (std::string_view n : kRuleEmbeddingAtRules) {
    if (n == name) return true;
  }
  return false;
}

// The css:: qualifier is needed, because inside the class the member of the same name hides the
// free function.
bool Rule::EmbedsRules() const { return Kind == RuleKind::AtRule && css::EmbedsRules(Name); }

bool Rule::Equal(const Rule& other) const {
  if (Kind != other.Kind || Prelude != other.Prelude || Name != other.Name) return false;
  if (Selectors != other.Selectors) return false;
  // Sizes are compared first so that the loops below can index both sides with one counter.
  if (Declarations.size() != other.Declarations.size() || Rules.size() != other.Rules.size()) {
    return false;
  }
  for (size_t i = 0; i < Declarations.size(); ++i) {
    if (!Declarations[i].Equal(other.Declarations[i])) return false;
  }
  for (size_t i = 0; i < Rules.size(); ++i) {
    if (!Rules[i].Equal(other.Rules[i])) return false;
  }
  return true;
}

std::vector<std::string> Rule::Diff(const Rule& other) const {
  std::vector<std::string> out;
  if (Kind != other.Kind) {
    out.push_back(base::Sprintf("Kind: %s | %s", css::String(Kind), css::String(other.Kind)));
  }
  if (Prelude != other.Prelude) {
    out.push_back(base::Sprintf("Prelude: \"%s\" | \"%s\"", Prelude, other.Prelude));
  }
  if (Name != other.Name) {
    out.push_back(base::Sprintf("Name: \"%s\" | \"%s\"", Name, other.Name));
  }
  // Lists of different length are reported as a whole, as one shifted item would otherwise make
  // every later pair differ.
  if (Selectors.size() != other.Selectors.size()) {
    out.push_back(
        base::Sprintf("Selectors: %v | %v", JoinComma(Selectors), JoinComma(other.Selectors)));
  } else {
    for (size_t i = 0; i < Selectors.size(); ++i) {
      if (Selectors[i] != other.Selectors[i]) {
        out.push_back(base::Sprintf("Selector: \"%s\" | \"%s\"", Selectors[i], other.Selectors[i]));
      }
    }
  }
  if (Declarations.size() == other.Declarations.size()) {
    for (size_t i = 0; i < Declarations.size(); ++i) {
      if (!Declarations[i].Equal(other.Declarations[i])) {
        out.push_back(base::Sprintf("Declaration: \"%s\" | \"%s\"", Declarations[i].String(),
                                    other.Declarations[i].String()));
      }
    }
  } else {
    out.push_back(
        base::Sprintf("Declarations Nb: %d | %d", Declarations.size(), other.Declarations.size()));
  }
  if (Rules.size() == other.Rules.size()) {
    for (size_t i = 0; i < Rules.size(); ++i) {
      if (!Rules[i].Equal(other.Rules[i])) {
        // A pair can differ in a field that String leaves out, such as the prelude of a qualified
        // rule; both sides of this entry then read the same.
        out.push_back(
            base::Sprintf("Rule: \"%s\" | \"%s\"", Rules[i].String(), other.Rules[i].String()));
      }
    }
  } else {
    out.push_back(base::Sprintf("Rules Nb: %d | %d", Rules.size(), other.Rules.size()));
  }
  return out;
}

std::string Rule::String() const {
  std::string out;
  if (Kind == RuleKind::AtRule) {
    out = Name;
    if (!Prelude.empty()) {
      if (!Name.empty()) out += ' ';
      out += Prelude;
    }
  } else {
    // A qualified rule prints its selectors, not its prelude, so the spacing between them becomes
    // ", ".
    out = JoinComma(Selectors);
  }
  // An empty body prints as a statement, even for a rule-embedding at-rule: "@media print;".
  if (Declarations.empty() && Rules.empty()) {
    out += ';';
    return out;
  }
  out += " {\n";
  // A negative level counts as 0; cast to size_t unclamped, it would ask for a huge indent.
  const int level = EmbedLevel > 0 ? EmbedLevel : 0;
  const std::string indent(2 * static_cast<size_t>(level) + 2, ' ');
  // Only one of the two lists is printed, chosen by the name and not by which list is filled.
  if (EmbedsRules()) {
    for (const Rule& r : Rules) {
      out += indent;
      // The parent indents just the first line of the embedded rule; its other lines follow its
      // own EmbedLevel. They align only when that level is one more than the parent's: under level
      // 0, a level 1 rule starts at 2 blanks, its declarations at 4, and its brace closes at 2.
      out += r.String();
      out += '\n';
    }
  } else {
    for (const Declaration& d : Declarations) {
      out += indent;
      out += d.String();
      out += '\n';
    }
  }
  out.append(2 * static_cast<size_t>(level), ' ');
  out += '}';
  return out;
}

std::string Stylesheet::String() const {
  std::string out;
  for (size_t i = 0; i < Rules.size(); ++i) {
    if (i > 0) out += '\n';
    out += Rules[i].String();
  }
  return out;
}

}  // namespace varlo::css
