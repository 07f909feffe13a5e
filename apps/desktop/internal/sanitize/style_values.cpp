/*
 * Decides whether the value of a CSS declaration is acceptable, answering yes or no without
 * rewriting it. StandardStyleCheck finds a property's check in a sorted table; that check goes
 * through Check, which has Lex split the value into Comp pieces and hands them to the property's
 * grammar function. Text that Lex does not know refuses the whole value, so the grammars work on a
 * small set of known kinds. Widths, font weights and backgrounds have entry points of their own,
 * and backgroundStyleValue scans the raw text itself because Lex takes neither url() nor
 * gradients.
 */
#include "internal/sanitize/style_values.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "internal/base/text.h"
#include "internal/sanitize/sanitizer.h"
#include "internal/sanitize/url.h"

namespace varlo::sanitize {
namespace {

// One component value of a declaration.
struct Comp {
  // The kind tells which fields mean something: `unit` is set for kDimension, and `negative` and
  // `zero` for numbers, dimensions and percentages. `text` keeps its marks, such as the quotes of
  // a string, the # of a hash and the % of a percentage. Both views point into the lexed string,
  // so a Comp must not outlive it.
  enum Kind { kIdent, kNumber, kDimension, kPercent, kHash, kString, kComma, kSlash, kColorFunc };
  Kind kind;
  std::string_view text;  // the whole component
  std::string_view unit;  // dimensions
  // A leading minus sets this even for -0, which is why IsLength looks at `zero` as well.
  bool negative = false;
  bool zero = false;
};

// Takes unsigned char so that bytes from 0x80 up, which belong to UTF-8 characters, count as name
// characters even where char is signed. Upper-case letters do not count, so an unquoted capital
// makes Lex refuse the value.
bool IsIdentStart(unsigned char c) { return (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80; }
bool IsIdentChar(unsigned char c) { return IsIdentStart(c) || (c >= '0' && c <= '9') || c == '-'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads a number at s[i] ([+-]?digits[.digits][e[+-]digits]); returns the
// index after it, or i when none starts there.
size_t ReadNumber(std::string_view s, size_t i, bool* negative, bool* zero) {
  // `negative` is written even when no number follows, and `zero` only on success, so callers must
  // look at the returned index before using either. For -0.50e2 read from 0, the result is 7, with
  // `negative` true and `zero` false.
  size_t j = i;
  *negative = false;
  if (j < s.size() && (s[j] == '+' || s[j] == '-')) {
    *negative = s[j] == '-';
    ++j;
  }
  // Marks the place after the sign. If neither the whole part nor the fraction moves past it there
  // were no digits, so .5 is a number and a lone + or - is not.
  size_t digits = j;
  // Follows the digits before the exponent only, so 0e5 still counts as zero.
  bool nonzero = false;
  while (j < s.size() && IsDigit(s[j])) nonzero |= s[j++] != '0';
  // The dot is taken only with a digit after it. In "5." the number ends before the dot, and Lex
  // then refuses the value at the dot.
  if (j < s.size() && s[j] == '.' && j + 1 < s.size() && IsDigit(s[j + 1])) {
    ++j;
    while (j < s.size() && IsDigit(s[j])) nonzero |= s[j++] != '0';
  }
  if (j == digits) return i;
  // An exponent needs a digit after the e or after its sign. Without this test 2em would lose its
  // e; here the e is followed by m, so 2 is the number and em is left as the unit.
  if (j + 1 < s.size() && s[j] == 'e' &&
      (IsDigit(s[j + 1]) ||
       ((s[j + 1] == '+' || s[j + 1] == '-') && j + 2 < s.size() && IsDigit(s[j + 2])))) {
    // Two characters can be skipped in both forms: the second is either the first digit or a sign
    // already known to have a digit after it.
    j += 2;
    while (j < s.size() && IsDigit(s[j])) ++j;
  }
  *zero = !nonzero;
  return j;
}

// Counts the values and does not mind which separators stand between them: 255,0,0 gives 3 and 0 0
// 0 / 50% gives 4. Keywords and nested functions fail, because each value has to start as a
// number.
bool ColorFunctionArgs(std::string_view args) {
  // Numbers, percentages and angles separated by commas, spaces or "/".
  size_t i = 0, n = 0;
  while (i < args.size()) {
    char c = args[i];
    if (base::IsHtmlSpace(c) || c == ',' || c == '/') {
      ++i;
      continue;
    }
    bool neg, zero;
    size_t j = ReadNumber(args, i, &neg, &zero);
    if (j == i) return false;
    size_t u = j;
    while (u < args.size() && args[u] >= 'a' && args[u] <= 'z') ++u;
    std::string_view unit = args.substr(j, u - j);
    // The percent sign must follow the digits directly, so 5deg% is refused.
    if (u < args.size() && args[u] == '%') {
      if (!unit.empty()) return false;
      ++u;
    } else if (!unit.empty() && unit != "deg" && unit != "rad" && unit != "grad" &&
               unit != "turn") {
      return false;
    }
    i = u;
    ++n;
  }
  // Three channels, with or without an alpha value.
  return n >= 3 && n <= 4;
}

// Splits a value into components; false when it holds anything outside the
// small grammar the checks understand.
bool Lex(std::string_view s, std::vector<Comp>& out) {
  // On failure `out` keeps the components read so far, so callers must not use it after false.
  out.clear();
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    if (base::IsHtmlSpace(c)) {
      ++i;
      continue;
    }
    size_t start = i;
    if (c == ',') {
      out.push_back({Comp::kComma, s.substr(i, 1)});
      ++i;
      continue;
    }
    if (c == '/') {
      if (i + 1 < s.size() && s[i + 1] == '*') return false;
      out.push_back({Comp::kSlash, s.substr(i, 1)});
      ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      size_t end = s.find(static_cast<char>(c), i + 1);
      if (end == std::string_view::npos) return false;
      std::string_view body = s.substr(i + 1, end - i - 1);
      if (body.find_first_of("\\\n\r\f<>") != std::string_view::npos) return false;
      out.push_back({Comp::kString, s.substr(i, end + 1 - i)});
      i = end + 1;
      continue;
    }
    // Takes any run of name characters, so #xyz and a lone # lex as hashes too. IsColor makes the
    // strict check of length and hex digits.
    if (c == '#') {
      size_t j = i + 1;
      while (j < s.size() && IsIdentChar(s[j])) ++j;
      out.push_back({Comp::kHash, s.substr(i, j - i)});
      i = j;
      continue;
    }
    bool neg = false, zero = false;
    // Numbers are tried before names because both may start with a minus. -5px becomes a
    // dimension, while for -webkit-center ReadNumber returns i and the name branch below takes
    // over.
    size_t j = ReadNumber(s, i, &neg, &zero);
    if (j > i) {
      if (j < s.size() && s[j] == '%') {
        out.push_back({Comp::kPercent, s.substr(i, j + 1 - i), {}, neg, zero});
        i = j + 1;
        continue;
      }
      // Any run of lower-case letters is accepted as a unit here; the grammars decide which units
      // they take.
      size_t u = j;
      while (u < s.size() && s[u] >= 'a' && s[u] <= 'z') ++u;
      if (u > j) {
        out.push_back({Comp::kDimension, s.substr(i, u - i), s.substr(j, u - j), neg, zero});
      } else {
        out.push_back({Comp::kNumber, s.substr(i, j - i), {}, neg, zero});
      }
      i = u;
      continue;
    }
    // A minus must be followed by a letter, an underscore or a non-ASCII byte, so names that begin
    // with -- are refused.
    if (IsIdentStart(c) || (c == '-' && i + 1 < s.size() && IsIdentStart(s[i + 1]))) {
      size_t k = i + 1;
      while (k < s.size() && IsIdentChar(s[k])) ++k;
      if (k < s.size() && s[k] == '(') {
        std::string_view fn = s.substr(i, k - i);
        // Colour functions are the only calls Lex accepts, so calc(), var() and url() are refused
        // for every property in the table.
        if (fn != "rgb" && fn != "rgba" && fn != "hsl" && fn != "hsla") return false;
        // Stopping at the first ) is enough. A nested call would leave a name or a ( among the
        // arguments, and ColorFunctionArgs refuses both.
        size_t close = s.find(')', k + 1);
        if (close == std::string_view::npos || !ColorFunctionArgs(s.substr(k + 1, close - k - 1)))
          return false;
        out.push_back({Comp::kColorFunc, s.substr(start, close + 1 - start)});
        i = close + 1;
        continue;
      }
      out.push_back({Comp::kIdent, s.substr(i, k - i)});
      i = k;
      continue;
    }
    return false;
  }
  return true;
}

// IsColor searches this list by bisection, so it must stay sorted by byte value and in lower case;
// a name put in the wrong place may not be found and may hide others. currentcolor and transparent
// are included because CSS takes them wherever it takes a colour.
constexpr std::string_view kNamedColors[] = {"aliceblue",
                                             "antiquewhite",
                                             "aqua",
                                             "aquamarine",
                                             "azure",
                                             "beige",
                                             "bisque",
                                             "black",
                                             "blanchedalmond",
                                             "blue",
                                             "blueviolet",
                                             "brown",
                                             "burlywood",
                                             "cadetblue",
                                             "chartreuse",
                                             "chocolate",
                                             "coral",
                                             "cornflowerblue",
                                             "cornsilk",
                                             "crimson",
                                             "currentcolor",
                                             "cyan",
                                             "darkblue",
                                             "darkcyan",
                                             "darkgoldenrod",
                                             "darkgray",
                                             "darkgreen",
                                             "darkgrey",
                                             "darkkhaki",
                                             "darkmagenta",
                                             "darkolivegreen",
                                             "darkorange",
                                             "darkorchid",
                                             "darkred",
                                             "darksalmon",
                                             "darkseagreen",
                                             "darkslateblue",
                                             "darkslategray",
                                             "darkslategrey",
                                             "darkturquoise",
                                             "darkviolet",
                                             "deeppink",
                                             "deepskyblue",
                                             "dimgray",
                                             "dimgrey",
                                             "dodgerblue",
                                             "firebrick",
                                             "floralwhite",
                                             "forestgreen",
                                             "fuchsia",
                                             "gainsboro",
                                             "ghostwhite",
                                             "gold",
                                             "goldenrod",
                                             "gray",
                                             "green",
                                             "greenyellow",
                                             "grey",
                                             "honeydew",
                                             "hotpink",
                                             "indianred",
                                             "indigo",
                                             "ivory",
                                             "khaki",
                                             "lavender",
                                             "lavenderblush",
                                             "lawngreen",
                                             "lemonchiffon",
                                             "lightblue",
                                             "lightcoral",
                                             "lightcyan",
                                             "lightgoldenrodyellow",
                                             "lightgray",
                                             "lightgreen",
                                             "lightgrey",
                                             "lightpink",
                                             "lightsalmon",
                                             "lightseagreen",
                                             "lightskyblue",
                                             "lightslategray",
                                             "lightslategrey",
                                             "lightsteelblue",
                                             "lightyellow",
                                             "lime",
                                             "limegreen",
                                             "linen",
                                             "magenta",
                                             "maroon",
                                             "mediumaquamarine",
                                             "mediumblue",
                                             "mediumorchid",
                                             "mediumpurple",
                                             "mediumseagreen",
                                             "mediumslateblue",
                                             "mediumspringgreen",
                                             "mediumturquoise",
                                             "mediumvioletred",
                                             "midnightblue",
                                             "mintcream",
                                             "mistyrose",
                                             "moccasin",
                                             "navajowhite",
                                             "navy",
                                             "oldlace",
                                             "olive",
                                             "olivedrab",
                                             "orange",
                                             "orangered",
                                             "orchid",
                                             "palegoldenrod",
                                             "palegreen",
                                             "paleturquoise",
                                             "palevioletred",
                                             "papayawhip",
                                             "peachpuff",
                                             "peru",
                                             "pink",
                                             "plum",
                                             "powderblue",
                                             "purple",
                                             "rebeccapurple",
                                             "red",
                                             "rosybrown",
                                             "royalblue",
                                             "saddlebrown",
                                             "salmon",
                                             "sandybrown",
                                             "seagreen",
                                             "seashell",
                                             "sienna",
                                             "silver",
                                             "skyblue",
                                             "slateblue",
                                             "slategray",
                                             "slategrey",
                                             "snow",
                                             "springgreen",
                                             "steelblue",
                                             "tan",
                                             "teal",
                                             "thistle",
                                             "tomato",
                                             "transparent",
                                             "turquoise",
                                             "violet",
                                             "wheat",
                                             "white",
                                             "whitesmoke",
                                             "yellow",
                                             "yellowgreen"};

bool IsColor(const Comp& c) {
  switch (c.kind) {
    case Comp::kHash: {
      std::string_view hex = c.text.substr(1);
      // The forms are #rgb, #rgba, #rrggbb and #rrggbbaa; #12345 has five digits and fails.
      if (hex.size() != 3 && hex.size() != 4 && hex.size() != 6 && hex.size() != 8) return false;
      return std::all_of(hex.begin(), hex.end(),
                         [](char h) { return IsDigit(h) || (h >= 'a' && h <= 'f'); });
    }
    case Comp::kIdent:
      return std::binary_search(std::begin(kNamedColors), std::end(kNamedColors), c.text);
    case Comp::kColorFunc:
      // Lex has already checked the function's name and its arguments.
      return true;
    default:
      return false;
  }
}

// The match is exact. 5deg lexes as a dimension but is not a length, because angle units are not
// in this list.
bool IsLengthUnit(std::string_view u) {
  return base::IsOneOf(u, {"px", "em", "rem", "ex", "ch", "pt", "pc", "cm", "mm", "in", "q", "vw",
                           "vh", "vmin", "vmax"});
}

// A length; a unitless number counts too (quirks-mode mail writes
// width: 600), and so does a percentage when `percent` is set.
bool IsLength(const Comp& c, bool allow_negative, bool percent) {
  // A signed zero is not a negative length, so -0px passes where -1px fails. Kinds without a sign
  // have `negative` false and go on to the switch, which refuses them.
  if (c.negative && !allow_negative && !c.zero) return false;
  switch (c.kind) {
    case Comp::kNumber:
      return true;
    case Comp::kDimension:
      return IsLengthUnit(c.unit);
    case Comp::kPercent:
      return percent;
    default:
      return false;
  }
}

// This form refuses negative values and serves properties such as padding, sizes, font-size and
// corner radii. The signed form below serves margins, vertical-align and background positions.
bool IsLP(const Comp& c) { return IsLength(c, false, true); }
bool IsSignedLP(const Comp& c) { return IsLength(c, true, true); }

// The keyword must be the whole value: inherit alone counts, inherit 5px does not.
bool IsGlobalKeyword(std::span<const Comp> v) {
  return v.size() == 1 && v[0].kind == Comp::kIdent &&
         base::IsOneOf(v[0].text, {"inherit", "initial", "unset", "revert"});
}

bool IsKeyword(const Comp& c, std::initializer_list<std::string_view> set) {
  return c.kind == Comp::kIdent && base::IsOneOf(c.text, set);
}

// Splits at commas; false when a piece is empty.
bool SplitCommas(std::span<const Comp> v, std::vector<std::span<const Comp>>& out) {
  out.clear();
  size_t start = 0;
  // Runs one step past the end so that the last piece is closed by the same branch as the others.
  // An empty value, a leading or trailing comma and a double comma each leave i equal to start and
  // fail.
  for (size_t i = 0; i <= v.size(); ++i) {
    if (i == v.size() || v[i].kind == Comp::kComma) {
      if (i == start) return false;
      out.push_back(v.subspan(start, i - start));
      start = i + 1;
    }
  }
  return true;
}

template <class Pred>
bool AllOf(std::span<const Comp> v, size_t min, size_t max, Pred pred) {
  // std::all_of is true for an empty range, so it is the minimum that refuses an empty list, such
  // as nothing after the slash in a border-radius.
  if (v.size() < min || v.size() > max) return false;
  return std::all_of(v.begin(), v.end(), pred);
}

template <class Pred>
bool CommaList(std::span<const Comp> v, Pred layer) {
  std::vector<std::span<const Comp>> layers;
  // Each piece is judged apart: "left, right 10px" gives the predicate one layer of one component
  // and one of two.
  if (!SplitCommas(v, layers)) return false;
  return std::all_of(layers.begin(), layers.end(), layer);
}

// The value lexed and handed to `grammar`, with the global keywords
// accepted for every property.
template <class Grammar>
bool Check(std::string_view value, Grammar grammar) {
  // The components live only for this call and view into `value`, so a grammar must give its
  // answer at once and keep no reference to them.
  std::vector<Comp> comps;
  // White space alone lexes without error but yields no components. It is refused here, so each
  // grammar can count on at least one.
  if (value.empty() || !Lex(value, comps) || comps.empty()) return false;
  if (IsGlobalKeyword(comps)) return true;
  return grammar(std::span<const Comp>(comps));
}

using V = std::span<const Comp>;

bool IsBorderStyle(const Comp& c) {
  return IsKeyword(c, {"none", "hidden", "dotted", "dashed", "solid", "double", "groove", "ridge",
                       "inset", "outset"});
}
// Border widths have no percentage form in CSS, hence the last false. Negative widths fail too,
// while 0 and a unitless 3 pass.
bool IsBorderWidth(const Comp& c) {
  return IsKeyword(c, {"thin", "medium", "thick"}) || IsLength(c, false, false);
}

bool Color(V v) { return v.size() == 1 && IsColor(v[0]); }

// Each piece between commas is one quoted name or a run of bare words such as times new roman. A
// number may follow a word, as in exo 2, but may not begin the piece, since a bare family name has
// to start as an identifier.
bool FontFamily(V v) {
  std::vector<V> names;
  if (!SplitCommas(v, names)) return false;
  for (V name : names) {
    if (name.size() == 1 && name[0].kind == Comp::kString) continue;
    for (const Comp& c : name) {
      // Comparing addresses tells whether c is the first component of its piece.
      if (c.kind != Comp::kIdent && !(c.kind == Comp::kNumber && &c != &name[0])) return false;
    }
  }
  return true;
}

bool FontSize(V v) {
  return v.size() == 1 &&
         (IsKeyword(v[0], {"xx-small", "x-small", "small", "medium", "large", "x-large", "xx-large",
                           "xxx-large", "smaller", "larger"}) ||
          IsLP(v[0]));
}

bool FontStyle(V v) {
  // oblique without an angle is settled here; oblique 10deg goes to the two-part form below. The
  // angle units are tested there directly, because IsLength refuses them.
  if (v.size() == 1) return IsKeyword(v[0], {"normal", "italic", "oblique"});
  return v.size() == 2 && IsKeyword(v[0], {"oblique"}) && v[1].kind == Comp::kDimension &&
         base::IsOneOf(v[1].unit, {"deg", "rad", "grad", "turn"});
}

bool TextAlign(V v) {
  return v.size() == 1 && IsKeyword(v[0], {"left", "right", "center", "justify", "start", "end",
                                           "justify-all", "match-parent"});
}

bool TextDecoration(V v) {
  if (v.size() == 1 && IsKeyword(v[0], {"none"})) return true;
  // Each component is judged by itself, so the line, style, colour and thickness may come in any
  // order: underline wavy red 2px has four and passes. A thickness needs a unit or a percent sign,
  // so a bare 2 fails. none is settled above because it cannot be combined with the rest.
  return AllOf(v, 1, 4, [](const Comp& c) {
    return IsKeyword(c, {"underline", "overline", "line-through", "blink", "solid", "double",
                         "dotted", "dashed", "wavy", "auto", "from-font"}) ||
           IsColor(c) || (c.kind != Comp::kNumber && IsLength(c, false, true));
  });
}

// A bare number such as 1.5 passes through IsLP, which suits line-height, where it multiplies the
// font size.
bool LineHeight(V v) { return v.size() == 1 && (IsKeyword(v[0], {"normal"}) || IsLP(v[0])); }
// Letters may be drawn closer together, so -1px passes; percentages do not.
bool LetterSpacing(V v) {
  return v.size() == 1 && (IsKeyword(v[0], {"normal"}) || IsLength(v[0], true, false));
}
bool TextTransform(V v) {
  return v.size() == 1 && IsKeyword(v[0], {"none", "capitalize", "uppercase", "lowercase",
                                           "full-width", "full-size-kana"});
}

// Unlike padding, a margin may be auto or negative. The one to four values in both shorthands run
// from one value for all sides to one for each side; the side checks take exactly one.
bool MarginOne(const Comp& c) { return IsKeyword(c, {"auto"}) || IsSignedLP(c); }
bool Margin(V v) { return AllOf(v, 1, 4, MarginOne); }
bool MarginSide(V v) { return AllOf(v, 1, 1, MarginOne); }
bool Padding(V v) { return AllOf(v, 1, 4, IsLP); }
bool PaddingSide(V v) { return AllOf(v, 1, 1, IsLP); }

bool Border(V v) {
  if (v.empty() || v.size() > 3) return false;
  bool width = false, style = false, color = false;
  // Each component takes the first free slot it fits, so the order is open but repeats fail. 1px
  // solid red fills all three slots; 1px 2px fails at 2px, because the width is taken and 2px is
  // no colour.
  for (const Comp& c : v) {
    if (!style && IsBorderStyle(c)) {
      style = true;
    } else if (!width && IsBorderWidth(c)) {
      width = true;
    } else if (!color && IsColor(c)) {
      color = true;
    } else {
      return false;
    }
  }
  return true;
}

bool BorderColor(V v) { return AllOf(v, 1, 4, IsColor); }
bool BorderWidth(V v) { return AllOf(v, 1, 4, IsBorderWidth); }
bool BorderStyle(V v) { return AllOf(v, 1, 4, IsBorderStyle); }
bool BorderSideColor(V v) { return AllOf(v, 1, 1, IsColor); }
bool BorderSideWidth(V v) { return AllOf(v, 1, 1, IsBorderWidth); }
bool BorderSideStyle(V v) { return AllOf(v, 1, 1, IsBorderStyle); }

bool BorderRadius(V v) {
  // Stays at v.size() when there is no slash, which makes the first list below the whole value.
  size_t slash = v.size();
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i].kind == Comp::kSlash) {
      slash = i;
      break;
    }
  }
  // 10px 5px / 20px splits into a list of two and a list of one. A second slash would fall into
  // the right-hand list, where IsLP refuses it.
  if (!AllOf(v.subspan(0, slash), 1, 4, IsLP)) return false;
  // The size test must come first: without a slash, subspan(slash + 1) would start beyond the end
  // of the span.
  return slash == v.size() || AllOf(v.subspan(slash + 1), 1, 4, IsLP);
}
// The two radii of a single corner are parted by a space, so a slash is refused here, unlike in
// BorderRadius.
bool CornerRadius(V v) { return AllOf(v, 1, 2, IsLP); }

bool BorderCollapse(V v) { return v.size() == 1 && IsKeyword(v[0], {"collapse", "separate"}); }
// Takes one length for both directions or one for each; percentages and negative lengths fail.
bool BorderSpacing(V v) {
  return AllOf(v, 1, 2, [](const Comp& c) { return IsLength(c, false, false); });
}

// Serves the height properties in the table and also the width checks at the end, which add the
// sizing keywords on top. Negative sizes fail through IsLP.
bool SizeOr(V v, std::initializer_list<std::string_view> keywords) {
  return v.size() == 1 && (IsKeyword(v[0], keywords) || IsLP(v[0]));
}
bool Height(V v) { return SizeOr(v, {"auto"}); }
bool MaxSize(V v) { return SizeOr(v, {"none"}); }
bool MinSize(V v) { return SizeOr(v, {"auto"}); }

bool Display(V v) {
  return v.size() == 1 && IsKeyword(v[0], {"inline",
                                           "block",
                                           "inline-block",
                                           "flex",
                                           "inline-flex",
                                           "grid",
                                           "inline-grid",
                                           "flow-root",
                                           "list-item",
                                           "table",
                                           "inline-table",
                                           "table-row-group",
                                           "table-header-group",
                                           "table-footer-group",
                                           "table-row",
                                           "table-cell",
                                           "table-column-group",
                                           "table-column",
                                           "table-caption",
                                           "none",
                                           "contents",
                                           "run-in"});
}

// Negative offsets are allowed here because CSS uses them to lower a box below the baseline.
bool VerticalAlign(V v) {
  return v.size() == 1 && (IsKeyword(v[0], {"baseline", "sub", "super", "text-top", "text-bottom",
                                            "middle", "top", "bottom"}) ||
                           IsSignedLP(v[0]));
}

bool BoxSizing(V v) { return v.size() == 1 && IsKeyword(v[0], {"content-box", "border-box"}); }
bool Float(V v) {
  return v.size() == 1 && IsKeyword(v[0], {"left", "right", "none", "inline-start", "inline-end"});
}
bool Clear(V v) {
  return v.size() == 1 &&
         IsKeyword(v[0], {"none", "left", "right", "both", "inline-start", "inline-end"});
}
bool Visibility(V v) { return v.size() == 1 && IsKeyword(v[0], {"visible", "hidden", "collapse"}); }
// No range is enforced, so 1.5 and -1 pass; CSS clamps the opacity to between 0 and 1 when it is
// used.
bool Opacity(V v) {
  return v.size() == 1 && (v[0].kind == Comp::kNumber || v[0].kind == Comp::kPercent);
}

bool IsOverflow(const Comp& c) {
  return IsKeyword(c, {"visible", "hidden", "clip", "scroll", "auto"});
}
// One value sets both axes and two set them apart, while overflow-x and overflow-y take exactly
// one.
bool Overflow(V v) { return AllOf(v, 1, 2, IsOverflow); }
bool OverflowAxis(V v) { return AllOf(v, 1, 1, IsOverflow); }

bool WhiteSpace(V v) {
  return v.size() == 1 &&
         IsKeyword(v[0], {"normal", "pre", "nowrap", "pre-wrap", "pre-line", "break-spaces"});
}

bool ListStyleType(V v) {
  return v.size() == 1 &&
         IsKeyword(v[0], {"disc", "circle", "square", "decimal", "decimal-leading-zero",
                          "lower-roman", "upper-roman", "lower-greek", "lower-latin", "upper-latin",
                          "lower-alpha", "upper-alpha", "armenian", "georgian", "disclosure-open",
                          "disclosure-closed", "none"});
}
bool ListStylePosition(V v) { return v.size() == 1 && IsKeyword(v[0], {"inside", "outside"}); }

// A layer may have up to four parts, as in right 10px bottom 20px, and the offsets may be
// negative.
bool BackgroundPosition(V v) {
  return CommaList(v, [](V layer) {
    return AllOf(layer, 1, 4, [](const Comp& c) {
      return IsKeyword(c, {"left", "center", "right", "top", "bottom"}) || IsSignedLP(c);
    });
  });
}
bool BackgroundRepeat(V v) {
  return CommaList(v, [](V layer) {
    // These two keywords already settle both axes, so they must stand alone in a layer. The ones
    // below may be given once for both axes or once for each.
    if (layer.size() == 1 && IsKeyword(layer[0], {"repeat-x", "repeat-y"})) return true;
    return AllOf(layer, 1, 2, [](const Comp& c) {
      return IsKeyword(c, {"repeat", "space", "round", "no-repeat"});
    });
  });
}
bool BackgroundSize(V v) {
  return CommaList(v, [](V layer) {
    // cover and contain size the whole image, so they cannot be paired with a second value; cover
    // 10px fails.
    if (layer.size() == 1 && IsKeyword(layer[0], {"cover", "contain"})) return true;
    return AllOf(layer, 1, 2, [](const Comp& c) { return IsKeyword(c, {"auto"}) || IsLP(c); });
  });
}
bool BackgroundAttachment(V v) {
  return CommaList(v, [](V layer) {
    return layer.size() == 1 && IsKeyword(layer[0], {"scroll", "fixed", "local"});
  });
}
bool BackgroundOrigin(V v) {
  return CommaList(v, [](V layer) {
    return layer.size() == 1 && IsKeyword(layer[0], {"border-box", "padding-box", "content-box"});
  });
}
// text is accepted here but not by BackgroundOrigin, because CSS defines it for clipping only.
bool BackgroundClip(V v) {
  return CommaList(v, [](V layer) {
    return layer.size() == 1 &&
           IsKeyword(layer[0], {"border-box", "padding-box", "content-box", "text"});
  });
}

struct Entry {
  std::string_view property;
  bool (*grammar)(V);
};

// The function's name is pasted into a lambda that captures nothing, so the lambda can convert to
// a plain function pointer and the table can be constexpr. Going through Check gives every row the
// lexing and the global keywords.
#define VARLO_STYLE_CHECK(fn) [](std::string_view value) { return Check(value, fn); }

// Rows must stay sorted by property name, because StandardStyleCheck finds them by bisection and
// may miss a row that is out of place. width, min-width, max-width and font-weight have no rows;
// their checks are separate functions below.
constexpr std::pair<std::string_view, StyleCheck> kStandard[] = {
    {"background-attachment", VARLO_STYLE_CHECK(BackgroundAttachment)},
    {"background-clip", VARLO_STYLE_CHECK(BackgroundClip)},
    {"background-color", VARLO_STYLE_CHECK(Color)},
    {"background-origin", VARLO_STYLE_CHECK(BackgroundOrigin)},
    {"background-position", VARLO_STYLE_CHECK(BackgroundPosition)},
    {"background-repeat", VARLO_STYLE_CHECK(BackgroundRepeat)},
    {"background-size", VARLO_STYLE_CHECK(BackgroundSize)},
    {"border", VARLO_STYLE_CHECK(Border)},
    {"border-bottom", VARLO_STYLE_CHECK(Border)},
    {"border-bottom-color", VARLO_STYLE_CHECK(BorderSideColor)},
    {"border-bottom-left-radius", VARLO_STYLE_CHECK(CornerRadius)},
    {"border-bottom-right-radius", VARLO_STYLE_CHECK(CornerRadius)},
    {"border-bottom-style", VARLO_STYLE_CHECK(BorderSideStyle)},
    {"border-bottom-width", VARLO_STYLE_CHECK(BorderSideWidth)},
    {"border-collapse", VARLO_STYLE_CHECK(BorderCollapse)},
    {"border-color", VARLO_STYLE_CHECK(BorderColor)},
    {"border-left", VARLO_STYLE_CHECK(Border)},
    {"border-left-color", VARLO_STYLE_CHECK(BorderSideColor)},
    {"border-left-style", VARLO_STYLE_CHECK(BorderSideStyle)},
    {"border-left-width", VARLO_STYLE_CHECK(BorderSideWidth)},
    {"border-radius", VARLO_STYLE_CHECK(BorderRadius)},
    {"border-right", VARLO_STYLE_CHECK(Border)},
    {"border-right-color", VARLO_STYLE_CHECK(BorderSideColor)},
    {"border-right-style", VARLO_STYLE_CHECK(BorderSideStyle)},
    {"border-right-width", VARLO_STYLE_CHECK(BorderSideWidth)},
    {"border-spacing", VARLO_STYLE_CHECK(BorderSpacing)},
    {"border-style", VARLO_STYLE_CHECK(BorderStyle)},
    {"border-top", VARLO_STYLE_CHECK(Border)},
    {"border-top-color", VARLO_STYLE_CHECK(BorderSideColor)},
    {"border-top-left-radius", VARLO_STYLE_CHECK(CornerRadius)},
    {"border-top-right-radius", VARLO_STYLE_CHECK(CornerRadius)},
    {"border-top-style", VARLO_STYLE_CHECK(BorderSideStyle)},
    {"border-top-width", VARLO_STYLE_CHECK(BorderSideWidth)},
    {"border-width", VARLO_STYLE_CHECK(BorderWidth)},
    {"box-sizing", VARLO_STYLE_CHECK(BoxSizing)},
    {"clear", VARLO_STYLE_CHECK(Clear)},
    {"color", VARLO_STYLE_CHECK(Color)},
    {"display", VARLO_STYLE_CHECK(Display)},
    {"float", VARLO_STYLE_CHECK(Float)},
    {"font-family", VARLO_STYLE_CHECK(FontFamily)},
    {"font-size", VARLO_STYLE_CHECK(FontSize)},
    {"font-style", VARLO_STYLE_CHECK(FontStyle)},
    {"height", VARLO_STYLE_CHECK(Height)},
    {"letter-spacing", VARLO_STYLE_CHECK(LetterSpacing)},
    {"line-height", VARLO_STYLE_CHECK(LineHeight)},
    {"list-style-position", VARLO_STYLE_CHECK(ListStylePosition)},
    {"list-style-type", VARLO_STYLE_CHECK(ListStyleType)},
    {"margin", VARLO_STYLE_CHECK(Margin)},
    {"margin-bottom", VARLO_STYLE_CHECK(MarginSide)},
    {"margin-left", VARLO_STYLE_CHECK(MarginSide)},
    {"margin-right", VARLO_STYLE_CHECK(MarginSide)},
    {"margin-top", VARLO_STYLE_CHECK(MarginSide)},
    {"max-height", VARLO_STYLE_CHECK(MaxSize)},
    {"min-height", VARLO_STYLE_CHECK(MinSize)},
    {"opacity", VARLO_STYLE_CHECK(Opacity)},
    {"overflow", VARLO_STYLE_CHECK(Overflow)},
    {"overflow-x", VARLO_STYLE_CHECK(OverflowAxis)},
    {"overflow-y", VARLO_STYLE_CHECK(OverflowAxis)},
    {"padding", VARLO_STYLE_CHECK(Padding)},
    {"padding-bottom", VARLO_STYLE_CHECK(PaddingSide)},
    {"padding-left", VARLO_STYLE_CHECK(PaddingSide)},
    {"padding-right", VARLO_STYLE_CHECK(PaddingSide)},
    {"padding-top", VARLO_STYLE_CHECK(PaddingSide)},
    {"text-align", VARLO_STYLE_CHECK(TextAlign)},
    {"text-decoration", VARLO_STYLE_CHECK(TextDecoration)},
    {"text-transform", VARLO_STYLE_CHECK(TextTransform)},
    {"vertical-align", VARLO_STYLE_CHECK(VerticalAlign)},
    {"visibility", VARLO_STYLE_CHECK(Visibility)},
    {"white-space", VARLO_STYLE_CHECK(WhiteSpace)},
};

// The grammar for height fits width as well: auto, or a length or percentage that is not negative.
bool StandardWidth(std::string_view value) { return Check(value, Height); }

const RE2& DataImagePrefix() {
  // Compiled on the first call and reused after that; C++ makes the setup of a local static
  // thread-safe. The pattern is matched against the text after data: and is anchored only at the
  // start, so it judges the type and encoding and not the image data. image/svg+xml is not among
  // the types and fails.
  static const RE2 re("^image/(gif|jpeg|png|webp);base64,");
  return re;
}

// Functions a background value may call besides url(): colours and
// gradients, none of which loads anything. Every other function is refused,
// among them those that take an address as a plain string (image-set,
// -webkit-image-set, cross-fade, element, image, paint, src).
bool BackgroundFunctionAllowed(std::string_view name) {
  // Names must match exactly and in lower case. conic-gradient is not listed, so it is refused
  // like any other function.
  return base::IsOneOf(name, {"rgb", "rgba", "hsl", "hsla", "linear-gradient", "radial-gradient",
                              "repeating-linear-gradient", "repeating-radial-gradient"});
}

// Wider than a CSS name: with the dot, percent and plus signs included, 1.5em, 50% and +3px are
// one word each. Capitals are left out, so one that stands outside a url() address refuses the
// value.
bool IsWordChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
         c == '%' || c == '+' || c >= 0x80;
}

// Reads the argument of url( starting at s[i] as a browser's tokenizer
// does: optional white space, then a quoted string or an unquoted address,
// optional white space and ")". Sets *address and returns the index after
// ")", or npos for what a browser reads as a bad address or not at all.
size_t ReadURLArgument(std::string_view s, size_t i, std::string_view* address) {
  while (i < s.size() && base::IsHtmlSpace(s[i])) ++i;
  if (i < s.size() && (s[i] == '"' || s[i] == '\'')) {
    // Escapes need no handling, because backgroundStyleValue refuses any value with a backslash
    // before it calls this. The next equal quote therefore ends the string.
    size_t end = s.find(s[i], i + 1);
    if (end == std::string_view::npos) return std::string_view::npos;
    *address = s.substr(i + 1, end - i - 1);
    // CSS treats a line break inside a quoted string as an error, so the address is refused and
    // not cut short.
    if (address->find_first_of("\n\r\f") != std::string_view::npos) return std::string_view::npos;
    i = end + 1;
  } else {
    size_t start = i;
    // White space ends the address as ) does, and after it only more white space and ) may follow.
    // url(a b) therefore fails at the b.
    while (i < s.size() && s[i] != ')' && !base::IsHtmlSpace(s[i])) {
      unsigned char c = s[i];
      // In CSS a quote, a ( or a control character spoils an unquoted address, so the whole value
      // is refused.
      if (c == '"' || c == '\'' || c == '(' || c < 0x20 || c == 0x7f) return std::string_view::npos;
      ++i;
    }
    *address = s.substr(start, i - start);
  }
  while (i < s.size() && base::IsHtmlSpace(s[i])) ++i;
  // The end is tested first so that s[i] is not read past the end when the ) is missing.
  if (i == s.size() || s[i] != ')') return std::string_view::npos;
  return i + 1;
}

}  // namespace

StyleCheck StandardStyleCheck(std::string_view property) {
  // Gives the first row that does not sort before `property`. For a name that is not listed this
  // is the end or some other row, so both are ruled out before the row is used.
  auto it = std::lower_bound(std::begin(kStandard), std::end(kStandard), property,
                             [](const auto& e, std::string_view p) { return e.first < p; });
  // Null means that the table has no check for this property, so callers must test the result
  // before calling it.
  if (it == std::end(kStandard) || it->first != property) return nullptr;
  return it->second;
}

bool fontWeightStyleValue(std::string_view value) {
  // Whole weights from 1 to 1000 pass: [1-9][0-9]{0,2} covers 1 to 999 and 1000 is listed apart,
  // so 0 and 1001 fail. Both ends are anchored and nothing is trimmed, so surrounding spaces fail.
  // This does not go through Check, so unset and revert are refused here.
  static const RE2 re("(?i)^(normal|bold|bolder|lighter|initial|inherit|1000|[1-9][0-9]{0,2})$");
  return RE2::PartialMatch(re2::StringPiece(value.data(), value.size()), re);
}

bool SizingKeyword(std::string_view value) {
  // Trims and lower-cases by itself, so Max-Content passes although Lex would refuse its capitals.
  std::string_view t = base::TrimUnicodeSpace(value);
  std::string lower = base::ToLowerAscii(t);
  return lower == "max-content" || lower == "min-content" || lower == "fit-content";
}

bool widthStyleValue(std::string_view value) {
  // Lex reads max-content as a name, but the grammar for sizes knows no keyword except auto, so
  // the sizing keywords need this second try.
  return StandardWidth(value) || SizingKeyword(value);
}
// Here none stands where width and min-width take auto, so auto is refused for max-width.
bool maxWidthStyleValue(std::string_view value) {
  return Check(value, MaxSize) || SizingKeyword(value);
}
bool minWidthStyleValue(std::string_view value) {
  return Check(value, MinSize) || SizingKeyword(value);
}

bool backgroundURLAllowed(std::string_view address) {
  std::string_view a = base::TrimUnicodeSpace(address);
  // Both url() and url("") arrive here as an empty address.
  if (a.empty()) return false;
  // Addresses with this prefix are settled here and do not reach ParseURL.
  // data:image/png;base64,AAAA loses its first five characters, and image/png;base64,AAAA is
  // matched.
  if (a.starts_with("data:")) {
    std::string_view rest = a.substr(5);
    return RE2::PartialMatch(re2::StringPiece(rest.data(), rest.size()), DataImagePrefix());
  }
  auto u = base::ParseURL(a);
  // A failed parse and any scheme other than these three are refused, so a relative address such
  // as img/a.png does not pass. http and https do pass, so an accepted background can still name a
  // remote image.
  return u && (u->scheme == "cid" || u->scheme == "http" || u->scheme == "https");
}

// The value is read token by token as a browser reads it (its escapes are
// already decoded): words, numbers, hashes, commas and slashes pass; every
// url() address must pass backgroundURLAllowed; every other function must be
// on a short list; strings outside url(), comments, blocks and any other
// punctuation refuse the value.
bool backgroundStyleValue(std::string_view value) {
  // The whole value is searched, url() addresses included, so a < or a backslash in any place
  // refuses it. ReadURLArgument depends on this when it ignores escapes.
  for (std::string_view bad :
       {"expression(", "javascript:", "vbscript:", "-moz-binding", "behavior:", "<", "\\"}) {
    if (value.find(bad) != std::string_view::npos) return false;
  }
  // Counts the open brackets of gradient and colour functions. linear-gradient(rgb(0,0,0), red)
  // goes to 1, then 2, back to 1 after the inner ) and ends at 0.
  int depth = 0;
  for (size_t i = 0; i < value.size();) {
    unsigned char c = value[i];
    // A # is passed over by itself, and the digits after it are then read as a word without a
    // check that they form a colour.
    if (base::IsHtmlSpace(c) || c == ',' || c == '#') {
      ++i;
      continue;
    }
    if (c == '/') {
      if (i + 1 < value.size() && value[i + 1] == '*') return false;
      ++i;
      continue;
    }
    if (c == ')') {
      // A ) with nothing open is refused at once; otherwise a later ( could bring the count back
      // to 0.
      if (depth == 0) return false;
      --depth;
      ++i;
      continue;
    }
    if (!IsWordChar(c)) return false;
    size_t end = i;
    while (end < value.size() && IsWordChar(value[end])) ++end;
    std::string_view word = value.substr(i, end - i);
    i = end;
    // A word that does not open a call passes whatever it says, so only the shape of the value is
    // checked here. The ( must touch the word: in "url (x)" the ( is met by itself, is no word
    // character and refuses the value.
    if (i == value.size() || value[i] != '(') continue;
    ++i;
    if (word == "url") {
      std::string_view address;
      // ReadURLArgument also consumes the closing ), so `depth` is not raised for url(). npos has
      // to be ruled out before the loop goes on, since i would otherwise be no valid index.
      i = ReadURLArgument(value, i, &address);
      if (i == std::string_view::npos || !backgroundURLAllowed(address)) return false;
      continue;
    }
    if (!BackgroundFunctionAllowed(word)) return false;
    ++depth;
  }
  // A function left open at the end, as in rgb(0,0,0 without its ), refuses the value.
  return depth == 0;
}

}  // namespace varlo::sanitize
