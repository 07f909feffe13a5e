#include "internal/html/selector.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/base/utf8.h"

namespace varlo::html {

namespace {

enum class Kind : uint8_t {
  kType,
  kId,
  kClass,
  kAttrExists,
  kAttrEquals,     // =
  kAttrIncludes,   // ~=
  kAttrDash,       // |=
  kAttrPrefix,     // ^=
  kAttrSuffix,     // $=
  kAttrSubstring,  // *=
  kNthChild,
  kNthLastChild,
  kNthOfType,
  kNthLastOfType,
  kOnlyChild,
  kOnlyOfType,
  kEmpty,
  kRoot,
  kNot,
};

enum class Combinator : uint8_t { kDescendant, kChild, kAdjacent, kSibling };

enum class CaseRule : uint8_t { kDefault, kInsensitive, kSensitive };

struct Simple {
  Kind kind = Kind::kType;
  std::string name;        // type name, attribute name, id or class
  std::string name_lower;  // ASCII lower case of name
  std::string value;       // attribute value
  CaseRule case_rule = CaseRule::kDefault;
  int a = 0, b = 0;             // an+b
  std::vector<Simple> negated;  // kNot: exactly one
};

struct Compound {
  std::vector<Simple> simples;  // empty: the universal selector
};

}  // namespace

struct ComplexSelector {
  std::vector<Compound> compounds;      // left to right
  std::vector<Combinator> combinators;  // combinators[i] joins compounds[i] and [i+1]
  Specificity specificity;
};

struct SelectorGroup {
  std::vector<ComplexSelector> selectors;
  bool needs_last = false;  // some :nth-last-*, :last-*, :only-*
  bool needs_type = false;  // some *-of-type
};

namespace {

// ---- Parsing ----------------------------------------------------------------

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  bool ParseGroup(SelectorGroup& g) {
    while (true) {
      SkipSpace();
      ComplexSelector cs;
      if (!ParseComplex(cs)) return false;
      g.selectors.push_back(std::move(cs));
      SkipSpace();
      if (AtEnd()) return true;
      if (s_[i_] != ',') return false;
      ++i_;
    }
  }

  bool needs_last = false;
  bool needs_type = false;

 private:
  bool AtEnd() const { return i_ >= s_.size(); }
  char Peek(size_t k = 0) const { return i_ + k < s_.size() ? s_[i_ + k] : '\0'; }

  // White space and comments; returns whether any was skipped.
  bool SkipSpace() {
    size_t start = i_;
    while (!AtEnd()) {
      if (base::IsHtmlSpace(s_[i_])) {
        ++i_;
      } else if (s_[i_] == '/' && Peek(1) == '*') {
        size_t end = s_.find("*/", i_ + 2);
        i_ = end == std::string_view::npos ? s_.size() : end + 2;
      } else {
        break;
      }
    }
    return i_ != start;
  }

  static bool IsNameStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
  }
  static bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-'; }
  bool AtEscape() const { return Peek() == '\\' && Peek(1) != '\n' && Peek(1) != '\0'; }

  void ParseEscape(std::string& out) {
    ++i_;  // backslash
    if (base::HexDigitValue(Peek()) >= 0) {
      uint32_t cp = 0;
      int n = 0;
      while (n < 6 && base::HexDigitValue(Peek()) >= 0) {
        cp = cp * 16 + static_cast<uint32_t>(base::HexDigitValue(s_[i_++]));
        ++n;
      }
      if (Peek() == '\r' && Peek(1) == '\n') {
        i_ += 2;
      } else if (base::IsHtmlSpace(Peek())) {
        ++i_;
      }
      if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
      base::AppendUtf8(out, static_cast<char32_t>(cp));
      return;
    }
    out += s_[i_++];
  }

  // An identifier (CSS ident, with escapes); `hash` allows a leading digit.
  bool ParseName(std::string& out, bool hash = false) {
    out.clear();
    size_t start = i_;
    if (!hash) {
      if (Peek() == '-') {
        out += '-';
        ++i_;
      }
      if (Peek() == '-') {
        out += '-';
        ++i_;
      } else if (!(IsNameStart(Peek()) || AtEscape())) {
        i_ = start;
        return false;
      }
    }
    while (!AtEnd()) {
      if (AtEscape()) {
        ParseEscape(out);
      } else if (IsNameChar(Peek())) {
        out += s_[i_++];
      } else {
        break;
      }
    }
    if (out.empty()) {
      i_ = start;
      return false;
    }
    return true;
  }

  bool ParseString(std::string& out) {
    char quote = s_[i_++];
    out.clear();
    while (!AtEnd()) {
      char c = s_[i_];
      if (c == quote) {
        ++i_;
        return true;
      }
      if (c == '\n') return false;
      if (c == '\\') {
        if (Peek(1) == '\n') {
          i_ += 2;
          continue;
        }
        if (Peek(1) == '\0') {
          ++i_;
          continue;
        }
        ParseEscape(out);
        continue;
      }
      out += c;
      ++i_;
    }
    return true;  // end of input closes the string, as in CSS
  }

  bool ParseComplex(ComplexSelector& cs) {
    Compound first;
    if (!ParseCompound(first, cs.specificity)) return false;
    cs.compounds.push_back(std::move(first));
    while (true) {
      bool space = SkipSpace();
      char c = Peek();
      Combinator comb;
      if (c == '>') {
        comb = Combinator::kChild;
      } else if (c == '+') {
        comb = Combinator::kAdjacent;
      } else if (c == '~') {
        comb = Combinator::kSibling;
      } else if (space && !AtEnd() && c != ',') {
        comb = Combinator::kDescendant;
      } else {
        return true;
      }
      if (comb != Combinator::kDescendant) {
        ++i_;
        SkipSpace();
      }
      Compound next;
      if (!ParseCompound(next, cs.specificity)) return false;
      cs.combinators.push_back(comb);
      cs.compounds.push_back(std::move(next));
      // Match state keeps one bit per compound.
      if (cs.compounds.size() > 64) return false;
    }
  }

  bool ParseCompound(Compound& c, Specificity& spec) {
    bool any = false;
    if (Peek() == '*') {
      ++i_;
      any = true;
      if (Peek() == '|') return false;  // namespace prefixes are not supported
    } else if (IsNameStart(Peek()) || Peek() == '-' || AtEscape()) {
      Simple s;
      s.kind = Kind::kType;
      if (!ParseName(s.name)) return false;
      if (Peek() == '|' && Peek(1) != '=') return false;
      s.name_lower = base::ToLowerAscii(s.name);
      spec.c++;
      c.simples.push_back(std::move(s));
      any = true;
    } else if (Peek() == '|') {
      return false;
    }
    while (!AtEnd()) {
      Simple s;
      if (!ParseSimpleSuffix(s, spec, /*in_not=*/false)) {
        if (failed_) return false;
        break;
      }
      c.simples.push_back(std::move(s));
      any = true;
    }
    return any;
  }

  // One of #id .class [attr] :pseudo at the cursor. Returns false without
  // setting failed_ when the cursor is at something else.
  bool ParseSimpleSuffix(Simple& s, Specificity& spec, bool in_not) {
    char c = Peek();
    if (c == '#') {
      ++i_;
      s.kind = Kind::kId;
      if (!ParseName(s.name, /*hash=*/true)) return Fail();
      spec.a++;
      return true;
    }
    if (c == '.') {
      ++i_;
      s.kind = Kind::kClass;
      if (!ParseName(s.name)) return Fail();
      spec.b++;
      return true;
    }
    if (c == '[') {
      ++i_;
      if (!ParseAttribute(s)) return Fail();
      spec.b++;
      return true;
    }
    if (c == ':') {
      ++i_;
      if (Peek() == ':') return Fail();  // pseudo-elements never match an element
      if (!ParsePseudo(s, spec, in_not)) return Fail();
      return true;
    }
    return false;
  }

  bool Fail() {
    failed_ = true;
    return false;
  }

  bool ParseAttribute(Simple& s) {
    SkipSpace();
    if (Peek() == '|' || Peek() == '*') return false;  // namespace prefixes
    if (!ParseName(s.name)) return false;
    s.name_lower = base::ToLowerAscii(s.name);
    SkipSpace();
    char c = Peek();
    if (c == ']') {
      ++i_;
      s.kind = Kind::kAttrExists;
      return true;
    }
    if (c == '=') {
      s.kind = Kind::kAttrEquals;
      ++i_;
    } else {
      if (Peek(1) != '=') return false;
      switch (c) {
        case '~':
          s.kind = Kind::kAttrIncludes;
          break;
        case '|':
          s.kind = Kind::kAttrDash;
          break;
        case '^':
          s.kind = Kind::kAttrPrefix;
          break;
        case '$':
          s.kind = Kind::kAttrSuffix;
          break;
        case '*':
          s.kind = Kind::kAttrSubstring;
          break;
        default:
          return false;
      }
      i_ += 2;
    }
    SkipSpace();
    if (Peek() == '"' || Peek() == '\'') {
      if (!ParseString(s.value)) return false;
    } else if (!ParseName(s.value)) {
      return false;
    }
    SkipSpace();
    if (Peek() == 'i' || Peek() == 'I') {
      s.case_rule = CaseRule::kInsensitive;
      ++i_;
      SkipSpace();
    } else if (Peek() == 's' || Peek() == 'S') {
      s.case_rule = CaseRule::kSensitive;
      ++i_;
      SkipSpace();
    }
    if (Peek() != ']') return false;
    ++i_;
    return true;
  }

  bool ParsePseudo(Simple& s, Specificity& spec, bool in_not) {
    std::string name;
    if (!ParseName(name)) return false;
    name = base::ToLowerAscii(name);
    if (Peek() == '(') {
      ++i_;
      SkipSpace();
      if (name == "not") {
        if (in_not) return false;
        s.kind = Kind::kNot;
        Simple inner;
        if (Peek() == '*') {
          ++i_;
          if (Peek() == '|') return false;
          inner.kind = Kind::kType;  // universal: empty name
        } else if (IsNameStart(Peek()) || Peek() == '-' || AtEscape()) {
          inner.kind = Kind::kType;
          if (!ParseName(inner.name)) return false;
          if (Peek() == '|') return false;
          inner.name_lower = base::ToLowerAscii(inner.name);
          spec.c++;
        } else if (!ParseSimpleSuffix(inner, spec, /*in_not=*/true)) {
          return false;
        }
        SkipSpace();
        if (Peek() != ')') return false;
        ++i_;
        s.negated.push_back(std::move(inner));
        return true;
      }
      Kind kind;
      if (name == "nth-child") {
        kind = Kind::kNthChild;
      } else if (name == "nth-last-child") {
        kind = Kind::kNthLastChild;
      } else if (name == "nth-of-type") {
        kind = Kind::kNthOfType;
      } else if (name == "nth-last-of-type") {
        kind = Kind::kNthLastOfType;
      } else {
        return false;
      }
      size_t close = s_.find(')', i_);
      if (close == std::string_view::npos) return false;
      if (!ParseNth(s_.substr(i_, close - i_), s.a, s.b)) return false;
      i_ = close + 1;
      s.kind = kind;
      NoteStructural(kind);
      spec.b++;
      return true;
    }
    struct Named {
      std::string_view name;
      Kind kind;
      int a, b;
    };
    static constexpr Named kNamed[] = {
        {"first-child", Kind::kNthChild, 0, 1},
        {"last-child", Kind::kNthLastChild, 0, 1},
        {"first-of-type", Kind::kNthOfType, 0, 1},
        {"last-of-type", Kind::kNthLastOfType, 0, 1},
        {"only-child", Kind::kOnlyChild, 0, 0},
        {"only-of-type", Kind::kOnlyOfType, 0, 0},
        {"empty", Kind::kEmpty, 0, 0},
        {"root", Kind::kRoot, 0, 0},
    };
    for (const Named& n : kNamed) {
      if (n.name == name) {
        s.kind = n.kind;
        s.a = n.a;
        s.b = n.b;
        NoteStructural(n.kind);
        spec.b++;
        return true;
      }
    }
    return false;
  }

  void NoteStructural(Kind k) {
    if (k == Kind::kNthLastChild || k == Kind::kNthLastOfType || k == Kind::kOnlyChild ||
        k == Kind::kOnlyOfType) {
      needs_last = true;
    }
    if (k == Kind::kNthOfType || k == Kind::kNthLastOfType || k == Kind::kOnlyOfType) {
      needs_type = true;
    }
  }

  // an+b as CSS writes it: odd, even, 3, -n+2, 2n - 1, +n ...
  static bool ParseNth(std::string_view t, int& a, int& b) {
    while (!t.empty() && base::IsHtmlSpace(t.front())) t.remove_prefix(1);
    while (!t.empty() && base::IsHtmlSpace(t.back())) t.remove_suffix(1);
    if (base::EqualFoldAscii(t, "odd")) {
      a = 2;
      b = 1;
      return true;
    }
    if (base::EqualFoldAscii(t, "even")) {
      a = 2;
      b = 0;
      return true;
    }
    size_t i = 0;
    auto read_int = [&](long& v) {
      size_t start = i;
      v = 0;
      while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
        if (v < 100000000) v = v * 10 + (t[i] - '0');
        ++i;
      }
      return i > start;
    };
    int sign = 1;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
      sign = t[i] == '-' ? -1 : 1;
      ++i;
    }
    long num = 0;
    bool has_num = read_int(num);
    if (i < t.size() && (t[i] == 'n' || t[i] == 'N')) {
      ++i;
      a = static_cast<int>(sign * (has_num ? num : 1));
      while (i < t.size() && base::IsHtmlSpace(t[i])) ++i;
      if (i == t.size()) {
        b = 0;
        return true;
      }
      if (t[i] != '+' && t[i] != '-') return false;
      int bsign = t[i] == '-' ? -1 : 1;
      ++i;
      while (i < t.size() && base::IsHtmlSpace(t[i])) ++i;
      long bn = 0;
      if (!read_int(bn) || i != t.size()) return false;
      b = static_cast<int>(bsign * bn);
      return true;
    }
    if (!has_num || i != t.size()) return false;
    a = 0;
    b = static_cast<int>(sign * num);
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
  bool failed_ = false;
};

// ---- Matching -----------------------------------------------------------------

// Attributes whose values HTML documents compare ASCII case-insensitively.
bool IsCaseInsensitiveAttribute(std::string_view n) {
  static constexpr std::string_view kNames[] = {
      "accept",     "accept-charset", "align",     "alink",    "axis",     "bgcolor", "charset",
      "checked",    "clear",          "codetype",  "color",    "compact",  "declare", "defer",
      "dir",        "direction",      "disabled",  "enctype",  "face",     "frame",   "hreflang",
      "http-equiv", "lang",           "language",  "link",     "media",    "method",  "multiple",
      "nohref",     "noresize",       "noshade",   "nowrap",   "readonly", "rel",     "rev",
      "rules",      "scope",          "scrolling", "selected", "shape",    "target",  "text",
      "type",       "valign",         "valuetype", "vlink"};
  for (std::string_view k : kNames) {
    if (k == n) return true;
  }
  return false;
}

// Position of an element among its parent's element children (1-based).
struct Position {
  int index = 0;
  int count = 0;       // valid when the group needs_last
  int type_index = 0;  // valid when the group needs_type
  int type_count = 0;  // valid when needs_type and needs_last
};

Position ComputePosition(const Node* el, bool needs_last, bool needs_type) {
  Position p;
  for (const Node* s = el; s; s = s->PrevElementSibling()) {
    p.index++;
    if (needs_type && s->name() == el->name() && s->ns() == el->ns()) p.type_index++;
  }
  if (needs_last) {
    p.count = p.index;
    p.type_count = p.type_index;
    for (const Node* s = el->NextElementSibling(); s; s = s->NextElementSibling()) {
      p.count++;
      if (needs_type && s->name() == el->name() && s->ns() == el->ns()) p.type_count++;
    }
  }
  return p;
}

bool NthMatches(int a, int b, int index) {
  if (a == 0) return index == b;
  long diff = static_cast<long>(index) - b;
  if (diff % a != 0) return false;
  return diff / a >= 0;
}

bool ValueEquals(std::string_view a, std::string_view b, bool ci) {
  return ci ? base::EqualFoldAscii(a, b) : a == b;
}

bool HasClass(std::string_view list, std::string_view cls, bool ci) {
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && base::IsHtmlSpace(list[i])) ++i;
    size_t start = i;
    while (i < list.size() && !base::IsHtmlSpace(list[i])) ++i;
    if (i > start && ValueEquals(list.substr(start, i - start), cls, ci)) return true;
  }
  return false;
}

const std::string* FindAttribute(const Node* el, const Simple& s) {
  if (el->ns() == Namespace::kHtml) return el->GetAttribute(s.name_lower);
  return el->GetAttribute(s.name);
}

bool AttributeMatches(const Node* el, const Simple& s) {
  const std::string* v = FindAttribute(el, s);
  if (v == nullptr) return false;
  if (s.kind == Kind::kAttrExists) return true;
  bool ci = s.case_rule == CaseRule::kInsensitive ||
            (s.case_rule == CaseRule::kDefault && el->ns() == Namespace::kHtml &&
             IsCaseInsensitiveAttribute(s.name_lower));
  std::string_view val = *v;
  std::string_view want = s.value;
  switch (s.kind) {
    case Kind::kAttrEquals:
      return ValueEquals(val, want, ci);
    case Kind::kAttrIncludes:
      if (want.empty()) return false;
      for (char c : want) {
        if (base::IsHtmlSpace(c)) return false;
      }
      return HasClass(val, want, ci);
    case Kind::kAttrDash:
      return ValueEquals(val, want, ci) || (val.size() > want.size() && val[want.size()] == '-' &&
                                            ValueEquals(val.substr(0, want.size()), want, ci));
    case Kind::kAttrPrefix:
      return !want.empty() && val.size() >= want.size() &&
             ValueEquals(val.substr(0, want.size()), want, ci);
    case Kind::kAttrSuffix:
      return !want.empty() && val.size() >= want.size() &&
             ValueEquals(val.substr(val.size() - want.size()), want, ci);
    case Kind::kAttrSubstring: {
      if (want.empty() || val.size() < want.size()) return false;
      for (size_t i = 0; i + want.size() <= val.size(); ++i) {
        if (ValueEquals(val.substr(i, want.size()), want, ci)) return true;
      }
      return false;
    }
    default:
      return false;
  }
}

bool IsEmptyElement(const Node* el) {
  for (const Node* c = el->first_child(); c; c = c->next_sibling()) {
    if (c->IsElement()) return false;
    if (c->type() == NodeType::kText && !c->data().empty()) return false;
  }
  return true;
}

bool SimpleMatches(const Node* el, const Simple& s, const Position& pos) {
  bool quirks = el->document() && el->document()->quirks_mode();
  switch (s.kind) {
    case Kind::kType:
      if (s.name.empty()) return true;  // universal inside :not
      return el->ns() == Namespace::kHtml ? el->name() == s.name_lower : el->name() == s.name;
    case Kind::kId: {
      const std::string* id = el->GetAttribute("id");
      return id && ValueEquals(*id, s.name, quirks);
    }
    case Kind::kClass: {
      const std::string* cls = el->GetAttribute("class");
      return cls && HasClass(*cls, s.name, quirks);
    }
    case Kind::kAttrExists:
    case Kind::kAttrEquals:
    case Kind::kAttrIncludes:
    case Kind::kAttrDash:
    case Kind::kAttrPrefix:
    case Kind::kAttrSuffix:
    case Kind::kAttrSubstring:
      return AttributeMatches(el, s);
    case Kind::kNthChild:
      return NthMatches(s.a, s.b, pos.index);
    case Kind::kNthLastChild:
      return NthMatches(s.a, s.b, pos.count - pos.index + 1);
    case Kind::kNthOfType:
      return NthMatches(s.a, s.b, pos.type_index);
    case Kind::kNthLastOfType:
      return NthMatches(s.a, s.b, pos.type_count - pos.type_index + 1);
    case Kind::kOnlyChild:
      return pos.count == 1;
    case Kind::kOnlyOfType:
      return pos.type_count == 1;
    case Kind::kEmpty:
      return IsEmptyElement(el);
    case Kind::kRoot: {
      const Node* p = el->parent();
      return p && p->type() == NodeType::kDocument && !p->document()->is_fragment();
    }
    case Kind::kNot:
      return !SimpleMatches(el, s.negated.front(), pos);
  }
  return false;
}

bool CompoundMatches(const Node* el, const Compound& c, const Position& pos) {
  for (const Simple& s : c.simples) {
    if (!SimpleMatches(el, s, pos)) return false;
  }
  return true;
}

bool UsesPosition(const Simple& s) {
  switch (s.kind) {
    case Kind::kNthChild:
    case Kind::kNthLastChild:
    case Kind::kNthOfType:
    case Kind::kNthLastOfType:
    case Kind::kOnlyChild:
    case Kind::kOnlyOfType:
      return true;
    case Kind::kNot:
      return UsesPosition(s.negated.front());
    default:
      return false;
  }
}

// Right-to-left matching for one element. Whether the selector's prefix up
// to compound k matches at a node depends on nothing else, so each pair is
// tried at most once: without that, a chain of descendant or sibling
// combinators retries the same ancestors for every way the compounds after
// them can match, exponential in the chain's length. And when compound k
// matches at a node but no ancestor matches the prefix before it, no
// ancestor or sibling of that node (whose ancestors are among its own) can
// match the prefix up to k either, so a search stops there; likewise for
// previous siblings along a chain of "~". Every ancestor and sibling is then
// looked at about once per compound. Recursion depth is bounded by the
// number of compounds (at most 64).
class SingleMatch {
 public:
  SingleMatch(const ComplexSelector& cs, const SelectorGroup& g)
      : cs_(cs), g_(g), failed_(cs.compounds.size()) {}

  bool Matches(const Node* el) { return From(el, cs_.compounds.size() - 1) == kYes; }

 private:
  enum Outcome : int8_t {
    kYes,
    kNo,
    // No, nor at any previous sibling of the node.
    kNoneBefore,
    // No, nor at any ancestor or sibling of the node.
    kNoneAround,
  };

  Outcome From(const Node* el, size_t k) {
    auto known = failed_[k].find(el);
    if (known != failed_[k].end()) return known->second;
    Outcome o = Try(el, k);
    if (o != kYes) failed_[k].emplace(el, o);
    return o;
  }

  Outcome Try(const Node* el, size_t k) {
    const Compound& c = cs_.compounds[k];
    Position pos;
    if (std::any_of(c.simples.begin(), c.simples.end(), UsesPosition)) {
      pos = ComputePosition(el, g_.needs_last, g_.needs_type);
    }
    if (!CompoundMatches(el, c, pos)) return kNo;
    if (k == 0) return kYes;
    switch (cs_.combinators[k - 1]) {
      case Combinator::kChild: {
        const Node* p = el->parent();
        return p && p->IsElement() && From(p, k - 1) == kYes ? kYes : kNo;
      }
      case Combinator::kDescendant:
        for (const Node* p = el->parent(); p && p->IsElement(); p = p->parent()) {
          Outcome o = From(p, k - 1);
          if (o == kYes) return kYes;
          if (o == kNoneAround) break;
        }
        return kNoneAround;
      case Combinator::kAdjacent: {
        const Node* p = el->PrevElementSibling();
        return p && From(p, k - 1) == kYes ? kYes : kNo;
      }
      case Combinator::kSibling:
        for (const Node* p = el->PrevElementSibling(); p; p = p->PrevElementSibling()) {
          Outcome o = From(p, k - 1);
          if (o == kYes) return kYes;
          if (o == kNoneBefore || o == kNoneAround) break;
        }
        return kNoneBefore;
    }
    return kNo;
  }

  const ComplexSelector& cs_;
  const SelectorGroup& g_;
  std::vector<std::unordered_map<const Node*, Outcome>> failed_;
};

// ---- QueryAll: one pre-order pass with per-compound match bits ------------------
//
// For every element e and compound k of a selector, M[e][k] says whether the
// selector's prefix ending at compound k matches with e as its subject. It
// depends only on e's parent, previous siblings and ancestors, all visited
// before e, through four bit sets kept per open element: its own M, the OR of
// M over its ancestors (descendant), the M of its last element child
// (adjacent) and the OR of M over its element children so far (sibling).

class Query {
 public:
  // Adds the selectors of `g`, whose matches go to output `output`.
  void Add(const SelectorGroup& g, size_t output) {
    for (const ComplexSelector& cs : g.selectors) {
      sels_.push_back(&cs);
      owner_.push_back(output);
      offsets_.push_back(bits_);
      bits_ += cs.compounds.size();
    }
    needs_last_ = needs_last_ || g.needs_last;
    needs_type_ = needs_type_ || g.needs_type;
    outputs_ = std::max(outputs_, output + 1);
  }

  // The matches of each output, in document order, each once.
  std::vector<std::vector<Node*>> Run(const Node* root) {
    words_ = std::max<size_t>(1, (bits_ + 63) / 64);
    std::vector<std::vector<Node*>> out(outputs_);
    Prepare(root->document() != nullptr && root->document()->quirks_mode());
    std::vector<const Node*> path;  // root and its ancestors, top first
    for (const Node* n = root; n; n = n->parent()) path.push_back(n);
    std::reverse(path.begin(), path.end());
    const Node* top = path.front();

    std::vector<Frame> frames;
    TypeCounts maps;

    // Frame 0 iterates the top's children, or, when the top is an element
    // (a detached tree), a virtual parent whose only child is the top.
    const bool virtual_top = top->IsElement();
    const size_t path_offset = virtual_top ? 0 : 1;
    store_.assign(4 * words_, 0);
    PushFrame(frames, maps, virtual_top ? top : top->first_child());
    std::fill(Bits(0, 0), Bits(0, 0) + 2 * words_, 0);  // nothing matches above
    size_t scope_depth = (!virtual_top && path.size() == 1) ? 0 : SIZE_MAX;

    std::vector<uint64_t> a(words_);
    while (!frames.empty()) {
      size_t depth = frames.size() - 1;
      const Node* c = frames.back().next_child;
      if (c == nullptr) {
        frames.pop_back();
        if (depth == scope_depth) break;  // the root's subtree is done
        continue;
      }
      frames.back().next_child = c->next_sibling();
      if (!c->IsElement()) continue;
      store_.resize(std::max(store_.size(), (depth + 2) * 4 * words_), 0);
      Position pos = NextPosition(frames.back(), maps, depth, c);
      // The child's ancestor set is the parent's ancestor set and match bits.
      const uint64_t* pm = Bits(depth, 0);
      const uint64_t* pa = Bits(depth, 1);
      for (size_t w = 0; w < words_; ++w) a[w] = pa[w] | pm[w];
      uint64_t* m = Bits(depth + 1, 0);
      Evaluate(c, pos, pm, a.data(), Bits(depth, 2), Bits(depth, 3), m);
      uint64_t* last = Bits(depth, 2);
      uint64_t* acc = Bits(depth, 3);
      for (size_t w = 0; w < words_; ++w) {
        last[w] = m[w];
        acc[w] |= m[w];
      }
      bool inside = scope_depth != SIZE_MAX && depth >= scope_depth;
      if (inside) {
        for (uint32_t i : subjects_) {
          std::vector<Node*>& hits = out[owner_[i]];
          if (hits.empty() || hits.back() != c) hits.push_back(const_cast<Node*>(c));
        }
      }
      size_t pi = depth + path_offset;
      bool on_path = pi < path.size() && path[pi] == c;
      if (!(inside || on_path) || c->first_child() == nullptr) continue;
      std::copy(a.begin(), a.end(), Bits(depth + 1, 1));
      PushFrame(frames, maps, c->first_child());
      if (c == root) scope_depth = depth + 1;
    }
    return out;
  }

 private:
  // One level of the walk: the children of one node.
  struct Frame {
    const Node* next_child;  // the child to visit next
    int child_index = 0;
    int total = 0;
  };
  // Per level, the element count by type so far and (when needed) in all.
  using TypeCounts = std::vector<std::unique_ptr<std::unordered_map<std::string, int>>>;

  // Starts the level of the children from `first` on.
  void PushFrame(std::vector<Frame>& frames, TypeCounts& maps, const Node* first) {
    size_t depth = frames.size();
    store_.resize((depth + 1) * 4 * words_, 0);
    Frame f{first};
    if (needs_last_) {
      for (const Node* c = first; c; c = c->next_sibling()) f.total += c->IsElement();
    }
    if (needs_type_) {
      if (maps.size() <= depth * 2 + 1) maps.resize(depth * 2 + 2);
      for (size_t k = depth * 2; k <= depth * 2 + 1; ++k) {
        if (!maps[k]) maps[k] = std::make_unique<std::unordered_map<std::string, int>>();
        maps[k]->clear();
      }
      if (needs_last_) {
        for (const Node* c = first; c; c = c->next_sibling()) {
          if (c->IsElement()) (*maps[depth * 2 + 1])[TypeKey(c)]++;
        }
      }
    }
    frames.push_back(f);
    // Children of this node start with no previous siblings.
    std::fill(Bits(depth, 2), Bits(depth, 2) + 2 * words_, 0);
  }

  // The place among its siblings of the element `c`, the next of `f`.
  Position NextPosition(Frame& f, TypeCounts& maps, size_t depth, const Node* c) {
    Position pos;
    pos.index = ++f.child_index;
    pos.count = f.total;
    if (needs_type_) {
      std::string key = TypeKey(c);
      pos.type_index = ++(*maps[depth * 2])[key];
      if (needs_last_) pos.type_count = (*maps[depth * 2 + 1])[key];
    }
    return pos;
  }

  static std::string TypeKey(const Node* n) {
    std::string k = n->name();
    k += static_cast<char>('0' + static_cast<int>(n->ns()));
    return k;
  }

  // Computes M for `el` from its parent's M, the ancestors' A, the previous
  // sibling's M and the OR of earlier siblings' M.
  // Files every compound under the most selective key it requires (an id,
  // a class or a type name), so that an element is tested only against the
  // compounds its own id, classes and name can satisfy.
  void Prepare(bool quirks) {
    quirks_ = quirks;
    for (size_t i = 0; i < sels_.size(); ++i) {
      const ComplexSelector& cs = *sels_[i];
      for (size_t k = 0; k < cs.compounds.size(); ++k) {
        uint32_t bit = static_cast<uint32_t>(offsets_[i] + k);
        bit_selector_.push_back(static_cast<uint32_t>(i));
        bit_compound_.push_back(static_cast<uint32_t>(k));
        const Simple* id = nullptr;
        const Simple* cls = nullptr;
        const Simple* type = nullptr;
        for (const Simple& s : cs.compounds[k].simples) {
          if (s.kind == Kind::kId && !id) id = &s;
          if (s.kind == Kind::kClass && !cls) cls = &s;
          if (s.kind == Kind::kType && !type) type = &s;
        }
        if (id) {
          by_id_[quirks ? base::ToLowerAscii(id->name) : id->name].push_back(bit);
        } else if (cls) {
          by_class_[quirks ? base::ToLowerAscii(cls->name) : cls->name].push_back(bit);
        } else if (type) {
          by_type_[type->name_lower].push_back(bit);
        } else {
          universal_.push_back(bit);
        }
      }
    }
  }

  // Computes M for `el` from its parent's M, the ancestors' A, the previous
  // sibling's M and the OR of earlier siblings' M.
  void Evaluate(const Node* el, const Position& pos, const uint64_t* parent_m, const uint64_t* anc,
                const uint64_t* prev, const uint64_t* sibs, uint64_t* m) {
    std::fill(m, m + words_, 0);
    subjects_.clear();
    auto test = [](const uint64_t* v, size_t bit) { return (v[bit / 64] >> (bit % 64)) & 1; };
    auto eval = [&](uint32_t bit) {
      const ComplexSelector& cs = *sels_[bit_selector_[bit]];
      size_t k = bit_compound_[bit];
      if (k > 0) {
        size_t before = bit - 1;
        bool ok = false;
        switch (cs.combinators[k - 1]) {
          case Combinator::kChild:
            ok = test(parent_m, before);
            break;
          case Combinator::kDescendant:
            ok = test(anc, before);
            break;
          case Combinator::kAdjacent:
            ok = test(prev, before);
            break;
          case Combinator::kSibling:
            ok = test(sibs, before);
            break;
        }
        if (!ok) return;
      }
      if (!CompoundMatches(el, cs.compounds[k], pos)) return;
      m[bit / 64] |= uint64_t{1} << (bit % 64);
      if (k + 1 == cs.compounds.size()) subjects_.push_back(bit_selector_[bit]);
    };
    auto eval_key = [&](const KeyMap& map, std::string_view key) {
      if (map.empty() || key.empty()) return;
      if (quirks_) {
        scratch_.assign(key);
        for (char& c : scratch_) c = base::ToLowerAscii(c);
        key = scratch_;
      }
      auto it = map.find(key);
      if (it == map.end()) return;
      for (uint32_t bit : it->second) eval(bit);
    };
    for (uint32_t bit : universal_) eval(bit);
    if (!by_type_.empty()) {
      if (el->ns() == Namespace::kHtml) {
        auto it = by_type_.find(std::string_view(el->name()));
        if (it != by_type_.end()) {
          for (uint32_t bit : it->second) eval(bit);
        }
      } else {
        bool saved = quirks_;
        quirks_ = true;  // foreign names are looked up lower-cased
        eval_key(by_type_, el->name());
        quirks_ = saved;
      }
    }
    if (!by_id_.empty()) {
      if (const std::string* id = el->GetAttribute("id")) eval_key(by_id_, *id);
    }
    if (!by_class_.empty()) {
      if (const std::string* cls = el->GetAttribute("class")) {
        std::string_view list = *cls;
        size_t p = 0;
        while (p < list.size()) {
          while (p < list.size() && base::IsHtmlSpace(list[p])) ++p;
          size_t start = p;
          while (p < list.size() && !base::IsHtmlSpace(list[p])) ++p;
          if (p > start) eval_key(by_class_, list.substr(start, p - start));
        }
      }
    }
  }

  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  using KeyMap = std::unordered_map<std::string, std::vector<uint32_t>, KeyHash, std::equal_to<>>;

  KeyMap by_id_;
  KeyMap by_class_;
  KeyMap by_type_;
  std::vector<uint32_t> universal_;
  std::vector<uint32_t> bit_selector_;
  std::vector<uint32_t> bit_compound_;
  // The selectors whose subject the element last evaluated matched, so that
  // finding them does not take a look at every selector per element.
  std::vector<uint32_t> subjects_;
  bool quirks_ = false;
  std::string scratch_;

  std::vector<const ComplexSelector*> sels_;
  std::vector<size_t> owner_;
  std::vector<size_t> offsets_;
  size_t bits_ = 0;
  size_t outputs_ = 0;
  bool needs_last_ = false;
  bool needs_type_ = false;
  size_t words_ = 1;
  uint64_t* Bits(size_t depth, int which) { return &store_[(depth * 4 + which) * words_]; }

  std::vector<uint64_t> store_;
};

}  // namespace

base::Result<Selector> Selector::Compile(std::string_view text) {
  auto g = std::make_shared<SelectorGroup>();
  Parser p(text);
  if (!p.ParseGroup(*g)) return base::Errorf("%w: %q", ErrInvalidSelector, std::string(text));
  g->needs_last = p.needs_last;
  g->needs_type = p.needs_type;
  return Selector(std::move(g));
}

bool Selector::Matches(const Node* element) const {
  if (element == nullptr || !element->IsElement()) return false;
  for (const ComplexSelector& cs : group_->selectors) {
    if (SingleMatch(cs, *group_).Matches(element)) return true;
  }
  return false;
}

size_t Selector::size() const { return group_->selectors.size(); }

Specificity Selector::specificity(size_t i) const { return group_->selectors.at(i).specificity; }

std::vector<Node*> QueryAll(const Node* root, const Selector& selector) {
  if (root == nullptr) return {};
  Query q;
  q.Add(selector.group(), 0);
  return std::move(q.Run(root).front());
}

std::vector<std::vector<Node*>> QueryAllEach(const Node* root,
                                             std::span<const Selector> selectors) {
  if (root == nullptr || selectors.empty())
    return std::vector<std::vector<Node*>>(selectors.size());
  Query q;
  for (size_t i = 0; i < selectors.size(); ++i) q.Add(selectors[i].group(), i);
  return q.Run(root);
}

std::vector<Node*> QueryAll(const Node* root, std::string_view selector) {
  auto sel = Selector::Compile(selector);
  if (!sel) return {};
  return QueryAll(root, *sel);
}

}  // namespace varlo::html
