/*
 * Builds the rule tables that Run and SanitizeStyle in sanitizer.cpp look up while they rewrite a
 * token stream. A small builder fills a Policy: it compiles the expressions into Policy::patterns
 * and hands out raw pointers, which the attribute rules for elements and for the global table then
 * share. The style checks, the nofollow flag and, last, the element numbering follow; the
 * numbering must come after the last insertion into the element map. Two accessors keep one
 * display policy and one snippet policy in function-local statics, so callers share a finished,
 * read-only object.
 */
#include "internal/sanitize/policy.h"

#include <re2/re2.h>

#include <initializer_list>
#include <utility>

#include "internal/sanitize/style_values.h"

namespace varlo::sanitize {

// The special members are defined here because the header only forward-declares RE2, and
// destroying a unique_ptr to it needs the complete type.
Policy::Policy() = default;
Policy::~Policy() = default;
// Moving keeps the rules valid: the expressions live on the heap, so the vector hands over their
// owners while the addresses the AttrRules point to stay the same. Declaring the moves also rules
// out copies, whose rules would point into another policy's expressions.
Policy::Policy(Policy&&) noexcept = default;
Policy& Policy::operator=(Policy&&) noexcept = default;

namespace {

// Properties that share the StandardStyleCheck lookup. SanitizeStyle lower-cases a property and
// strips vendor prefixes before it searches the table, so names belong here in lower case and
// without a prefix: "-webkit-border-radius" is checked as "border-radius". A property found
// neither here nor among the additions in buildPolicy loses its declaration.
constexpr std::string_view kStandardStyleProperties[] = {"color",
                                                         "background-color",
                                                         "font-family",
                                                         "font-size",
                                                         "font-style",
                                                         "text-align",
                                                         "text-decoration",
                                                         "line-height",
                                                         "letter-spacing",
                                                         "text-transform",
                                                         "margin",
                                                         "margin-top",
                                                         "margin-right",
                                                         "margin-bottom",
                                                         "margin-left",
                                                         "padding",
                                                         "padding-top",
                                                         "padding-right",
                                                         "padding-bottom",
                                                         "padding-left",
                                                         "border",
                                                         "border-top",
                                                         "border-right",
                                                         "border-bottom",
                                                         "border-left",
                                                         "border-color",
                                                         "border-radius",
                                                         "border-width",
                                                         "border-style",
                                                         "border-top-width",
                                                         "border-top-style",
                                                         "border-top-color",
                                                         "border-right-width",
                                                         "border-right-style",
                                                         "border-right-color",
                                                         "border-bottom-width",
                                                         "border-bottom-style",
                                                         "border-bottom-color",
                                                         "border-left-width",
                                                         "border-left-style",
                                                         "border-left-color",
                                                         "border-top-left-radius",
                                                         "border-top-right-radius",
                                                         "border-bottom-left-radius",
                                                         "border-bottom-right-radius",
                                                         "border-collapse",
                                                         "border-spacing",
                                                         "height",
                                                         "max-height",
                                                         "min-height",
                                                         "display",
                                                         "vertical-align",
                                                         "box-sizing",
                                                         "float",
                                                         "clear",
                                                         "visibility",
                                                         "opacity",
                                                         "overflow",
                                                         "overflow-x",
                                                         "overflow-y",
                                                         "white-space",
                                                         "list-style-type",
                                                         "list-style-position",
                                                         "background-position",
                                                         "background-repeat",
                                                         "background-size",
                                                         "background-attachment",
                                                         "background-origin",
                                                         "background-clip"};

// Holds a reference to the Policy being filled, so it must not outlive it. Registering the same
// attribute again for the same element replaces the earlier rule.
class Builder {
 public:
  explicit Builder(Policy& p) : p_(p) {}

  // The raw pointer is taken before ownership moves into the vector; it survives the vector
  // growing, since only the unique_ptr is relocated. RE2 does not throw on a malformed pattern:
  // such an object matches nothing, so a typo shows up as attributes that vanish from the output.
  const RE2* Re(const char* pattern) {
    auto re = std::make_unique<RE2>(pattern);
    const RE2* raw = re.get();
    p_.patterns.push_back(std::move(re));
    return raw;
  }

  // Indexing the map is the whole effect: it creates an empty rule set, and the mere presence of
  // the key is what lets the sanitiser write the tag. An entry that already exists keeps its
  // attributes.
  void Elements(std::initializer_list<const char*> names) {
    for (const char* n : names) p_.elements[n];
  }
  // Gives each listed element each listed attribute. The indexing also creates missing elements,
  // so naming an element here allows its tag even if Elements never mentions it; "a", "img" and
  // "table" get in this way.
  void Attrs(std::initializer_list<const char*> attrs, const RE2* re,
             std::initializer_list<const char*> elements) {
    for (const char* e : elements) {
      for (const char* a : attrs) p_.elements[e].attrs[a] = AttrRule{re};
    }
  }
  // Global rules are a second chance, not a further restriction: FilterAttributes tries the
  // element's own rule first and falls back to these when it is absent or refuses the value.
  void Global(std::initializer_list<const char*> attrs, const RE2* re) {
    for (const char* a : attrs) p_.global_attrs[a] = AttrRule{re};
  }

 private:
  Policy& p_;
};

}  // namespace

Policy buildPolicy() {
  Policy p;
  Builder b(p);
  const RE2* integer = b.Re("^[0-9]+$");
  // Digits are required after a decimal point but not before it: ".5" and "-1.5e3" pass, "5." does
  // not.
  const RE2* number = b.Re(R"(^[-+]?[0-9]*\.?[0-9]+([eE][-+]?[0-9]+)?$)");
  const RE2* number_or_percent = b.Re("^[0-9]+[%]?$");
  const RE2* pixel_or_percent = b.Re("(?i)^[0-9]+(px|%)?$");
  // The star accepts an empty value, so alt="" is kept. One character outside the class, such as a
  // colon or a question mark, drops the whole attribute.
  const RE2* text = b.Re(R"(^[\p{L}\p{N}\s\-_',\[\]!\./\\\(\)]*$)");
  const RE2* token_list = b.Re(R"(^([\s\p{L}\p{N}_-]+)$)");
  // The optional parts are nested, so a finer part needs the coarser ones before it: "2024",
  // "2024-05" and "2024-05-01T10:30Z" pass, while an hour without minutes does not.
  const RE2* iso_date = b.Re(
      R"(^[0-9]{4}(-[0-9]{2}(-[0-9]{2}([ T][0-9]{2}(:[0-9]{2}){1,2}(.[0-9]{1,6})?Z?([\+-][0-9]{2}:[0-9]{2})?)?)?)?$)");
  const RE2* direction = b.Re("(?i)^(rtl|ltr)$");
  const RE2* list_type = b.Re("(?i)^(circle|disc|square|a|A|i|I|1)$");
  const RE2* image_align =
      b.Re("(?i)^(left|right|top|texttop|middle|absmiddle|baseline|bottom|absbottom)$");
  const RE2* cell_align = b.Re("(?i)^(center|justify|left|right|char)$");
  const RE2* cell_valign = b.Re("(?i)^(baseline|bottom|middle|top)$");
  // Three or six hexadecimal digits after "#", or a bare word: "#0af" and "red" pass, "#00aaff80"
  // and "rgb(0,0,0)" do not.
  const RE2* colour = b.Re("(?i)^(#[0-9a-f]{3}|#[0-9a-f]{6}|[a-z]+)$");
  const RE2* font_face = b.Re(R"((?i)^[a-z0-9 ,'"._-]+$)");
  // IsURLAttr does not list the background attribute, so ValidURL never sees it and this pattern
  // alone decides which addresses stay. Relative addresses and data: images of types other than
  // these four are refused.
  const RE2* background =
      b.Re(R"((?i)^\s*(https?://|cid:|data:image/(gif|jpeg|png|webp);base64,))");
  // The empty alternative covers a boolean attribute written without a value, as in a plain
  // "open"; nowrap below works the same way.
  const RE2* open = b.Re("(?i)^(|open)$");
  const RE2* map_name = b.Re(R"(^([\p{L}\p{N}_-]+)$)");
  // Needs at least two numbers and no spaces: "0,0,50,50" passes, "10" and "0, 0" do not.
  const RE2* coords = b.Re("^([0-9]+,)+[0-9]+$");
  const RE2* shape = b.Re("(?i)^(default|circle|rect|poly)$");
  const RE2* map_ref = b.Re(R"((?i)^#[\p{L}\p{N}_-]+$)");
  // Value rules are anchored at both ends (an unanchored one accepts any
  // value that merely contains a match), except the background address,
  // which checks only how the address starts. A language tag may carry
  // subtags ("en-US") and a one-letter prefix (Outlook's "x-none").
  const RE2* scope = b.Re("(?i)^(?:row|col)(?:group)?$");
  const RE2* nowrap = b.Re("(?i)^(|nowrap)$");
  const RE2* language = b.Re("^[a-zA-Z]{1,20}(-[a-zA-Z0-9]{1,8})*$");
  const RE2* identifier = b.Re(R"(^[a-zA-Z0-9\:\-_\.]+$)");
  // A null pattern accepts any value at this stage; the real check is ValidURL, which
  // FilterAttributes calls only for the element and attribute pairs in IsURLAttr. An attribute
  // registered with this rule must be listed there too, or its value is kept unchecked.
  const RE2* url = nullptr;

  // Elements with no attribute rules of their own; they can still keep global attributes. A tag
  // missing from the element table is removed while its text stays, unless SkipsContent names it.
  b.Elements({"abbr",   "acronym",    "article", "aside", "b",       "br",    "button", "caption",
              "center", "cite",       "code",    "dd",    "dfn",     "div",   "dl",     "dt",
              "em",     "figcaption", "figure",  "h1",    "h2",      "h3",    "h4",     "h5",
              "h6",     "hgroup",     "hr",      "i",     "mark",    "p",     "pre",    "rp",
              "rt",     "ruby",       "s",       "samp",  "section", "small", "span",   "strike",
              "strong", "sub",        "summary", "sup",   "tt",      "u",     "var",    "wbr"});
  b.Attrs({"href"}, url, {"a"});
  b.Attrs({"alt"}, text, {"area"});
  b.Attrs({"coords"}, coords, {"area"});
  b.Attrs({"href"}, url, {"area"});
  b.Attrs({"rel"}, token_list, {"area"});
  b.Attrs({"shape"}, shape, {"area"});
  b.Attrs({"dir"}, direction, {"bdi", "bdo"});
  b.Attrs({"cite"}, url, {"blockquote", "q"});
  // This call is also what admits the body tag itself, which is why display output can begin with
  // it while html and head tags disappear.
  b.Attrs({"background"}, background, {"body"});
  b.Attrs({"align"}, cell_align, {"col", "colgroup", "tbody", "tfoot", "thead", "td", "th", "tr"});
  b.Attrs({"valign"}, cell_valign,
          {"col", "colgroup", "tbody", "tfoot", "thead", "td", "th", "tr"});
  b.Attrs({"height", "width"}, number_or_percent, {"col", "colgroup", "img", "table", "td", "th"});
  b.Attrs({"span"}, integer, {"col", "colgroup"});
  b.Attrs({"cite"}, text, {"del", "ins"});
  b.Attrs({"datetime"}, iso_date, {"del", "ins", "time"});
  b.Attrs({"open"}, open, {"details"});
  b.Attrs({"color"}, colour, {"font"});
  b.Attrs({"face"}, font_face, {"font"});
  b.Attrs({"size"}, integer, {"font"});
  b.Attrs({"align"}, image_align, {"img"});
  b.Attrs({"alt"}, text, {"img"});
  b.Attrs({"src"}, url, {"img"});
  b.Attrs({"usemap"}, map_ref, {"img"});
  b.Attrs({"type"}, list_type, {"li", "ol", "ul"});
  b.Attrs({"value"}, integer, {"li"});
  b.Attrs({"name"}, map_name, {"map"});
  b.Attrs({"value", "min", "max", "low", "high", "optimum"}, number, {"meter"});
  b.Attrs({"value", "max"}, number, {"progress"});
  b.Attrs({"summary"}, text, {"table"});
  b.Attrs({"background"}, background, {"table", "td", "th", "tr"});
  b.Attrs({"abbr"}, text, {"td", "th"});
  b.Attrs({"colspan", "rowspan"}, integer, {"td", "th"});
  b.Attrs({"headers"}, token_list, {"td", "th"});
  b.Attrs({"scope"}, scope, {"td", "th"});
  b.Attrs({"nowrap"}, nowrap, {"td", "th"});
  // These elements do nothing useful bare, so a start tag left without attributes is dropped,
  // along with its matching end tag, and the text between them stays: a link whose href is refused
  // comes out as "link" alone. One surviving global attribute, such as id, is enough to keep the
  // tag.
  for (const char* e : {"a", "area", "bdo", "font", "img", "map", "meter", "progress"}) {
    p.elements[e].needs_attrs = true;
  }

  b.Global({"dir"}, direction);
  b.Global({"lang"}, language);
  b.Global({"id"}, identifier);
  b.Global({"title"}, text);
  // Wider than the element rule for cells and images: width="600px" on a td fails
  // number_or_percent, then passes here.
  b.Global({"width", "height"}, pixel_or_percent);
  b.Global({"border", "cellpadding", "cellspacing"}, integer);
  b.Global({"align"}, cell_align);
  b.Global({"valign"}, cell_valign);
  b.Global({"bgcolor"}, colour);
  // The null pattern is never consulted. FilterAttributes handles style before any rule lookup and
  // only asks whether this key exists, then leaves the value to SanitizeStyle; without the entry,
  // all style attributes would be dropped.
  b.Global({"style"}, nullptr);

  for (std::string_view prop : kStandardStyleProperties) {
    p.styles.emplace(std::string(prop), StandardStyleCheck(prop));
  }
  // Properties with checks of their own. Plain assignment after the loop means these win even if a
  // name is also added to the standard list. The two background properties share a check because
  // either can carry an image address.
  p.styles["font-weight"] = fontWeightStyleValue;
  p.styles["width"] = widthStyleValue;
  p.styles["max-width"] = maxWidthStyleValue;
  p.styles["min-width"] = minWidthStyleValue;
  p.styles["background"] = backgroundStyleValue;
  p.styles["background-image"] = backgroundStyleValue;

  // Applies only where an href survived. An "a" has no rel rule, so its own rel is dropped and
  // "nofollow" written; an area keeps its rel, so "help" becomes "help nofollow".
  p.require_nofollow = true;
  // Numbers the elements in the map's key order ("a" is 0, "abbr" 1, "acronym" 2) once no more
  // will be added. Run uses the number to pick the stack of open tags for an element; one inserted
  // later would keep the default 0 and share the stack of "a", pairing end tags with the wrong
  // start tags.
  size_t index = 0;
  for (auto& [name, rules] : p.elements) rules.index = index++;
  return p;
}

// The language runs a local static's initialiser once even when several threads arrive together,
// so the expressions are compiled on the first call and later calls only return the reference.
const Policy& DisplayPolicy() {
  static const Policy p = buildPolicy();
  return p;
}

// With the element table empty, each tag takes the unknown-element or skipped-content path and
// leaves one space: "<b>a</b>b" becomes " a b". The attribute and style tables can stay empty
// because filtering is never reached.
const Policy& SnippetPolicy() {
  static const Policy p = [] {
    Policy s;
    s.add_spaces = true;
    return s;
  }();
  return p;
}

}  // namespace varlo::sanitize
