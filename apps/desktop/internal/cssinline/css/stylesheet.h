// The style-sheet model: declarations, rules (qualified and at-rules, nested
// through rule-embedding at-rules) and whole sheets, with the text forms the
// message-content layer prints back into HTML.
//
// Thread-safety: plain values; const use from several threads is safe.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace varlo::css {

struct Declaration {
  std::string Property;  // as written, trimmed
  std::string Value;     // as written, trimmed, without "!important"
  bool Important = false;

  // "property: value !important;" (the marker only when Important).
  std::string String() const;
  // "property: value;", with " !important" before ";" when `with_important`
  // and Important are both set.
  std::string StringWithImportant(bool with_important) const;
  bool Equal(const Declaration& other) const;
};

// Sortable view over declarations ordered by property name (byte order).
class DeclarationsByProperty {
 public:
  explicit DeclarationsByProperty(std::span<Declaration> decls) : decls_(decls) {}
  size_t Len() const { return decls_.size(); }
  void Swap(size_t i, size_t j);
  bool Less(size_t i, size_t j) const { return decls_[i].Property < decls_[j].Property; }

 private:
  std::span<Declaration> decls_;
};

enum class RuleKind : int {
  QualifiedRule = 0,
  AtRule = 1,
};

// "Qualified Rule", "At Rule", or "WAT" for a value outside the enumeration.
std::string String(RuleKind kind);

struct Rule {
  RuleKind Kind = RuleKind::QualifiedRule;
  std::string Name;                    // at-rules: the at-keyword with its "@"
  std::string Prelude;                 // trimmed
  std::vector<std::string> Selectors;  // qualified rules: the prelude split at ","
  std::vector<Declaration> Declarations;
  std::vector<Rule> Rules;  // embedded rules of a rule-embedding at-rule
  int EmbedLevel = 0;       // 0 at the top of a sheet

  // An at-rule whose name is exactly one of "@document",
  // "@font-feature-values", "@keyframes", "@media", "@supports".
  bool EmbedsRules() const;
  // Kind, prelude and name equal, and selectors, declarations and embedded
  // rules equal pairwise. EmbedLevel is not compared.
  bool Equal(const Rule& other) const;
  // Human-readable differences, for diagnostics only.
  std::vector<std::string> Diff(const Rule& other) const;
  // The rule printed with two spaces of indentation per nesting level.
  std::string String() const;
};

// True when `name` is one of the at-keywords whose block holds rules.
bool EmbedsRules(std::string_view name);

struct Stylesheet {
  std::vector<Rule> Rules;

  // The rules' text forms joined by single line breaks.
  std::string String() const;
};

}  // namespace varlo::css
