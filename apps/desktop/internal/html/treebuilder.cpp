/*
 * Builds a DOM tree from HTML text by the WHATWG tree construction rules, for whole documents and
 * for fragments parsed inside a context element. A loop pulls tokens from the tokenizer and hands
 * each to the handler of the current insertion mode or to the foreign content rules; a handler
 * that returns true asks for the same token again. The handlers share a stack of open elements, a
 * list of active formatting elements and a few flags, which together decide where the next node
 * goes. The builder also drives the tokenizer, telling it how to read the content after certain
 * start tags. Limits on nodes, open elements and attributes turn oversized input into an error
 * instead of a tree. For a fragment the context must be set before the loop runs, and the helper
 * root is unwrapped afterwards.
 */
#include "internal/html/treebuilder.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/html/foreign.h"
#include "internal/html/tokenizer.h"

namespace varlo::html {

namespace {

// ---- Tags ------------------------------------------------------------------

// Every element name the tree construction rules treat specially. Foreign
// names are looked up by their lower-case token name.
#define VARLO_HTML_TAGS(X)                                                                                       \
  X(A, "a")                                                                                                      \
  X(Address, "address")                                                                                          \
  X(Applet, "applet")                                                                                            \
  X(Area, "area")                                                                                                \
  X(Article, "article")                                                                                          \
  X(Aside, "aside")                                                                                              \
  X(B, "b") X(Base, "base") X(Basefont, "basefont") X(Bgsound, "bgsound") X(Big, "big") X(                       \
      Blockquote, "blockquote") X(Body, "body") X(Br, "br") X(Button, "button")                                  \
      X(Caption, "caption") X(Center, "center") X(Code, "code") X(Col, "col") X(                                 \
          Colgroup, "colgroup") X(Dd, "dd") X(Details, "details") X(Dialog, "dialog")                            \
          X(Dir, "dir") X(Div, "div") X(Dl, "dl") X(Dt, "dt") X(Em, "em") X(Embed, "embed") X(                   \
              Fieldset, "fieldset") X(Figcaption, "figcaption") X(Figure, "figure")                              \
              X(Font, "font") X(Footer, "footer") X(Form, "form") X(                                             \
                  Frame,                                                                                         \
                  "frame") X(Frameset,                                                                           \
                             "frameset") X(H1,                                                                   \
                                           "h1") X(H2,                                                           \
                                                   "h2") X(H3,                                                   \
                                                           "h3") X(H4,                                           \
                                                                   "h4") X(H5,                                   \
                                                                           "h5") X(H6,                           \
                                                                                   "h6") X(Head,                 \
                                                                                           "head")               \
                  X(Header,                                                                                      \
                    "header") X(Hgroup, "hgroup")                                                                \
                      X(Hr,                                                                                      \
                        "hr") X(Html, "html")                                                                    \
                          X(I, "i") X(Iframe, "iframe") X(Image, "image") X(Img, "img") X(                       \
                              Input,                                                                             \
                              "input") X(Keygen,                                                                 \
                                         "keygen") X(Li,                                                         \
                                                     "li") X(Link, "link")                                       \
                              X(Listing, "listing") X(Main, "main") X(                                           \
                                  Marquee,                                                                       \
                                  "marquee") X(Math,                                                             \
                                               "math") X(Menu,                                                   \
                                                         "menu") X(Meta, "meta")                                 \
                                  X(Nav, "nav") X(Nobr, "nobr") X(                                               \
                                      Noembed,                                                                   \
                                      "noembed") X(Noframes,                                                     \
                                                   "noframes") X(Noscript,                                       \
                                                                 "noscript") X(Object,                           \
                                                                               "object") X(Ol,                   \
                                                                                           "ol") X(Optgroup,     \
                                                                                                   "o"           \
                                                                                                   "p"           \
                                                                                                   "t"           \
                                                                                                   "g"           \
                                                                                                   "r"           \
                                                                                                   "o"           \
                                                                                                   "u"           \
                                                                                                   "p")          \
                                      X(Option,                                                                  \
                                        "option") X(P, "p") X(Param, "param")                                    \
                                          X(Plaintext, "plaintext") X(                                           \
                                              Pre,                                                               \
                                              "pre") X(Rb,                                                       \
                                                       "rb") X(Rp,                                               \
                                                               "rp") X(Rt, "rt")                                 \
                                              X(Rtc, "rtc") X(Ruby, "ruby") X(                                   \
                                                  S,                                                             \
                                                  "s") X(Script,                                                 \
                                                         "script") X(Search, "search")                           \
                                                  X(Section, "section") X(Select, "select") X(                   \
                                                      Small,                                                     \
                                                      "small") X(Source,                                         \
                                                                 "source") X(Span,                               \
                                                                             "span") X(Strike,                   \
                                                                                       "strike") X(Strong,       \
                                                                                                   "s"           \
                                                                                                   "t"           \
                                                                                                   "r"           \
                                                                                                   "o"           \
                                                                                                   "n"           \
                                                                                                   "g")          \
                                                      X(Style, "style") X(                                       \
                                                          Sub, "sub") X(Summary, "summary")                      \
                                                          X(Sup, "sup") X(                                       \
                                                              Svg, "svg") X(Table, "table")                      \
                                                              X(Tbody,                                           \
                                                                "tbody") X(Td,                                   \
                                                                           "td") X(Template,                     \
                                                                                   "template") X(Textarea,       \
                                                                                                 "textar"        \
                                                                                                 "ea")           \
                                                                  X(Tfoot, "tfoot") X(Th, "th") X(               \
                                                                      Thead, "thead")                            \
                                                                      X(Title, "title") X(                       \
                                                                          Tr,                                    \
                                                                          "t"                                    \
                                                                          "r") X(Track,                          \
                                                                                 "track") X(Tt, "tt")            \
                                                                          X(U, "u") X(Ul, "ul") X(               \
                                                                              Var,                               \
                                                                              "var") X(Wbr, "wbr")               \
                                                                              X(Xmp,                             \
                                                                                "xmp") X(Mi,                     \
                                                                                         "mi") X(Mo,             \
                                                                                                 "m"             \
                                                                                                 "o")            \
                                                                                  X(Mn,                          \
                                                                                    "mn") X(Ms, "ms")            \
                                                                                      X(Mtext,                   \
                                                                                        "mtex"                   \
                                                                                        "t") X(AnnotationXml,    \
                                                                                               "a"               \
                                                                                               "n"               \
                                                                                               "n"               \
                                                                                               "o"               \
                                                                                               "t"               \
                                                                                               "a"               \
                                                                                               "t"               \
                                                                                               "i"               \
                                                                                               "o"               \
                                                                                               "n"               \
                                                                                               "-"               \
                                                                                               "x"               \
                                                                                               "m"               \
                                                                                               "l")              \
                                                                                          X(Mglyph,              \
                                                                                            "mgly"               \
                                                                                            "p"                  \
                                                                                            "h") X(Malignmark,   \
                                                                                                   "malignmark") \
                                                                                              X(ForeignObject,   \
                                                                                                "fore"           \
                                                                                                "igno"           \
                                                                                                "bjec"           \
                                                                                                "t")             \
                                                                                                  X(Desc,        \
                                                                                                    "desc")

// The values come from the same macro as kTagNames, so a Tag is also the index of its name. Names
// outside the list all share kUnknown; code that must tell those apart compares the node's name as
// well, as AnyOtherEndTag does.
enum class Tag : uint8_t {
  kUnknown,
#define VARLO_TAG_ENUM(id, name) k##id,
  VARLO_HTML_TAGS(VARLO_TAG_ENUM)
#undef VARLO_TAG_ENUM
      kCount
};

// The first entry stands for kUnknown and keeps the array in step with the enum, which starts the
// listed names at 1.
constexpr std::string_view kTagNames[] = {"",
#define VARLO_TAG_NAME(id, name) name,
                                          VARLO_HTML_TAGS(VARLO_TAG_NAME)
#undef VARLO_TAG_NAME
};

// An open-addressed table from lower-case name to Tag, built once.
class TagTable {
 public:
  // Starts at 1 because kUnknown marks an empty slot and so can never be stored.
  TagTable() {
    slots_.fill(Tag::kUnknown);
    for (size_t i = 1; i < static_cast<size_t>(Tag::kCount); ++i) {
      // On a collision the name moves to the next free slot, wrapping at the end. Find walks the
      // same way, so the two must use the same hash, mask and step.
      size_t h = Hash(kTagNames[i]) & kMask;
      while (slots_[h] != Tag::kUnknown) h = (h + 1) & kMask;
      slots_[h] = static_cast<Tag>(i);
    }
  }
  Tag Find(std::string_view name) const {
    // The longest listed name, "annotation-xml", has 14 characters, so longer input is rejected
    // without hashing. Adding a longer name to the list means raising this limit, or it would
    // never be found.
    if (name.empty() || name.size() > 14) return Tag::kUnknown;
    // The walk ends at an empty slot. There is always one: at most 191 names fill a table of 512.
    for (size_t h = Hash(name) & kMask;; h = (h + 1) & kMask) {
      Tag t = slots_[h];
      if (t == Tag::kUnknown) return t;
      if (kTagNames[static_cast<size_t>(t)] == name) return t;
    }
  }

 private:
  // Must stay a power of two, since kMask picks a slot by keeping the low bits.
  static constexpr size_t kSize = 512;
  static constexpr size_t kMask = kSize - 1;
  static size_t Hash(std::string_view s) {
    uint32_t h = 2166136261u;
    for (char c : s) h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
    // The mask keeps the low nine bits, so higher bits are folded in to let them take part in
    // choosing the slot.
    return h ^ (h >> 15);
  }
  std::array<Tag, kSize> slots_;
};

Tag LookupTag(std::string_view name) {
  // Built on the first call; C++ makes the initialization of a local static safe between threads,
  // and the table is only read afterwards.
  static const TagTable table;
  return table.Find(name);
}

using TagSet = std::array<uint64_t, 3>;

// One bit per tag, spread over three words. A tag with value 70 is bit 6 of word 1, as 70 / 64 = 1
// and 70 % 64 = 6.
constexpr TagSet MakeSet(std::initializer_list<Tag> tags) {
  TagSet s{};
  for (Tag t : tags) {
    auto i = static_cast<size_t>(t);
    s[i / 64] |= uint64_t{1} << (i % 64);
  }
  return s;
}

// Tests the tag alone, not the namespace: an svg `title` has the same Tag as the HTML one. Callers
// that care check the node's namespace too.
constexpr bool In(const TagSet& s, Tag t) {
  auto i = static_cast<size_t>(t);
  return (s[i / 64] >> (i % 64)) & 1;
}

// Three words of 64 bits hold the values 0 to 191; more tags need a larger TagSet.
static_assert(static_cast<size_t>(Tag::kCount) <= 192);

using enum Tag;

// These elements stop the upward searches of AnyOtherEndTag and StartListItem, and the first one
// above a formatting element is the furthest block of the adoption agency.
constexpr TagSet kSpecial =
    MakeSet({kAddress,    kApplet,  kArea,   kArticle, kAside,     kBase,     kBasefont, kBgsound,
             kBlockquote, kBody,    kBr,     kButton,  kCaption,   kCenter,   kCol,      kColgroup,
             kDd,         kDetails, kDir,    kDiv,     kDl,        kDt,       kEmbed,    kFieldset,
             kFigcaption, kFigure,  kFooter, kForm,    kFrame,     kFrameset, kH1,       kH2,
             kH3,         kH4,      kH5,     kH6,      kHead,      kHeader,   kHgroup,   kHr,
             kHtml,       kIframe,  kImg,    kInput,   kKeygen,    kLi,       kLink,     kListing,
             kMain,       kMarquee, kMenu,   kMeta,    kNav,       kNoembed,  kNoframes, kNoscript,
             kObject,     kOl,      kP,      kParam,   kPlaintext, kPre,      kScript,   kSearch,
             kSection,    kSource,  kStyle,  kSummary, kTable,     kTbody,    kTd,       kTemplate,
             kTextarea,   kTfoot,   kTh,     kThead,   kTitle,     kTr,       kTrack,    kUl,
             kWbr,        kXmp});
constexpr TagSet kFormatting =
    MakeSet({kA, kB, kBig, kCode, kEm, kFont, kI, kNobr, kS, kSmall, kStrike, kStrong, kTt, kU});
// Elements that an end tag of something around them may close silently. GenerateImpliedEndTags
// pops them one after another from the top of the stack.
constexpr TagSet kImpliedEnd =
    MakeSet({kDd, kDt, kLi, kOptgroup, kOption, kP, kRb, kRp, kRt, kRtc});
// Used when a template closes; it adds the table parts, which may be open there without an end
// tag.
constexpr TagSet kImpliedEndThorough =
    MakeSet({kCaption, kColgroup, kDd, kDt, kLi, kOptgroup, kOption, kP, kRb, kRp, kRt, kRtc,
             kTbody, kTd, kTfoot, kTh, kThead, kTr});
constexpr TagSet kHeadings = MakeSet({kH1, kH2, kH3, kH4, kH5, kH6});
// Start tags in body, by the step that takes them.
constexpr TagSet kHeadStartTags = MakeSet(
    {kBase, kBasefont, kBgsound, kLink, kMeta, kNoframes, kScript, kStyle, kTemplate, kTitle});
constexpr TagSet kBlockStartTags = MakeSet(
    {kAddress, kArticle,  kAside,      kBlockquote, kCenter,  kDetails, kDialog, kDir,  kDiv,
     kDl,      kFieldset, kFigcaption, kFigure,     kFooter,  kHeader,  kHgroup, kMain, kMenu,
     kNav,     kOl,       kP,          kSearch,     kSection, kSummary, kUl});
// The formatting elements that close nothing when they start.
constexpr TagSet kPlainFormatting =
    MakeSet({kB, kBig, kCode, kEm, kFont, kI, kS, kSmall, kStrike, kStrong, kTt, kU});
// Just the elements that share the exact step StartVoid. Others without content, such as input, hr
// and param, have steps of their own with different side effects.
constexpr TagSet kVoidStartTags = MakeSet({kArea, kBr, kEmbed, kImg, kKeygen, kWbr});
// End tags in body that close up to their element.
constexpr TagSet kBlockEndTags =
    MakeSet({kAddress, kArticle, kAside,  kBlockquote, kButton,   kCenter,     kDetails,
             kDialog,  kDir,     kDiv,    kDl,         kFieldset, kFigcaption, kFigure,
             kFooter,  kHeader,  kHgroup, kListing,    kMain,     kMenu,       kNav,
             kOl,      kPre,     kSearch, kSection,    kSelect,   kSummary,    kUl});
// In body these tags are ignored, since they mean something only inside a table, a frameset or
// before the body.
constexpr TagSet kTableStartTags =
    MakeSet({kCaption, kCol, kColgroup, kFrame, kHead, kTbody, kTd, kTfoot, kTh, kThead, kTr});
// The HTML elements at which every scope but the table one stops. Foreign elements have their own
// boundaries in IsScopeBoundary.
constexpr TagSet kScopeHtml =
    MakeSet({kApplet, kCaption, kHtml, kTable, kTd, kTh, kMarquee, kObject, kTemplate});
constexpr TagSet kTableSections = MakeSet({kTbody, kTfoot, kThead});
// Start tags that leave foreign content.
constexpr TagSet kBreakout = MakeSet(
    {kB,     kBig,   kBlockquote, kBody,   kBr,   kCenter, kCode,  kDd, kDiv,  kDl,   kDt,
     kEm,    kEmbed, kH1,         kH2,     kH3,   kH4,     kH5,    kH6, kHead, kHr,   kI,
     kImg,   kLi,    kListing,    kMenu,   kMeta, kNobr,   kOl,    kP,  kPre,  kRuby, kS,
     kSmall, kSpan,  kStrong,     kStrike, kSub,  kSup,    kTable, kTt, kU,    kUl,   kVar});

// Says which extra elements end a scope search. Button scope, for example, stops at a button, so a
// block inside a button does not close a paragraph outside it.
enum class Scope : uint8_t { kDefault, kListItem, kButton, kTable };

// The insertion modes. This enum is separate from Tokenizer::Mode: that one says how characters
// are read, this one which rules place the tokens.
enum class Mode : uint8_t {
  kInitial,
  kBeforeHtml,
  kBeforeHead,
  kInHead,
  kInHeadNoscript,
  kAfterHead,
  kInBody,
  kText,
  kInTable,
  kInTableText,
  kInCaption,
  kInColumnGroup,
  kInTableBody,
  kInRow,
  kInCell,
  kInTemplate,
  kAfterBody,
  kInFrameset,
  kAfterFrameset,
  kAfterAfterBody,
  kAfterAfterFrameset,
};

enum class Kind : uint8_t { kText, kStart, kEnd, kComment, kDoctype, kEof };

// A handler may change its token: leading white space is cut off `data` as it is consumed, so that
// a repeat sees just the rest. The views point into the tokenizer or a static name and last until
// the next tokenizer step, so nodes get copies.
struct Token {
  Kind kind = Kind::kEof;
  Tag tag = kUnknown;
  // Heeded for foreign elements alone; on an HTML element the slash has no effect in this builder.
  bool self_closing = false;
  std::string_view name;
  std::string_view data;  // text or comment
  std::span<const Attribute> attrs;
};

// Makes a tag the source did not contain, for elements the rules imply, such as the head of a
// document without one. It has no attributes, and its name is static.
Token StartTag(Tag t) { return Token{Kind::kStart, t, false, kTagNames[static_cast<size_t>(t)]}; }
Token EndTag(Tag t) { return Token{Kind::kEnd, t, false, kTagNames[static_cast<size_t>(t)]}; }

constexpr bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

size_t LeadingSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

bool AllSpace(std::string_view s) { return LeadingSpace(s) == s.size(); }

// Returns a pointer into the list, valid until the list changes, or nullptr. An attribute that is
// present with an empty value is still found.
const Attribute* FindAttr(std::span<const Attribute> attrs, std::string_view name) {
  for (const Attribute& a : attrs) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

// An order-independent digest of an attribute list, so the Noah's Ark
// comparison looks at whole lists only when they probably match.
uint64_t AttrHash(std::span<const Attribute> attrs) {
  // Adding up the hashes of the single attributes makes their order irrelevant. Equal lists always
  // give equal sums; unequal ones may collide, which is why PushFormatting still calls SameAttrs.
  uint64_t sum = attrs.size();
  for (const Attribute& a : attrs) {
    uint64_t h = 1469598103934665603ull;
    for (char c : a.name) h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ull;
    // Separates name from value, so that name "ab" with value "c" and name "a" with value "bc" do
    // not feed the same bytes.
    h = (h ^ 0xff) * 1099511628211ull;
    for (char c : a.value) h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ull;
    sum += h ^ (h >> 29);
  }
  return sum;
}

// Equal sizes plus finding each attribute of `a` in `b` is enough, because a name occurs once per
// element: the tokenizer drops repeats and AddMissingAttributes adds absent names alone.
bool SameAttrs(const std::vector<Attribute>& a, const std::vector<Attribute>& b) {
  if (a.size() != b.size()) return false;
  for (const Attribute& x : a) {
    const Attribute* y = FindAttr(b, x.name);
    if (y == nullptr || y->value != x.value) return false;
  }
  return true;
}

// Only kFull changes how this builder places nodes (see StartTable) or sets the document's flag;
// kLimited is told apart from kNo but acts like it here.
enum class Quirks : uint8_t { kNo, kLimited, kFull };

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::EqualFoldAscii(s.substr(0, prefix.size()), prefix);
}

// Public identifiers of old document types that mean full quirks mode, by
// prefix in any letter case.
constexpr std::string_view kQuirkyPrefixes[] = {
    "+//Silmaril//dtd html Pro v0r11 19970101//",
    "-//AS//DTD HTML 3.0 asWedit + extensions//",
    "-//AdvaSoft Ltd//DTD HTML 3.0 asWedit + extensions//",
    "-//IETF//DTD HTML 2.0 Level 1//",
    "-//IETF//DTD HTML 2.0 Level 2//",
    "-//IETF//DTD HTML 2.0 Strict Level 1//",
    "-//IETF//DTD HTML 2.0 Strict Level 2//",
    "-//IETF//DTD HTML 2.0 Strict//",
    "-//IETF//DTD HTML 2.0//",
    "-//IETF//DTD HTML 2.1E//",
    "-//IETF//DTD HTML 3.0//",
    "-//IETF//DTD HTML 3.2 Final//",
    "-//IETF//DTD HTML 3.2//",
    "-//IETF//DTD HTML 3//",
    "-//IETF//DTD HTML Level 0//",
    "-//IETF//DTD HTML Level 1//",
    "-//IETF//DTD HTML Level 2//",
    "-//IETF//DTD HTML Level 3//",
    "-//IETF//DTD HTML Strict Level 0//",
    "-//IETF//DTD HTML Strict Level 1//",
    "-//IETF//DTD HTML Strict Level 2//",
    "-//IETF//DTD HTML Strict Level 3//",
    "-//IETF//DTD HTML Strict//",
    "-//IETF//DTD HTML//",
    "-//Metrius//DTD Metrius Presentational//",
    "-//Microsoft//DTD Internet Explorer 2.0 HTML Strict//",
    "-//Microsoft//DTD Internet Explorer 2.0 HTML//",
    "-//Microsoft//DTD Internet Explorer 2.0 Tables//",
    "-//Microsoft//DTD Internet Explorer 3.0 HTML Strict//",
    "-//Microsoft//DTD Internet Explorer 3.0 HTML//",
    "-//Microsoft//DTD Internet Explorer 3.0 Tables//",
    "-//Netscape Comm. Corp.//DTD HTML//",
    "-//Netscape Comm. Corp.//DTD Strict HTML//",
    "-//O'Reilly and Associates//DTD HTML 2.0//",
    "-//O'Reilly and Associates//DTD HTML Extended 1.0//",
    "-//O'Reilly and Associates//DTD HTML Extended Relaxed 1.0//",
    "-//SQ//DTD HTML 2.0 HoTMetaL + extensions//",
    "-//SoftQuad Software//DTD HoTMetaL PRO 6.0::19990601::extensions to HTML 4.0//",
    "-//SoftQuad//DTD HoTMetaL PRO 4.0::19971010::extensions to HTML 4.0//",
    "-//Spyglass//DTD HTML 2.0 Extended//",
    "-//Sun Microsystems Corp.//DTD HotJava HTML//",
    "-//Sun Microsystems Corp.//DTD HotJava Strict HTML//",
    "-//W3C//DTD HTML 3 1995-03-24//",
    "-//W3C//DTD HTML 3.2 Draft//",
    "-//W3C//DTD HTML 3.2 Final//",
    "-//W3C//DTD HTML 3.2//",
    "-//W3C//DTD HTML 3.2S Draft//",
    "-//W3C//DTD HTML 4.0 Frameset//",
    "-//W3C//DTD HTML 4.0 Transitional//",
    "-//W3C//DTD HTML Experimental 19960712//",
    "-//W3C//DTD HTML Experimental 970421//",
    "-//W3C//DTD W3 HTML//",
    "-//W3O//DTD W3 HTML 3.0//",
    "-//WebTechs//DTD Mozilla HTML 2.0//",
    "-//WebTechs//DTD Mozilla HTML//",
};

// Checks go from the strongest result to the weakest, and the first hit decides. The name compares
// in lower case because the tokenizer delivers it that way, while identifiers are compared in any
// letter case.
Quirks DoctypeQuirks(const Tokenizer& t) {
  if (t.force_quirks() || t.name() != "html") return Quirks::kFull;
  std::string_view pub = t.public_id();
  std::string_view sys = t.system_id();
  if (t.has_public_id()) {
    if (base::EqualFoldAscii(pub, "-//W3O//DTD W3 HTML Strict 3.0//EN//") ||
        base::EqualFoldAscii(pub, "-/W3C/DTD HTML 4.0 Transitional/EN") ||
        base::EqualFoldAscii(pub, "HTML"))
      return Quirks::kFull;
    for (std::string_view p : kQuirkyPrefixes) {
      if (StartsWithFold(pub, p)) return Quirks::kFull;
    }
  }
  if (t.has_system_id() &&
      base::EqualFoldAscii(sys, "http://www.ibm.com/data/dtd/v11/ibmxhtml1-transitional.dtd"))
    return Quirks::kFull;
  bool html401 = t.has_public_id() && (StartsWithFold(pub, "-//W3C//DTD HTML 4.01 Frameset//") ||
                                       StartsWithFold(pub, "-//W3C//DTD HTML 4.01 Transitional//"));
  // The same HTML 4.01 public identifier means full quirks without a system identifier and limited
  // quirks with one, so this check must come before the one that returns kLimited.
  if (html401 && !t.has_system_id()) return Quirks::kFull;
  if (t.has_public_id() && (StartsWithFold(pub, "-//W3C//DTD XHTML 1.0 Frameset//") ||
                            StartsWithFold(pub, "-//W3C//DTD XHTML 1.0 Transitional//")))
    return Quirks::kLimited;
  if (html401) return Quirks::kLimited;
  return Quirks::kNo;
}

}  // namespace

// ---- The builder -------------------------------------------------------------

class TreeBuilder {
 public:
  // The node limit grows with the input, so a long document may have more nodes than a short one,
  // while markup that multiplies nodes out of proportion still hits it.
  TreeBuilder(std::string_view input, Document& doc)
      : tok_(input), doc_(doc), max_nodes_(kMaxNodesBase + kMaxNodesPerByte * input.size()) {
    tok_.set_tree_builder_mode(true);
  }

  // Prepares for parsing as if the input stood inside an element of this name. Has to be called
  // once, before Run. The context element is created but never put in the tree; it only answers
  // questions about the current node and the insertion mode.
  void SetFragmentContext(std::string_view name, Namespace ns) {
    fragment_ = true;
    context_ = doc_.CreateElement(name, ns);
    // Svg names may come in mixed case, such as foreignObject, while the table holds lower-case
    // names. An HTML context is looked up as given, so it must already be lower case.
    context_tag_ = ns == Namespace::kHtml  ? LookupTag(name)
                   : ns == Namespace::kSvg ? LookupTag(base::ToLowerAscii(name))
                                           : LookupTag(name);
    if (ns == Namespace::kMathMl && name == "annotation-xml") context_tag_ = kAnnotationXml;
    // The content of these elements is not ordinary markup, so the first token must already be
    // read in the right state. An svg title, for instance, holds normal markup, hence the
    // namespace check.
    if (ns == Namespace::kHtml) {
      switch (context_tag_) {
        case kTitle:
        case kTextarea:
          tok_.SwitchTo(Tokenizer::Mode::kRcdata, "");
          break;
        case kStyle:
        case kXmp:
        case kIframe:
        case kNoembed:
        case kNoframes:
          tok_.SwitchTo(Tokenizer::Mode::kRawText, "");
          break;
        case kScript:
          tok_.SwitchTo(Tokenizer::Mode::kScript, "");
          break;
        case kPlaintext:
          tok_.SwitchTo(Tokenizer::Mode::kPlaintext, "");
          break;
        default:
          break;
      }
    }
    // A root of its own takes the top-level nodes during parsing, so that the stack is never
    // without its html element. FinishFragment takes it away again.
    Node* root = NewElement("html", Namespace::kHtml, {});
    doc_.root()->AppendChild(root);
    Push(root, kHtml);
    if (ns == Namespace::kHtml && context_tag_ == kTemplate)
      template_modes_.push_back(Mode::kInTemplate);
    // Comes last because it reads the stack, the context and template_modes_ set up above.
    ResetInsertionMode();
  }

  // Feeds tokens to the handlers until the input ends or a limit is hit. On failure the tree is
  // left half built and the caller gets an error that wraps ErrTooComplex.
  base::Status Run() {
    while (error_.empty()) {
      Node* adjusted = AdjustedCurrentNode();
      // Set again before every token, because the last one may have entered or left foreign
      // content. `<![CDATA[` is text inside svg or math and a bogus comment elsewhere.
      tok_.set_cdata_allowed(adjusted != nullptr && adjusted->ns_ != Namespace::kHtml);
      if (!tok_.Next()) break;
      Token t;
      switch (tok_.type()) {
        case TokenType::kText:
          t.kind = Kind::kText;
          t.data = tok_.data();
          // A newline right after `<pre>`, `<listing>` or `<textarea>` is not content. Just one is
          // dropped: two newlines leave one.
          if (skip_newline_ && !t.data.empty() && t.data[0] == '\n') t.data.remove_prefix(1);
          break;
        case TokenType::kStartTag:
        case TokenType::kSelfClosingTag:
          t.kind = Kind::kStart;
          t.self_closing = tok_.type() == TokenType::kSelfClosingTag;
          t.name = tok_.name();
          t.tag = LookupTag(t.name);
          t.attrs = tok_.attributes();
          if (t.attrs.size() > kMaxAttributes) {
            Fail("more than %d attributes on one element", kMaxAttributes);
            // Continues the outer loop, whose condition then sees the error and ends it.
            continue;
          }
          break;
        case TokenType::kEndTag:
          t.kind = Kind::kEnd;
          t.name = tok_.name();
          t.tag = LookupTag(t.name);
          break;
        case TokenType::kComment:
          t.kind = Kind::kComment;
          t.data = tok_.data();
          break;
        case TokenType::kDoctype:
          t.kind = Kind::kDoctype;
          t.name = tok_.name();
          break;
      }
      // Cleared after any token, not just text, so the newline is dropped only when it directly
      // follows the start tag.
      skip_newline_ = false;
      // Text that consisted of the dropped newline alone has nothing left to insert, and must not
      // rebuild formatting elements or change the mode.
      if (t.kind == Kind::kText && t.data.empty()) continue;
      Dispatch(t);
    }
    if (error_.empty()) {
      // The end of input passes through the modes like a token and creates what is still missing.
      // Empty input goes from kInitial to kInBody in one Dispatch and yields html, head and body.
      Token eof;
      Dispatch(eof);
      // Parsing ends by closing whatever is still open.
      while (!stack_.empty()) Pop();
    }
    // Asked once more because the last steps can fail too: closing an option may copy nodes and
    // pass the node limit.
    if (!error_.empty()) return base::Errorf("%s: %w", error_, ErrTooComplex);
    return {};
  }

  // Moves the nodes out of the helper html element to the document itself. Call it only after a
  // successful Run. The loop ends because appending a child elsewhere takes it away from the root.
  void FinishFragment() {
    Node* root = doc_.root()->first_child();
    root->Remove();
    while (Node* c = root->first_child()) doc_.root()->AppendChild(c);
    doc_.fragment_ = true;
    doc_.quirks_ = false;
  }

 private:
  // The tag is kept beside the node so that searches need no name lookup. It does not tell the
  // namespace, which has to be read from the node.
  struct Open {
    Node* node;
    Tag tag;
  };
  // An entry stays after its element has left the stack; that is how `<b>` carries on in the next
  // paragraph. A marker is a null node that hides the entries before it.
  struct Formatting {
    Node* node;  // nullptr for a marker
    Tag tag;
    uint64_t attr_hash;
  };
  // A spot in the tree: before the node `before`, or at the end of `parent`.
  struct Place {
    Node* parent;
    Node* before;  // nullptr: append
  };

  template <typename... Args>
  void Fail(std::string_view fmt, const Args&... args) {
    // Keeps the first message. Work goes on until the next check of error_, so a later failure
    // must not hide the cause.
    if (error_.empty()) error_ = base::Sprintf(fmt, args...);
  }

  // ---- Nodes -------------------------------------------------------------

  Node* Count(Node* n) {
    // Every node goes through here, copies for selectedcontent included. The node is returned even
    // past the limit, so callers need no check; the loops stop on error_.
    if (++nodes_ > max_nodes_) Fail("more than %d nodes", max_nodes_);
    return n;
  }

  Node* NewElement(std::string_view name, Namespace ns, std::span<const Attribute> attrs) {
    Node* n = Count(doc_.NewNode(NodeType::kElement));
    n->name_.assign(name);
    n->ns_ = ns;
    // Copies the attributes, since the span may point into the tokenizer's buffers or into another
    // node.
    if (!attrs.empty()) n->attrs_.assign(attrs.begin(), attrs.end());
    return n;
  }

  // ---- The stack of open elements -------------------------------------

  void Push(Node* n, Tag tag) {
    // The element is pushed even when the limit is passed, so the caller finds the stack as it
    // expects; Run then ends at its next check.
    if (stack_.size() >= kMaxOpenElements) Fail("more than %d elements open", kMaxOpenElements);
    stack_.push_back(Open{n, tag});
    n->open_ = true;
    // counts_ must match the HTML entries of the stack exactly, since HasOnStack trusts it. Any
    // code that edits the stack directly has to keep it and the node's open_ flag in step.
    if (n->ns_ == Namespace::kHtml) ++counts_[static_cast<size_t>(tag)];
  }

  // Expects a stack that is not empty. What is needed of the entry is read before pop_back, which
  // ends the life of the reference `o`.
  void Pop() {
    Open& o = stack_.back();
    Node* n = o.node;
    n->open_ = false;
    if (n->ns_ == Namespace::kHtml) --counts_[static_cast<size_t>(o.tag)];
    bool option = o.tag == kOption && n->ns_ == Namespace::kHtml;
    stack_.pop_back();
    // An option's content is complete when it closes, so this is the moment to copy it. Documents
    // without a select skip the work.
    if (option && !selects_.empty()) MaybeCloneIntoSelectedContent(n);
  }

  // ---- select and selectedcontent ------------------------------------------
  //
  // A select shows its chosen option's content in its selectedcontent
  // element (if any): whenever the parser closes an option that is the
  // select's chosen one, the option's children are copied there.

  struct SelectState {
    Node* selectedcontent = nullptr;
    Node* chosen = nullptr;  // the option with "selected" last inserted, else the first
  };

  // Walks the tree and not the stack, so it also works for an option that has already been popped.
  static Node* NearestSelect(const Node* n) {
    for (Node* p = n->parent_; p != nullptr; p = p->parent_) {
      if (p->IsHtml("select")) return p;
    }
    return nullptr;
  }

  void NoteInserted(Node* el, Tag tag) {
    if (el->ns_ != Namespace::kHtml) return;
    if (tag == kSelect) {
      selects_.try_emplace(el);
      return;
    }
    // Nearly all insertions end here or at the tag test below, which keeps the bookkeeping cheap.
    if (selects_.empty()) return;
    bool selectedcontent = tag == kUnknown && el->name_ == "selectedcontent";
    if (tag != kOption && !selectedcontent) return;
    // Outside a select NearestSelect gives nullptr, which is never a key in the map, so the lookup
    // simply misses.
    auto it = selects_.find(NearestSelect(el));
    if (it == selects_.end()) return;
    if (selectedcontent) {
      // The first selectedcontent element of a select is the target; later ones are left alone.
      if (it->second.selectedcontent == nullptr) it->second.selectedcontent = el;
    } else if (it->second.chosen == nullptr || FindAttr(el->attrs_, "selected") != nullptr) {
      // With options A, B selected and C selected, chosen becomes A, then B, then C. Without any
      // `selected` attribute it stays at A.
      it->second.chosen = el;
    }
  }

  void MaybeCloneIntoSelectedContent(Node* option) {
    Node* select = NearestSelect(option);
    auto it = selects_.find(select);
    // Nothing is copied unless this very option is the chosen one and there is a target. A select
    // with `multiple` has no single choice to show.
    if (it == selects_.end() || it->second.chosen != option ||
        it->second.selectedcontent == nullptr || FindAttr(select->attrs_, "multiple") != nullptr)
      return;
    Node* target = it->second.selectedcontent;
    // An earlier chosen option may have been copied here already, so the old content goes first.
    target->RemoveChildren();
    // Deep copy, iteratively: each source node is copied under the copy of
    // its parent.
    std::vector<std::pair<const Node*, Node*>> todo;
    // Pushed from last to first, because the work list is taken from its end; the copies are then
    // appended in source order.
    for (const Node* c = option->last_child_; c != nullptr; c = c->prev_)
      todo.emplace_back(c, target);
    // The copy can be large and is made of counted nodes, so it stops as soon as the node limit
    // reports an error.
    while (!todo.empty() && error_.empty()) {
      auto [from, parent] = todo.back();
      todo.pop_back();
      Node* copy = Count(doc_.NewNode(from->type_));
      copy->ns_ = from->ns_;
      copy->name_ = from->name_;
      copy->data_ = from->data_;
      copy->attrs_ = from->attrs_;
      parent->AppendChild(copy);
      for (const Node* c = from->last_child_; c != nullptr; c = c->prev_)
        todo.emplace_back(c, copy);
    }
  }

  // Takes out one element wherever it is and leaves those above it open, unlike Pop and PopUntil.
  // Does nothing when the node is not on the stack. It does not copy option content either, which
  // happens in Pop.
  void RemoveFromStack(Node* n) {
    for (size_t i = stack_.size(); i-- > 0;) {
      if (stack_[i].node == n) {
        n->open_ = false;
        if (n->ns_ == Namespace::kHtml) --counts_[static_cast<size_t>(stack_[i].tag)];
        stack_.erase(stack_.begin() + static_cast<ptrdiff_t>(i));
        return;
      }
    }
  }

  // Searches from the top, where the wanted element usually is. SIZE_MAX means the node is not
  // open.
  size_t StackIndex(const Node* n) const {
    for (size_t i = stack_.size(); i-- > 0;) {
      if (stack_[i].node == n) return i;
    }
    return SIZE_MAX;
  }

  Node* Current() const { return stack_.empty() ? nullptr : stack_.back().node; }
  Tag CurrentTag() const { return stack_.empty() ? kUnknown : stack_.back().tag; }
  bool CurrentIs(Tag t) const {
    return !stack_.empty() && stack_.back().tag == t && stack_.back().node->ns_ == Namespace::kHtml;
  }
  static bool IsHtml(const Open& o, Tag t) { return o.tag == t && o.node->ns_ == Namespace::kHtml; }

  Node* AdjustedCurrentNode() const {
    // With just the helper root open, the context element counts as the current node. This is how
    // a fragment inside svg starts under the foreign content rules.
    if (fragment_ && stack_.size() == 1) return context_;
    return Current();
  }
  Tag AdjustedCurrentTag() const {
    if (fragment_ && stack_.size() == 1) return context_tag_;
    return CurrentTag();
  }

  // Answers for HTML elements anywhere on the stack, without regard to scope.
  bool HasOnStack(Tag t) const { return counts_[static_cast<size_t>(t)] > 0; }

  // The same name can be special in one namespace and not in another: `title` is special in HTML
  // and svg, `desc` in svg alone.
  static bool IsSpecial(const Open& o) {
    switch (o.node->ns_) {
      case Namespace::kHtml:
        return In(kSpecial, o.tag);
      case Namespace::kMathMl:
        return o.tag == kMi || o.tag == kMo || o.tag == kMn || o.tag == kMs || o.tag == kMtext ||
               o.tag == kAnnotationXml;
      case Namespace::kSvg:
        return o.tag == kForeignObject || o.tag == kDesc || o.tag == kTitle;
    }
    return false;
  }

  static bool IsScopeBoundary(const Open& o, Scope scope) {
    if (o.node->ns_ != Namespace::kHtml) {
      // Table scope looks straight through foreign elements; the other scopes stop at their
      // special ones.
      if (scope == Scope::kTable) return false;
      return IsSpecial(o);  // the foreign special elements are exactly the boundaries
    }
    switch (scope) {
      case Scope::kDefault:
        return In(kScopeHtml, o.tag);
      case Scope::kListItem:
        return In(kScopeHtml, o.tag) || o.tag == kOl || o.tag == kUl;
      case Scope::kButton:
        return In(kScopeHtml, o.tag) || o.tag == kButton;
      case Scope::kTable:
        return o.tag == kHtml || o.tag == kTable || o.tag == kTemplate;
    }
    return false;
  }

  // Whether an HTML element of this tag is open with no boundary above it. The target is tested
  // before the boundary, so a tag that is itself a boundary, such as table, can still be found.
  bool InScope(Tag t, Scope scope = Scope::kDefault) const {
    // The count gives the frequent "no" at once, without walking a deep stack.
    if (!HasOnStack(t)) return false;
    for (size_t i = stack_.size(); i-- > 0;) {
      if (IsHtml(stack_[i], t)) return true;
      if (IsScopeBoundary(stack_[i], scope)) return false;
    }
    return false;
  }

  // Like InScope, but for one particular node, where another element of the same tag would be the
  // wrong answer.
  bool NodeInScope(const Node* n) const {
    for (size_t i = stack_.size(); i-- > 0;) {
      if (stack_[i].node == n) return true;
      if (IsScopeBoundary(stack_[i], Scope::kDefault)) return false;
    }
    return false;
  }

  // Accepts any of the six headings, so `</h2>` can close an open `<h1>`.
  bool HeadingInScope() const {
    for (size_t i = stack_.size(); i-- > 0;) {
      if (stack_[i].node->ns_ == Namespace::kHtml && In(kHeadings, stack_[i].tag)) return true;
      if (IsScopeBoundary(stack_[i], Scope::kDefault)) return false;
    }
    return false;
  }

  // Pops up to and including the nearest HTML element of this tag. Callers make sure there is one
  // first; without it the loop would empty the whole stack.
  void PopUntil(Tag t) {
    while (!stack_.empty()) {
      bool done = IsHtml(stack_.back(), t);
      Pop();
      if (done) return;
    }
  }

  // Used where the node is already known, since a tag alone would not tell unknown elements apart.
  void PopUntilNode(const Node* n) {
    while (!stack_.empty()) {
      bool done = stack_.back().node == n;
      Pop();
      if (done) return;
    }
  }

  void PopUntilHeading() {
    while (!stack_.empty()) {
      bool done = stack_.back().node->ns_ == Namespace::kHtml && In(kHeadings, stack_.back().tag);
      Pop();
      if (done) return;
    }
  }

  // Pops elements whose end tag may be left out, stopping at the first other one. `except`
  // protects the element the caller is about to close by itself. With `li` above `b`, the li goes
  // and the b stays.
  void GenerateImpliedEndTags(Tag except = kUnknown) {
    while (!stack_.empty() && stack_.back().node->ns_ == Namespace::kHtml &&
           In(kImpliedEnd, stack_.back().tag) && stack_.back().tag != except)
      Pop();
  }

  void GenerateImpliedEndTagsThoroughly() {
    while (!stack_.empty() && stack_.back().node->ns_ == Namespace::kHtml &&
           In(kImpliedEndThorough, stack_.back().tag))
      Pop();
  }

  void ClosePElement() {
    // The p is spared here so that PopUntil still finds it. Needs an open p: callers check the
    // scope or insert one first.
    GenerateImpliedEndTags(kP);
    PopUntil(kP);
  }

  void ClosePIfInButtonScope() {
    if (InScope(kP, Scope::kButton)) ClosePElement();
  }

  // Leaves the nearest listed element as the current node. Every caller lists html, so the root
  // stops the loop at the latest.
  void ClearStackBackTo(TagSet tags) {
    while (!stack_.empty() &&
           !(stack_.back().node->ns_ == Namespace::kHtml && In(tags, stack_.back().tag)))
      Pop();
  }
  void ClearToTableContext() { ClearStackBackTo(MakeSet({kTable, kTemplate, kHtml})); }
  void ClearToTableBodyContext() {
    ClearStackBackTo(MakeSet({kTbody, kTfoot, kThead, kTemplate, kHtml}));
  }
  void ClearToRowContext() { ClearStackBackTo(MakeSet({kTr, kTemplate, kHtml})); }

  // ---- Active formatting elements ----------------------------------------

  void PushMarker() { formatting_.push_back(Formatting{nullptr, kUnknown, 0}); }

  void PushFormatting(Node* n, Tag tag) {
    // Compared first, so whole attribute lists are looked at only for entries that probably match.
    uint64_t hash = AttrHash(n->attrs_);
    // Noah's Ark: at most three equal entries since the last marker.
    size_t same = 0;
    size_t earliest = 0;
    for (size_t i = formatting_.size(); i-- > 0;) {
      const Formatting& f = formatting_[i];
      // Entries before a marker belong to an outer cell, caption or similar and do not count
      // towards the three.
      if (f.node == nullptr) break;
      if (f.tag == tag && f.attr_hash == hash && f.node->name_ == n->name_ &&
          SameAttrs(f.node->attrs_, n->attrs_)) {
        ++same;
        // The walk goes backwards, so this ends as the oldest equal entry. After `<b><b><b>`, a
        // fourth `<b>` removes the first entry from the list, while all four elements stay open.
        earliest = i;
      }
    }
    if (same >= 3) RemoveFormattingAt(earliest);
    formatting_.push_back(Formatting{n, tag, hash});
    n->formatting_ = true;
  }

  size_t FormattingIndex(const Node* n) const {
    for (size_t i = formatting_.size(); i-- > 0;) {
      if (formatting_[i].node == n) return i;
    }
    return SIZE_MAX;
  }

  // Not for markers, whose node is null. The flag mirrors membership of the list, and
  // ReopenBetween relies on it to skip a search.
  void RemoveFormattingAt(size_t i) {
    formatting_[i].node->formatting_ = false;
    formatting_.erase(formatting_.begin() + static_cast<ptrdiff_t>(i));
  }

  void RemoveFormatting(const Node* n) {
    size_t i = FormattingIndex(n);
    if (i != SIZE_MAX) RemoveFormattingAt(i);
  }

  // Removes entries down to the last marker, the marker included. Elements are not closed; they
  // just will not be reopened later. Without a marker the list ends up empty.
  void ClearFormattingToMarker() {
    while (!formatting_.empty()) {
      Formatting f = formatting_.back();
      formatting_.pop_back();
      if (f.node == nullptr) return;
      f.node->formatting_ = false;
    }
  }

  // Reopens formatting elements that were closed only because something around them closed. In
  // `<p><b>x<p>y` the second p closes the first along with its b; before y is inserted, a new b is
  // opened in the second p.
  void ReconstructFormatting() {
    if (formatting_.empty()) return;
    const Formatting& last = formatting_.back();
    // When the newest entry is still open or is a marker there is nothing to do, which is the
    // usual case for text.
    if (last.node == nullptr || last.node->open_) return;
    size_t i = formatting_.size() - 1;
    // Steps back to the oldest entry after the last marker or open element, since the elements
    // have to be reopened from the outside in.
    while (i > 0) {
      const Formatting& f = formatting_[i - 1];
      if (f.node == nullptr || f.node->open_) break;
      --i;
    }
    for (; i < formatting_.size(); ++i) {
      Formatting& f = formatting_[i];
      // InsertElement pushes the new element, so the next one lands inside it and the nesting of
      // the list is restored.
      Node* el = InsertElement(f.node->name_, Namespace::kHtml, f.tag, f.node->attrs_);
      // The entry now stands for the copy. The old node loses its flag, so that flags and list
      // agree.
      f.node->formatting_ = false;
      f.node = el;
      el->formatting_ = true;
      if (!error_.empty()) return;
    }
  }

  // ---- Insertion ------------------------------------------------------------

  Place AppropriatePlace(Node* target = nullptr) {
    if (target == nullptr) target = Current();
    // The detour applies while foster_parenting_ is set and the target is a table part. Inside a
    // cell the target is a td, so nodes go there as usual.
    if (foster_parenting_ && target->ns_ == Namespace::kHtml) {
      Tag tt = StackTagOf(target);
      if (tt == kTable || In(kTableSections, tt) || tt == kTr) {
        size_t last_template = SIZE_MAX;
        size_t last_table = SIZE_MAX;
        for (size_t i = stack_.size(); i-- > 0;) {
          if (last_template == SIZE_MAX && IsHtml(stack_[i], kTemplate)) last_template = i;
          if (last_table == SIZE_MAX && IsHtml(stack_[i], kTable)) last_table = i;
          if (last_template != SIZE_MAX && last_table != SIZE_MAX) break;
        }
        // A template opened inside the table takes the node itself, instead of letting it leave
        // the template.
        if (last_template != SIZE_MAX && (last_table == SIZE_MAX || last_template > last_table))
          return Place{stack_[last_template].node, nullptr};
        // Without a table on the stack, as can happen in a fragment, the node goes to the root.
        if (last_table == SIZE_MAX) return Place{stack_[0].node, nullptr};
        Node* table = stack_[last_table].node;
        // The usual case: the node lands directly before the table. `<table>x` gives the text x
        // followed by the table.
        if (table->parent_ != nullptr) return Place{table->parent_, table};
        // The table is no longer in the tree, so its neighbour below on the stack takes the node
        // instead.
        return Place{stack_[last_table - 1].node, nullptr};
      }
    }
    return Place{target, nullptr};
  }

  // The current node is by far the commonest question and is answered without a search. A node
  // that has left the stack is looked up by its name.
  Tag StackTagOf(const Node* n) const {
    if (!stack_.empty() && stack_.back().node == n) return stack_.back().tag;
    size_t i = StackIndex(n);
    return i == SIZE_MAX ? LookupTag(n->name_) : stack_[i].tag;
  }

  static void InsertAt(const Place& p, Node* n) { p.parent->InsertBefore(n, p.before); }

  Node* InsertElement(std::string_view name, Namespace ns, Tag tag,
                      std::span<const Attribute> attrs) {
    // The place is found before the push, since it depends on the current node. NoteInserted comes
    // last because it walks up from the element through its parents.
    Place p = AppropriatePlace();
    Node* el = NewElement(name, ns, attrs);
    InsertAt(p, el);
    Push(el, tag);
    NoteInserted(el, tag);
    return el;
  }

  Node* InsertHtml(const Token& t) {
    return InsertElement(t.name, Namespace::kHtml, t.tag, t.attrs);
  }

  void InsertText(std::string_view s) {
    if (s.empty()) return;
    Place p = AppropriatePlace();
    // A document cannot hold text, so it is dropped there.
    if (p.parent->type_ == NodeType::kDocument) return;
    // Text joins a text node directly before the insertion point. Several tokens, or text moved
    // out of a table in pieces, thus form one node and count once towards the limit.
    Node* prev = p.before ? p.before->prev_ : p.parent->last_child_;
    if (prev != nullptr && prev->type_ == NodeType::kText) {
      prev->data_.append(s);
      return;
    }
    Node* n = Count(doc_.NewNode(NodeType::kText));
    n->data_.assign(s);
    InsertAt(p, n);
  }

  // An explicit parent is for comments outside the normal flow, such as those before `<html>` or
  // after `</body>`.
  void InsertComment(std::string_view data, Node* parent = nullptr) {
    Node* n = Count(doc_.NewNode(NodeType::kComment));
    n->data_.assign(data);
    if (parent != nullptr) {
      parent->AppendChild(n);
    } else {
      InsertAt(AppropriatePlace(), n);
    }
  }

  void InsertForeign(const Token& t, Namespace ns) {
    std::string name(t.name);
    // Copied because the adjustments below change names that belong to the tokenizer. Svg names
    // get their mixed case back, as the tokenizer lower-cased them.
    std::vector<Attribute> attrs(t.attrs.begin(), t.attrs.end());
    if (ns == Namespace::kSvg) {
      AdjustSvgTagName(name);
      AdjustSvgAttributes(attrs);
    } else if (ns == Namespace::kMathMl) {
      AdjustMathMlAttributes(attrs);
    }
    InsertElement(name, ns, t.tag, attrs);
    // In foreign content `/>` really closes the element: `<svg><path/><g>` makes the two siblings.
    if (t.self_closing) Pop();
  }

  void RawTextElement(const Token& t, Tokenizer::Mode mode) {
    InsertHtml(t);
    // Has to happen before the next token is read; otherwise the content would be split into tags.
    tok_.SwitchTo(mode, t.name);
    // InText returns to this mode at the end tag. It is the mode the parser was in and not the one
    // whose rules were borrowed, so a script after the head returns to kAfterHead.
    original_mode_ = mode_;
    mode_ = Mode::kText;
  }

  // Existing values win: a second `<html lang=b>` does not change `lang=a`, but does add
  // attributes that are new.
  void AddMissingAttributes(Node* el, std::span<const Attribute> attrs) {
    for (const Attribute& a : attrs) {
      if (FindAttr(el->attrs_, a.name) == nullptr) el->attrs_.push_back(a);
    }
  }

  // ---- Dispatch -----------------------------------------------------------

  bool IsMathMlTextIntegrationPoint(const Node* n, Tag tag) const {
    return n->ns_ == Namespace::kMathMl &&
           (tag == kMi || tag == kMo || tag == kMn || tag == kMs || tag == kMtext);
  }

  bool IsHtmlIntegrationPoint(const Node* n, Tag tag) const {
    if (n->ns_ == Namespace::kSvg) return tag == kForeignObject || tag == kDesc || tag == kTitle;
    // annotation-xml holds HTML just when its encoding attribute says so, in any letter case.
    if (n->ns_ == Namespace::kMathMl && tag == kAnnotationXml) {
      const Attribute* enc = FindAttr(n->attrs_, "encoding");
      return enc != nullptr && (base::EqualFoldAscii(enc->value, "text/html") ||
                                base::EqualFoldAscii(enc->value, "application/xhtml+xml"));
    }
    return false;
  }

  // Chooses between the HTML rules and the foreign ones by the adjusted current node. A `<p>`
  // directly in svg goes to the foreign rules, but inside the svg's desc it follows the HTML
  // rules, because desc is an integration point.
  bool UseHtmlRules(const Token& t) const {
    Node* n = AdjustedCurrentNode();
    if (n == nullptr || n->ns_ == Namespace::kHtml || t.kind == Kind::kEof) return true;
    Tag tag = AdjustedCurrentTag();
    if (IsMathMlTextIntegrationPoint(n, tag)) {
      // mglyph and malignmark are the two tags that stay MathML inside a text integration point.
      if (t.kind == Kind::kStart && t.tag != kMglyph && t.tag != kMalignmark) return true;
      if (t.kind == Kind::kText) return true;
    }
    if (n->ns_ == Namespace::kMathMl && tag == kAnnotationXml && t.kind == Kind::kStart &&
        t.tag == kSvg)
      return true;
    if (IsHtmlIntegrationPoint(n, tag) && (t.kind == Kind::kStart || t.kind == Kind::kText))
      return true;
    // End tags and comments at an integration point still take the foreign rules.
    return false;
  }

  void Dispatch(Token& t) {
    // Rules and mode are chosen anew each round, since the last handler may have popped foreign
    // elements or switched the mode. A new handler must change something before it returns true,
    // or this loop does not end.
    while (error_.empty()) {
      bool again = UseHtmlRules(t) ? Process(mode_, t) : ProcessForeign(t);
      if (!again) return;
    }
  }

  // Each handler returns true when the token (for text: what is left of
  // it) must be processed again in the now current insertion mode.
  bool Process(Mode mode, Token& t) {
    switch (mode) {
      case Mode::kInitial:
        return Initial(t);
      case Mode::kBeforeHtml:
        return BeforeHtml(t);
      case Mode::kBeforeHead:
        return BeforeHead(t);
      case Mode::kInHead:
        return InHead(t);
      case Mode::kInHeadNoscript:
        return InHeadNoscript(t);
      case Mode::kAfterHead:
        return AfterHead(t);
      case Mode::kInBody:
        return InBody(t);
      case Mode::kText:
        return InText(t);
      case Mode::kInTable:
        return InTable(t);
      case Mode::kInTableText:
        return InTableText(t);
      case Mode::kInCaption:
        return InCaption(t);
      case Mode::kInColumnGroup:
        return InColumnGroup(t);
      case Mode::kInTableBody:
        return InTableBody(t);
      case Mode::kInRow:
        return InRow(t);
      case Mode::kInCell:
        return InCell(t);
      case Mode::kInTemplate:
        return InTemplate(t);
      case Mode::kAfterBody:
        return AfterBody(t);
      case Mode::kInFrameset:
        return InFrameset(t);
      case Mode::kAfterFrameset:
        return AfterFrameset(t);
      case Mode::kAfterAfterBody:
        return AfterAfterBody(t);
      case Mode::kAfterAfterFrameset:
        return AfterAfterFrameset(t);
    }
    return false;
  }

  // Works out the mode from the stack, topmost element first, after a table or template closes and
  // the mode before it is not recorded. For `html, body, table, tbody, tr, td` with an inner table
  // just closed, the td gives kInCell.
  void ResetInsertionMode() {
    for (size_t i = stack_.size(); i-- > 0;) {
      bool last = i == 0;
      Node* node = stack_[i].node;
      Tag tag = stack_[i].tag;
      // The bottom entry of a fragment is just the helper root, so the context element speaks for
      // it.
      if (last && fragment_) {
        node = context_;
        tag = context_tag_;
      }
      if (node->ns_ == Namespace::kHtml) {
        switch (tag) {
          case kTd:
          case kTh:
            // At the bottom this is a context element and no open cell, so there is nothing for
            // kInCell to close; the body rules apply.
            if (!last) {
              mode_ = Mode::kInCell;
              return;
            }
            break;
          case kTr:
            mode_ = Mode::kInRow;
            return;
          case kTbody:
          case kThead:
          case kTfoot:
            mode_ = Mode::kInTableBody;
            return;
          case kCaption:
            mode_ = Mode::kInCaption;
            return;
          case kColgroup:
            mode_ = Mode::kInColumnGroup;
            return;
          case kTable:
            mode_ = Mode::kInTable;
            return;
          case kTemplate:
            // The innermost template remembers which mode its content was in. The entry is made
            // where the template is opened, and for a template context in SetFragmentContext.
            mode_ = template_modes_.empty() ? Mode::kInBody : template_modes_.back();
            return;
          case kHead:
            if (!last) {
              mode_ = Mode::kInHead;
              return;
            }
            break;
          case kBody:
            mode_ = Mode::kInBody;
            return;
          case kFrameset:
            mode_ = Mode::kInFrameset;
            return;
          case kHtml:
            // A missing head means it has not been seen yet, as in a fragment whose context is
            // html.
            mode_ = head_ == nullptr ? Mode::kBeforeHead : Mode::kAfterHead;
            return;
          default:
            break;
        }
      }
      if (last) {
        mode_ = Mode::kInBody;
        return;
      }
    }
    mode_ = Mode::kInBody;
  }

  // ---- Insertion modes -----------------------------------------------------

  bool Initial(Token& t) {
    // White space before the doctype vanishes and comments go to the document. Anything else means
    // there is no doctype, and the token is repeated in the next mode.
    switch (t.kind) {
      case Kind::kText: {
        size_t n = LeadingSpace(t.data);
        t.data.remove_prefix(n);
        if (t.data.empty()) return false;
        break;
      }
      case Kind::kComment:
        InsertComment(t.data, doc_.root());
        return false;
      case Kind::kDoctype: {
        // CreateDoctype gets the name and identifiers straight from the tokenizer, because Token
        // has no fields for them. That works as long as no further token has been read.
        Node* dt = Count(doc_.CreateDoctype(tok_.has_name() ? tok_.name() : std::string_view(),
                                            tok_.public_id(), tok_.system_id()));
        doc_.root()->AppendChild(dt);
        quirks_ = DoctypeQuirks(tok_);
        doc_.quirks_ = quirks_ == Quirks::kFull;
        mode_ = Mode::kBeforeHtml;
        return false;
      }
      default:
        break;
    }
    // Input without a doctype is parsed in full quirks mode, which among other things lets a table
    // stay inside a paragraph.
    quirks_ = Quirks::kFull;
    doc_.quirks_ = true;
    mode_ = Mode::kBeforeHtml;
    return true;
  }

  bool BeforeHtml(Token& t) {
    switch (t.kind) {
      case Kind::kDoctype:
        return false;
      case Kind::kComment:
        InsertComment(t.data, doc_.root());
        return false;
      case Kind::kText:
        t.data.remove_prefix(LeadingSpace(t.data));
        if (t.data.empty()) return false;
        break;
      case Kind::kStart:
        if (t.tag == kHtml) {
          // Not InsertHtml: the stack is still empty, so there is no current node to insert into,
          // and the root is attached to the document directly.
          Node* el = NewElement("html", Namespace::kHtml, t.attrs);
          doc_.root()->AppendChild(el);
          Push(el, kHtml);
          mode_ = Mode::kBeforeHead;
          return false;
        }
        break;
      case Kind::kEnd:
        // These four end tags imply the missing elements and are repeated later; any other is
        // ignored here.
        if (t.tag != kHead && t.tag != kBody && t.tag != kHtml && t.tag != kBr) return false;
        break;
      case Kind::kEof:
        break;
    }
    Node* el = NewElement("html", Namespace::kHtml, {});
    doc_.root()->AppendChild(el);
    Push(el, kHtml);
    mode_ = Mode::kBeforeHead;
    return true;
  }

  bool BeforeHead(Token& t) {
    switch (t.kind) {
      case Kind::kText:
        t.data.remove_prefix(LeadingSpace(t.data));
        if (t.data.empty()) return false;
        break;
      case Kind::kComment:
        InsertComment(t.data);
        return false;
      case Kind::kDoctype:
        return false;
      case Kind::kStart:
        if (t.tag == kHtml) return InBody(t);
        if (t.tag == kHead) {
          // head_ is remembered because AfterHead may have to reopen the head for late elements.
          head_ = InsertHtml(t);
          mode_ = Mode::kInHead;
          return false;
        }
        break;
      case Kind::kEnd:
        if (t.tag != kHead && t.tag != kBody && t.tag != kHtml && t.tag != kBr) return false;
        break;
      case Kind::kEof:
        break;
    }
    head_ = InsertHtml(StartTag(kHead));
    mode_ = Mode::kInHead;
    return true;
  }

  bool InHead(Token& t) {
    switch (t.kind) {
      case Kind::kText: {
        size_t n = LeadingSpace(t.data);
        // White space stays in the head; the rest of the token ends the head and is repeated, in
        // the end, in the body.
        InsertText(t.data.substr(0, n));
        t.data.remove_prefix(n);
        if (t.data.empty()) return false;
        break;
      }
      case Kind::kComment:
        InsertComment(t.data);
        return false;
      case Kind::kDoctype:
        return false;
      case Kind::kStart:
        if (std::optional<bool> done = InHeadStart(t)) return *done;
        break;
      case Kind::kEnd:
        if (std::optional<bool> done = InHeadEnd(t)) return *done;
        break;
      case Kind::kEof:
        break;
    }
    // Closes the head, so the head must be the current node here. Other modes that borrow this
    // handler pass only tags and comments that return above and never get this far.
    Pop();
    mode_ = Mode::kAfterHead;
    return true;
  }

  // A start tag in the head: whether to reprocess it, or nullopt for one
  // that ends the head.
  std::optional<bool> InHeadStart(Token& t) {
    switch (t.tag) {
      // The body rules merge the attributes into the root that already exists.
      case kHtml:
        return InBody(t);
      case kBase:
      case kBasefont:
      case kBgsound:
      case kLink:
      case kMeta:
        InsertHtml(t);
        Pop();
        return false;
      case kTitle:
        RawTextElement(t, Tokenizer::Mode::kRcdata);
        return false;
      case kNoscript:
        InsertHtml(t);
        // Noscript content is parsed as markup, which is how documents are read with scripting
        // off.
        mode_ = Mode::kInHeadNoscript;
        return false;
      case kNoframes:
      case kStyle:
        RawTextElement(t, Tokenizer::Mode::kRawText);
        return false;
      case kScript:
        RawTextElement(t, Tokenizer::Mode::kScript);
        return false;
      case kTemplate:
        InsertHtml(t);
        // The marker, the entry in template_modes_ and the open element belong together. The end
        // of the template undoes all three, and so does the end of input in InTemplate.
        PushMarker();
        frameset_ok_ = false;
        mode_ = Mode::kInTemplate;
        template_modes_.push_back(Mode::kInTemplate);
        return false;
      case kHead:
        return false;
      default:
        return std::nullopt;
    }
  }

  // An end tag in the head, likewise.
  std::optional<bool> InHeadEnd(Token& t) {
    switch (t.tag) {
      case kHead:
        Pop();
        mode_ = Mode::kAfterHead;
        return false;
      case kBody:
      case kHtml:
      case kBr:
        return std::nullopt;
      case kTemplate:
        // Without an open template there is no marker or mode entry of its own, so a stray end tag
        // must not reach the pops below. A template used as fragment context is not on the stack
        // and is not closed either.
        if (!HasOnStack(kTemplate)) return false;
        GenerateImpliedEndTagsThoroughly();
        PopUntil(kTemplate);
        ClearFormattingToMarker();
        template_modes_.pop_back();
        ResetInsertionMode();
        return false;
      default:
        return false;
    }
  }

  bool InHeadNoscript(Token& t) {
    switch (t.kind) {
      case Kind::kDoctype:
        return false;
      case Kind::kText: {
        size_t n = LeadingSpace(t.data);
        InsertText(t.data.substr(0, n));
        t.data.remove_prefix(n);
        if (t.data.empty()) return false;
        break;
      }
      case Kind::kComment:
        // The head rules give the same result for these, so they are borrowed.
        return InHead(t);
      case Kind::kStart:
        switch (t.tag) {
          case kHtml:
            return InBody(t);
          case kBasefont:
          case kBgsound:
          case kLink:
          case kMeta:
          case kNoframes:
          case kStyle:
            return InHead(t);
          case kHead:
          case kNoscript:
            return false;
          default:
            break;
        }
        break;
      case Kind::kEnd:
        if (t.tag == kNoscript) {
          Pop();
          mode_ = Mode::kInHead;
          return false;
        }
        if (t.tag != kBr) return false;
        break;
      case Kind::kEof:
        break;
    }
    // Anything that may not stand in a head noscript closes it and is tried again in the head.
    Pop();
    mode_ = Mode::kInHead;
    return true;
  }

  bool AfterHead(Token& t) {
    switch (t.kind) {
      case Kind::kText: {
        size_t n = LeadingSpace(t.data);
        InsertText(t.data.substr(0, n));
        t.data.remove_prefix(n);
        if (t.data.empty()) return false;
        break;
      }
      case Kind::kComment:
        InsertComment(t.data);
        return false;
      case Kind::kDoctype:
        return false;
      case Kind::kStart:
        switch (t.tag) {
          case kHtml:
            return InBody(t);
          case kBody:
            InsertHtml(t);
            frameset_ok_ = false;
            mode_ = Mode::kInBody;
            return false;
          case kFrameset:
            InsertHtml(t);
            mode_ = Mode::kInFrameset;
            return false;
          case kBase:
          case kBasefont:
          case kBgsound:
          case kLink:
          case kMeta:
          case kNoframes:
          case kScript:
          case kStyle:
          case kTemplate:
          case kTitle: {
            Node* head = head_;
            // A late `<script>` or `<style>` still goes into the head, so the closed head is put
            // back on the stack for one token.
            Push(head, kHead);
            bool again = InHead(t);
            // Not Pop, because the element just inserted may still be open above the head, as a
            // script or template is. It stays open while the head goes.
            RemoveFromStack(head);
            return again;
          }
          case kHead:
            return false;
          default:
            break;
        }
        break;
      case Kind::kEnd:
        if (t.tag == kTemplate) return InHead(t);
        if (t.tag != kBody && t.tag != kHtml && t.tag != kBr) return false;
        break;
      case Kind::kEof:
        break;
    }
    // No body tag was given, so one is made. frameset_ok_ is left alone, unlike for a written
    // `<body>`, so a later `<frameset>` can still replace this body.
    InsertHtml(StartTag(kBody));
    mode_ = Mode::kInBody;
    return true;
  }

  void BodyText(std::string_view s) {
    std::string clean;
    if (s.find('\0') != std::string_view::npos) {
      // `clean` lives outside the block because `s` goes on viewing it afterwards.
      std::erase(clean.assign(s), '\0');
      s = clean;
      // Text of NULs alone must leave no trace, so it does not reopen formatting elements.
      if (s.empty()) return;
    }
    ReconstructFormatting();
    InsertText(s);
    // Visible text rules out a later `<frameset>`; white space does not.
    if (frameset_ok_ && !AllSpace(s)) frameset_ok_ = false;
  }

  // "Any other end tag" in body.
  void AnyOtherEndTag(const Token& t) {
    for (size_t i = stack_.size(); i-- > 0;) {
      const Open& o = stack_[i];
      bool match = o.node->ns_ == Namespace::kHtml &&
                   (t.tag != kUnknown ? o.tag == t.tag : o.node->name_ == t.name);
      if (match) {
        // Saved because popping makes the reference `o` invalid.
        Node* n = o.node;
        GenerateImpliedEndTags(t.tag);
        PopUntilNode(n);
        return;
      }
      // A special element shields what is below it: in `<span><div></span>` the end tag does
      // nothing, as the div comes first.
      if (IsSpecial(o)) return;
    }
  }

  // The inner loop of the adoption agency: walks up the stack from the
  // furthest block (at `fb`) to the formatting element `fe`, dropping the
  // elements that are not formatting ones (and those past the third) and
  // replacing the rest with fresh copies, each the parent of the one below.
  // Returns the topmost of that chain; `bookmark` follows the list.
  Node* ReopenBetween(const Node* fe, size_t fb, size_t* bookmark) {
    Node* furthest = stack_[fb].node;
    Node* last = furthest;
    size_t ni = fb;
    for (int inner = 1;; ++inner) {
      // Counting down works with the erase below too: entries above move down by one, and the next
      // one to look at is still directly below.
      --ni;
      Node* node = stack_[ni].node;
      if (node == fe) break;
      size_t li = node->formatting_ ? FormattingIndex(node) : SIZE_MAX;
      // From the fourth element on, entries leave the list as well, which bounds how many copies
      // one end tag can make.
      if (inner > 3 && li != SIZE_MAX) {
        RemoveFormattingAt(li);
        // An entry before the bookmark is gone, so the bookmark moves down with the rest.
        if (li < *bookmark) --*bookmark;
        li = SIZE_MAX;
      }
      if (li == SIZE_MAX) {
        // Taken off the stack without a copy; the element stays in the tree where it was.
        node->open_ = false;
        if (node->ns_ == Namespace::kHtml) --counts_[static_cast<size_t>(stack_[ni].tag)];
        stack_.erase(stack_.begin() + static_cast<ptrdiff_t>(ni));
        continue;
      }
      Node* el = NewElement(node->name_, Namespace::kHtml, node->attrs_);
      node->formatting_ = false;
      node->open_ = false;
      formatting_[li].node = el;
      el->formatting_ = true;
      // The copy takes over the stack slot and the list entry. The tag is the same, so counts_
      // needs no change.
      stack_[ni].node = el;
      el->open_ = true;
      // On the first copy the bookmark moves right behind its entry, so that the element made by
      // AdoptionAgency later stands after it in the list.
      if (last == furthest) *bookmark = li + 1;
      el->AppendChild(last);
      last = el;
    }
    return last;
  }

  // Returns false when the caller must act as for any other end tag.
  bool AdoptionAgency(const Token& t) {
    Tag subject = t.tag;
    // The element is the current node and is no longer in the list, so a plain pop is all that is
    // needed.
    if (CurrentIs(subject) && !Current()->formatting_) {
      Pop();
      return true;
    }
    // Repairs wrongly nested formatting. In `<b>1<p>2</b>3` the p is moved out behind the b and
    // its content is wrapped in a new b, giving `<b>1</b><p><b>2</b>3</p>`. A second round then
    // closes the new b. Eight rounds are the limit.
    for (int outer = 0; outer < 8; ++outer) {
      size_t fi = SIZE_MAX;
      for (size_t i = formatting_.size(); i-- > 0;) {
        if (formatting_[i].node == nullptr) break;
        if (formatting_[i].tag == subject) {
          fi = i;
          break;
        }
      }
      if (fi == SIZE_MAX) return false;
      Node* fe = formatting_[fi].node;
      // In the list but already closed, so there is nothing to repair; the entry just must not be
      // reopened any more.
      if (!fe->open_) {
        RemoveFormattingAt(fi);
        return true;
      }
      // Behind a scope boundary, such as a table cell's edge, the end tag is ignored.
      if (!NodeInScope(fe)) return true;
      size_t si = StackIndex(fe);
      size_t fb = SIZE_MAX;
      // The lowest special element above the formatting element. It is the one that cannot stay
      // inside and has to be moved out.
      for (size_t i = si + 1; i < stack_.size(); ++i) {
        if (IsSpecial(stack_[i])) {
          fb = i;
          break;
        }
      }
      // Nothing special was opened inside, so the nesting is sound and closing up to the element
      // is enough. `<b><i>x</b>` ends here; the i stays in the list and is reopened for later
      // text.
      if (fb == SIZE_MAX) {
        PopUntilNode(fe);
        RemoveFormatting(fe);
        return true;
      }
      // The element around the formatting one receives the moved part. Index si - 1 exists because
      // the root html is below.
      Node* common = stack_[si - 1].node;
      Node* furthest = stack_[fb].node;
      size_t bookmark = fi;
      Node* last = ReopenBetween(fe, fb, &bookmark);
      // Goes through AppropriatePlace so that, inside a table, the moved part is placed before the
      // table and not in it.
      InsertAt(AppropriatePlace(common), last);
      Formatting fentry = formatting_[fi];
      Node* el = NewElement(fe->name_, Namespace::kHtml, fe->attrs_);
      while (Node* c = furthest->first_child_) el->AppendChild(c);
      furthest->AppendChild(el);
      fi = FormattingIndex(fe);
      RemoveFormattingAt(fi);
      // Removing the old entry shifts the ones behind it. With the entry at 2 and the bookmark at
      // 4, the new one belongs at 3.
      if (fi < bookmark) --bookmark;
      formatting_.insert(formatting_.begin() + static_cast<ptrdiff_t>(bookmark),
                         Formatting{el, fentry.tag, fentry.attr_hash});
      el->formatting_ = true;
      RemoveFromStack(fe);
      // ReopenBetween and the removal above have shifted the stack, so the index is looked up
      // again. The copy goes directly above the furthest block, which is its parent in the tree.
      fb = StackIndex(furthest);
      stack_.insert(stack_.begin() + static_cast<ptrdiff_t>(fb + 1), Open{el, fentry.tag});
      el->open_ = true;
      // The entry is inserted by hand and not through Push, so flag and count are set here.
      ++counts_[static_cast<size_t>(fentry.tag)];
      if (!error_.empty()) return true;
    }
    return true;
  }

  bool InBody(Token& t) {
    switch (t.kind) {
      case Kind::kText:
        BodyText(t.data);
        return false;
      case Kind::kComment:
        InsertComment(t.data);
        return false;
      case Kind::kDoctype:
        return false;
      case Kind::kEof:
        // Open templates have to be closed one by one before the input can end.
        if (!template_modes_.empty()) return InTemplate(t);
        return false;
      case Kind::kStart:
        return InBodyStart(t);
      case Kind::kEnd:
        return InBodyEnd(t);
    }
    return false;
  }

  // A start tag in body: the tag's group picks the step. Every step answers
  // whether the token is to be processed again.
  bool InBodyStart(Token& t) {
    Tag tag = t.tag;
    // The sets do not overlap, so the order of these tests does not matter; a tag in none of them
    // falls to the switch.
    if (In(kHeadStartTags, tag)) return InHead(t);
    if (In(kBlockStartTags, tag)) return StartBlock(t);
    if (In(kHeadings, tag)) return StartHeading(t);
    if (In(kPlainFormatting, tag)) return StartFormatting(t);
    if (In(kVoidStartTags, tag)) return StartVoid(t);
    if (In(kTableStartTags, tag)) return false;  // table parts outside a table
    switch (tag) {
      case kHtml:
        return StartHtmlInBody(t);
      case kBody:
        return StartBodyInBody(t);
      case kFrameset:
        return StartFrameset(t);
      case kPre:
      case kListing:
        return StartPre(t);
      case kForm:
        return StartForm(t);
      case kLi:
      case kDd:
      case kDt:
        return StartListItem(t);
      case kPlaintext:
        return StartPlaintext(t);
      case kButton:
        return StartButton(t);
      case kA:
        return StartAnchor(t);
      case kNobr:
        return StartNobr(t);
      case kApplet:
      case kMarquee:
      case kObject:
        return StartMarked(t);
      case kTable:
        return StartTable(t);
      case kInput:
        return StartInput(t);
      case kParam:
      case kSource:
      case kTrack:
        InsertHtml(t);
        Pop();
        return false;
      case kHr:
        return StartHr(t);
      case kImage:
        // `<image>` is treated as `<img>`. The name has to change too, because the element is
        // named after it and not after the tag.
        t.tag = kImg;
        t.name = "img";
        return true;
      case kTextarea:
        return StartTextarea(t);
      case kXmp:
      case kIframe:
      case kNoembed:
        return StartRawText(t);
      case kSelect:
        return StartSelect(t);
      case kOption:
      case kOptgroup:
        return StartOption(t);
      case kRb:
      case kRtc:
      case kRp:
      case kRt:
        return StartRuby(t);
      case kMath:
      case kSvg:
        ReconstructFormatting();
        InsertForeign(t, tag == kMath ? Namespace::kMathMl : Namespace::kSvg);
        return false;
      default:
        ReconstructFormatting();
        InsertHtml(t);
        return false;
    }
  }

  // <html> merges its attributes into the root element.
  bool StartHtmlInBody(const Token& t) {
    // Inside a template the tag is ignored, so template content cannot alter the document's root.
    if (HasOnStack(kTemplate)) return false;
    AddMissingAttributes(stack_[0].node, t.attrs);
    return false;
  }

  // A second <body> merges its attributes into the first.
  bool StartBodyInBody(const Token& t) {
    if (stack_.size() < 2 || !IsHtml(stack_[1], kBody) || HasOnStack(kTemplate)) return false;
    frameset_ok_ = false;
    AddMissingAttributes(stack_[1].node, t.attrs);
    return false;
  }

  // <frameset> replaces a body that holds nothing yet.
  bool StartFrameset(const Token& t) {
    // Position 1 holds the body when there is one. Once text or certain elements have cleared
    // frameset_ok_, the frameset is ignored.
    if (stack_.size() < 2 || !IsHtml(stack_[1], kBody) || !frameset_ok_) return false;
    // Takes the body out of the tree with everything in it, then closes all but the root, so that
    // the frameset becomes a child of html.
    stack_[1].node->Remove();
    while (stack_.size() > 1) Pop();
    InsertHtml(t);
    mode_ = Mode::kInFrameset;
    return false;
  }

  // A block element closes an open paragraph.
  bool StartBlock(const Token& t) {
    ClosePIfInButtonScope();
    InsertHtml(t);
    return false;
  }

  // A heading also closes a heading it would nest in.
  bool StartHeading(const Token& t) {
    ClosePIfInButtonScope();
    // `<h1>a<h2>b` gives two siblings. Only a heading that is the current node is closed; one
    // further down stays open.
    if (Current()->ns_ == Namespace::kHtml && In(kHeadings, CurrentTag())) Pop();
    InsertHtml(t);
    return false;
  }

  bool StartPre(const Token& t) {
    ClosePIfInButtonScope();
    InsertHtml(t);
    // Acts on the very next token in Run, which is the only one that can start directly after the
    // tag.
    skip_newline_ = true;
    frameset_ok_ = false;
    return false;
  }

  // Forms do not nest, outside templates.
  bool StartForm(const Token& t) {
    if (form_ != nullptr && !HasOnStack(kTemplate)) return false;
    ClosePIfInButtonScope();
    Node* el = InsertHtml(t);
    // Inside a template the pointer stays untouched, because forms there are found on the stack.
    if (!HasOnStack(kTemplate)) form_ = el;
    return false;
  }

  // <li>, <dd> and <dt> close the open item of their kind first, unless a
  // special element other than address, div or p lies between.
  bool StartListItem(const Token& t) {
    frameset_ok_ = false;
    for (size_t i = stack_.size(); i-- > 0;) {
      const Open& o = stack_[i];
      // dd and dt close each other, while li closes li alone. In `<li>a<li>b` the first is closed;
      // in `<li><ul><li>` the ul is special and stops the search, so the outer item stays open.
      bool hit = o.node->ns_ == Namespace::kHtml &&
                 (t.tag == kLi ? o.tag == kLi : (o.tag == kDd || o.tag == kDt));
      if (hit) {
        // Copied out because the pops invalidate the reference `o`.
        Tag tag = o.tag;
        GenerateImpliedEndTags(tag);
        PopUntil(tag);
        break;
      }
      if (IsSpecial(o) &&
          !(o.node->ns_ == Namespace::kHtml && (o.tag == kAddress || o.tag == kDiv || o.tag == kP)))
        break;
    }
    ClosePIfInButtonScope();
    InsertHtml(t);
    return false;
  }

  bool StartPlaintext(const Token& t) {
    ClosePIfInButtonScope();
    InsertHtml(t);
    // Nothing ends this state: the rest of the input arrives as text in the body.
    tok_.SwitchTo(Tokenizer::Mode::kPlaintext, "plaintext");
    return false;
  }

  // Buttons do not nest: an open one is closed first.
  bool StartButton(const Token& t) {
    if (InScope(kButton)) {
      GenerateImpliedEndTags();
      PopUntil(kButton);
    }
    // Comes after closing the old button, so that formatting cut off by it is reopened around the
    // new one.
    ReconstructFormatting();
    InsertHtml(t);
    frameset_ok_ = false;
    return false;
  }

  // Links do not nest: an open one after the last marker is closed first.
  bool StartAnchor(const Token& t) {
    for (size_t i = formatting_.size(); i-- > 0;) {
      const Formatting& f = formatting_[i];
      if (f.node == nullptr) break;
      if (f.tag == kA) {
        // Both calls below may change the list, so the node is kept rather than the reference `f`.
        Node* a = f.node;
        Token end = EndTag(kA);
        if (!AdoptionAgency(end)) AnyOtherEndTag(end);
        // The adoption agency leaves a link alone that is out of scope, as with `<a><table><a>`.
        // It is then taken from both list and stack here, so that it is not reopened around the
        // new one.
        RemoveFormatting(a);
        if (a->open_) RemoveFromStack(a);
        break;
      }
    }
    return StartFormatting(t);
  }

  bool StartFormatting(const Token& t) {
    ReconstructFormatting();
    Node* el = InsertHtml(t);
    PushFormatting(el, t.tag);
    return false;
  }

  // <nobr> closes an open one in scope first.
  bool StartNobr(const Token& t) {
    ReconstructFormatting();
    if (InScope(kNobr)) {
      Token end = EndTag(kNobr);
      if (!AdoptionAgency(end)) AnyOtherEndTag(end);
      // Closing the old nobr may have closed other formatting elements with it; these are reopened
      // before the new one goes in.
      ReconstructFormatting();
    }
    Node* el = InsertHtml(t);
    PushFormatting(el, t.tag);
    return false;
  }

  // applet, marquee and object fence off the formatting list with a marker.
  bool StartMarked(const Token& t) {
    ReconstructFormatting();
    InsertHtml(t);
    // Formatting from outside is not reopened inside these elements. EndMarked removes the marker
    // again.
    PushMarker();
    frameset_ok_ = false;
    return false;
  }

  bool StartTable(const Token& t) {
    // In full quirks mode a table stays inside an open paragraph; otherwise it closes the
    // paragraph first.
    if (quirks_ != Quirks::kFull) ClosePIfInButtonScope();
    InsertHtml(t);
    frameset_ok_ = false;
    mode_ = Mode::kInTable;
    return false;
  }

  // Elements without content: inserted and closed at once.
  bool StartVoid(const Token& t) {
    ReconstructFormatting();
    InsertHtml(t);
    Pop();
    // These elements show something, or may, so a frameset can no longer replace the body.
    frameset_ok_ = false;
    return false;
  }

  bool StartInput(const Token& t) {
    if (fragment_ && context_tag_ == kSelect && context_->ns_ == Namespace::kHtml) return false;
    // An input cannot stand in a select, so it closes the select and lands behind it. In a
    // fragment whose context is a select there is nothing to close, and the tag is dropped.
    if (InScope(kSelect)) PopUntil(kSelect);
    ReconstructFormatting();
    InsertHtml(t);
    Pop();
    const Attribute* type = FindAttr(t.attrs, "type");
    // A hidden input shows nothing and so leaves the frameset possible.
    if (type == nullptr || !base::EqualFoldAscii(type->value, "hidden")) frameset_ok_ = false;
    return false;
  }

  bool StartHr(const Token& t) {
    ClosePIfInButtonScope();
    // Closes an open option or optgroup, so that the rule becomes a child of the select and not of
    // an option.
    if (InScope(kSelect)) GenerateImpliedEndTags();
    InsertHtml(t);
    Pop();
    frameset_ok_ = false;
    return false;
  }

  bool StartTextarea(const Token& t) {
    InsertHtml(t);
    // Text mode is entered by hand and not through RawTextElement, but with the same effect: the
    // state, the saved mode and kText belong together.
    skip_newline_ = true;
    tok_.SwitchTo(Tokenizer::Mode::kRcdata, "textarea");
    original_mode_ = mode_;
    frameset_ok_ = false;
    mode_ = Mode::kText;
    return false;
  }

  // xmp, iframe and noembed hold raw text.
  bool StartRawText(const Token& t) {
    if (t.tag == kXmp) {
      ClosePIfInButtonScope();
      // Iframe and noembed skip both steps: they may stand in a paragraph and are not wrapped in
      // reopened formatting.
      ReconstructFormatting();
    }
    if (t.tag != kNoembed) frameset_ok_ = false;
    RawTextElement(t, Tokenizer::Mode::kRawText);
    return false;
  }

  // A <select> inside a select closes it instead of nesting.
  bool StartSelect(const Token& t) {
    if (fragment_ && context_tag_ == kSelect && context_->ns_ == Namespace::kHtml) return false;
    if (InScope(kSelect)) {
      PopUntil(kSelect);
      // The tag is used up by closing the select; no new one is opened.
      return false;
    }
    ReconstructFormatting();
    InsertHtml(t);
    frameset_ok_ = false;
    return false;
  }

  // <option> and <optgroup> close an open option.
  bool StartOption(const Token& t) {
    if (InScope(kSelect)) {
      // With an option open inside an optgroup, a new `<option>` closes the option and keeps the
      // group, while a new `<optgroup>` closes both.
      GenerateImpliedEndTags(t.tag == kOption ? kOptgroup : kUnknown);
    } else if (CurrentIs(kOption)) {
      Pop();
    }
    ReconstructFormatting();
    InsertHtml(t);
    return false;
  }

  // Ruby annotations close what is open inside the <ruby>.
  bool StartRuby(const Token& t) {
    // rt and rp may stand inside an open rtc, so that one is spared. rb and rtc start a new part
    // and close it as well.
    if (InScope(kRuby)) GenerateImpliedEndTags(t.tag == kRb || t.tag == kRtc ? kUnknown : kRtc);
    InsertHtml(t);
    return false;
  }

  // An end tag in body: the tag's group picks the step.
  bool InBodyEnd(Token& t) {
    Tag tag = t.tag;
    if (In(kBlockEndTags, tag)) return EndBlock(t);
    if (In(kHeadings, tag)) return EndHeading();
    if (In(kFormatting, tag)) {
      if (!AdoptionAgency(t)) AnyOtherEndTag(t);
      return false;
    }
    switch (tag) {
      case kTemplate:
        return InHead(t);
      case kBody:
      case kHtml:
        // </html> is processed again after the body.
        if (!InScope(kBody)) return false;
        // The body stays on the stack, and only the mode changes. Content after `</body>`
        // therefore still lands in the body.
        mode_ = Mode::kAfterBody;
        return tag == kHtml;
      case kForm:
        return EndForm();
      case kP:
        // A lone `</p>` produces an empty paragraph: one is opened, then closed by the next line.
        if (!InScope(kP, Scope::kButton)) InsertHtml(StartTag(kP));
        ClosePElement();
        return false;
      case kLi:
      case kDd:
      case kDt:
        return EndListItem(t);
      case kApplet:
      case kMarquee:
      case kObject:
        return EndMarked(t);
      case kBr:
        return EndBr();
      default:
        AnyOtherEndTag(t);
        return false;
    }
  }

  // A block closes up to its element when that is in scope.
  bool EndBlock(const Token& t) {
    if (!InScope(t.tag)) return false;
    // Pops open items and paragraphs first. PopUntil closes anything left above the element.
    GenerateImpliedEndTags();
    PopUntil(t.tag);
    return false;
  }

  bool EndHeading() {
    if (!HeadingInScope()) return false;
    GenerateImpliedEndTags();
    PopUntilHeading();
    return false;
  }

  // Outside templates </form> closes the form element pointer's node
  // wherever it is; inside them, up to the nearest form.
  bool EndForm() {
    if (!HasOnStack(kTemplate)) {
      Node* node = form_;
      // Cleared even when the form turns out not to be in scope, so that a new form can be opened
      // afterwards.
      form_ = nullptr;
      if (node == nullptr || !NodeInScope(node)) return false;
      GenerateImpliedEndTags();
      // Takes out the form alone. In `<form><div></form>` the div stays open and collects the
      // content that follows.
      RemoveFromStack(node);
    } else {
      if (!InScope(kForm)) return false;
      GenerateImpliedEndTags();
      PopUntil(kForm);
    }
    return false;
  }

  bool EndListItem(const Token& t) {
    // An li is sought in list scope, so `</li>` inside a nested list without items does not close
    // the outer item.
    if (!InScope(t.tag, t.tag == kLi ? Scope::kListItem : Scope::kDefault)) return false;
    GenerateImpliedEndTags(t.tag);
    PopUntil(t.tag);
    return false;
  }

  // applet, marquee and object also clear the formatting list to their marker.
  bool EndMarked(const Token& t) {
    if (!InScope(t.tag)) return false;
    GenerateImpliedEndTags();
    PopUntil(t.tag);
    ClearFormattingToMarker();
    return false;
  }

  // </br> acts as <br>.
  bool EndBr() {
    Token br = StartTag(kBr);
    ReconstructFormatting();
    InsertHtml(br);
    Pop();
    frameset_ok_ = false;
    return false;
  }

  // The content of title, textarea, script and the like. While the tokenizer reads such content it
  // reports just text and the matching end tag, so any end tag means the element is done.
  bool InText(Token& t) {
    switch (t.kind) {
      case Kind::kText:
        InsertText(t.data);
        return false;
      case Kind::kEof:
        Pop();
        mode_ = original_mode_;
        // The input ended inside the element. It is closed and the mode it interrupted gets the
        // end of input too.
        return true;
      case Kind::kEnd:
        Pop();
        mode_ = original_mode_;
        return false;
      default:
        return false;
    }
  }

  bool InTable(Token& t) {
    std::optional<bool> handled;  // empty: the token goes to the body rules
    switch (t.kind) {
      case Kind::kText:
        // Text directly in a table part is collected first, since whether it may stay depends on
        // the whole run. Returning true hands this same token to InTableText.
        if (CurrentIs(kTable) || CurrentIs(kTbody) || CurrentIs(kTemplate) || CurrentIs(kTfoot) ||
            CurrentIs(kThead) || CurrentIs(kTr)) {
          pending_text_.clear();
          pending_non_space_ = false;
          // mode_ may be kInTableBody or kInRow here, as those modes borrow these rules, so it is
          // saved rather than assumed to be kInTable.
          original_mode_ = mode_;
          mode_ = Mode::kInTableText;
          return true;
        }
        break;
      case Kind::kComment:
        InsertComment(t.data);
        return false;
      case Kind::kDoctype:
        return false;
      case Kind::kStart:
        handled = InTableStart(t);
        break;
      case Kind::kEnd:
        handled = InTableEnd(t);
        break;
      case Kind::kEof:
        return InBody(t);
    }
    if (handled) return *handled;
    // Anything else is placed before the table (foster parenting).
    foster_parenting_ = true;
    // The flag is set for this one call and has to be cleared before anything else is placed. In
    // `<table><b>x` the b and its text end up before the table.
    bool again = InBody(t);
    foster_parenting_ = false;
    return again;
  }

  // A start tag in table; empty when the body rules take it.
  std::optional<bool> InTableStart(Token& t) {
    switch (t.tag) {
      case kCaption:
        ClearToTableContext();
        // Keeps formatting opened outside from being reopened in the caption; CloseCaption clears
        // up to this marker.
        PushMarker();
        InsertHtml(t);
        mode_ = Mode::kInCaption;
        return false;
      case kColgroup:
        ClearToTableContext();
        InsertHtml(t);
        mode_ = Mode::kInColumnGroup;
        return false;
      case kCol:
        ClearToTableContext();
        InsertHtml(StartTag(kColgroup));
        mode_ = Mode::kInColumnGroup;
        return true;
      case kTbody:
      case kTfoot:
      case kThead:
        ClearToTableContext();
        InsertHtml(t);
        mode_ = Mode::kInTableBody;
        return false;
      case kTd:
      case kTh:
      case kTr:
        ClearToTableContext();
        // Missing levels are added one per round. For `<table><td>` this adds a tbody, InTableBody
        // then adds a tr, and InRow at last inserts the cell.
        InsertHtml(StartTag(kTbody));
        mode_ = Mode::kInTableBody;
        return true;
      case kTable:
        if (!InScope(kTable, Scope::kTable)) return false;
        // A table directly in a table is no nesting: the open one is closed, and the tag is
        // repeated in the mode that results.
        PopUntil(kTable);
        ResetInsertionMode();
        return true;
      case kStyle:
      case kScript:
      case kTemplate:
        return InHead(t);
      case kInput: {
        const Attribute* type = FindAttr(t.attrs, "type");
        // Only a hidden input may stay in the table; a visible one is moved out before it.
        if (type == nullptr || !base::EqualFoldAscii(type->value, "hidden")) return std::nullopt;
        InsertHtml(t);
        Pop();
        return false;
      }
      case kForm:
        if (HasOnStack(kTemplate) || form_ != nullptr) return false;
        // The form is inserted empty and closed at once, but form_ still points to it until
        // `</form>`.
        form_ = InsertHtml(t);
        Pop();
        return false;
      default:
        return std::nullopt;
    }
  }

  // An end tag in table; empty when the body rules take it.
  std::optional<bool> InTableEnd(Token& t) {
    switch (t.tag) {
      case kTable:
        if (!InScope(kTable, Scope::kTable)) return false;
        PopUntil(kTable);
        ResetInsertionMode();
        return false;
      case kBody:
      case kCaption:
      case kCol:
      case kColgroup:
      case kHtml:
      case kTbody:
      case kTd:
      case kTfoot:
      case kTh:
      case kThead:
      case kTr:
        return false;
      case kTemplate:
        return InHead(t);
      default:
        return std::nullopt;
    }
  }

  // Gathers text across tokens until another kind of token arrives; that token is then repeated in
  // the saved mode.
  bool InTableText(Token& t) {
    if (t.kind == Kind::kText) {
      for (char c : t.data) {
        if (c == '\0') continue;
        if (!IsSpace(c)) pending_non_space_ = true;
        pending_text_ += c;
      }
      return false;
    }
    // One visible character sends the whole run out of the table, its white space included. A run
    // of white space alone stays where it is.
    if (pending_non_space_) {
      foster_parenting_ = true;
      BodyText(pending_text_);
      foster_parenting_ = false;
    } else {
      InsertText(pending_text_);
    }
    pending_text_.clear();
    mode_ = original_mode_;
    return true;
  }

  void CloseCaption() {
    GenerateImpliedEndTags();
    PopUntil(kCaption);
    ClearFormattingToMarker();
    mode_ = Mode::kInTable;
  }

  bool InCaption(Token& t) {
    if (t.kind == Kind::kEnd && t.tag == kCaption) {
      if (InScope(kCaption, Scope::kTable)) CloseCaption();
      return false;
    }
    if ((t.kind == Kind::kStart &&
         (t.tag == kCaption || t.tag == kCol || t.tag == kColgroup || t.tag == kTbody ||
          t.tag == kTd || t.tag == kTfoot || t.tag == kTh || t.tag == kThead || t.tag == kTr)) ||
        (t.kind == Kind::kEnd && t.tag == kTable)) {
      // No caption in scope happens in a fragment with a caption as context; there is nothing to
      // close, so the tag is ignored.
      if (!InScope(kCaption, Scope::kTable)) return false;
      CloseCaption();
      return true;
    }
    if (t.kind == Kind::kEnd &&
        (t.tag == kBody || t.tag == kCol || t.tag == kColgroup || t.tag == kHtml ||
         t.tag == kTbody || t.tag == kTd || t.tag == kTfoot || t.tag == kTh || t.tag == kThead ||
         t.tag == kTr))
      return false;
    return InBody(t);
  }

  bool InColumnGroup(Token& t) {
    switch (t.kind) {
      case Kind::kText: {
        size_t n = LeadingSpace(t.data);
        InsertText(t.data.substr(0, n));
        t.data.remove_prefix(n);
        if (t.data.empty()) return false;
        break;
      }
      case Kind::kComment:
        InsertComment(t.data);
        return false;
      case Kind::kDoctype:
        return false;
      case Kind::kStart:
        if (t.tag == kHtml) return InBody(t);
        if (t.tag == kCol) {
          InsertHtml(t);
          Pop();
          return false;
        }
        if (t.tag == kTemplate) return InHead(t);
        break;
      case Kind::kEnd:
        if (t.tag == kColgroup) {
          if (!CurrentIs(kColgroup)) return false;
          Pop();
          mode_ = Mode::kInTable;
          return false;
        }
        if (t.tag == kCol) return false;
        if (t.tag == kTemplate) return InHead(t);
        break;
      case Kind::kEof:
        return InBody(t);
    }
    // The current node can also be a template, whose content uses this mode for `<col>`. It must
    // not be popped, so the token is ignored.
    if (!CurrentIs(kColgroup)) return false;
    Pop();
    mode_ = Mode::kInTable;
    return true;
  }

  bool InTableBody(Token& t) {
    if (t.kind == Kind::kStart) {
      switch (t.tag) {
        case kTr:
          ClearToTableBodyContext();
          InsertHtml(t);
          mode_ = Mode::kInRow;
          return false;
        case kTh:
        case kTd:
          ClearToTableBodyContext();
          InsertHtml(StartTag(kTr));
          mode_ = Mode::kInRow;
          return true;
        case kCaption:
        case kCol:
        case kColgroup:
        case kTbody:
        case kTfoot:
        case kThead:
          if (!InScope(kTbody, Scope::kTable) && !InScope(kThead, Scope::kTable) &&
              !InScope(kTfoot, Scope::kTable))
            return false;
          // After this the section is the current node, and Pop closes it. The scope check above
          // makes sure that it is a section and not a template or the root.
          ClearToTableBodyContext();
          Pop();
          mode_ = Mode::kInTable;
          return true;
        default:
          break;
      }
    } else if (t.kind == Kind::kEnd) {
      switch (t.tag) {
        case kTbody:
        case kTfoot:
        case kThead:
          if (!InScope(t.tag, Scope::kTable)) return false;
          ClearToTableBodyContext();
          Pop();
          mode_ = Mode::kInTable;
          return false;
        case kTable:
          if (!InScope(kTbody, Scope::kTable) && !InScope(kThead, Scope::kTable) &&
              !InScope(kTfoot, Scope::kTable))
            return false;
          ClearToTableBodyContext();
          Pop();
          mode_ = Mode::kInTable;
          return true;
        case kBody:
        case kCaption:
        case kCol:
        case kColgroup:
        case kHtml:
        case kTd:
        case kTh:
        case kTr:
          return false;
        default:
          break;
      }
    }
    return InTable(t);
  }

  bool InRow(Token& t) {
    if (t.kind == Kind::kStart) {
      switch (t.tag) {
        case kTh:
        case kTd:
          ClearToRowContext();
          InsertHtml(t);
          mode_ = Mode::kInCell;
          // The marker belongs to the cell: formatting from outside the cell is not reopened in
          // it, and closing the cell drops what was opened inside.
          PushMarker();
          return false;
        case kCaption:
        case kCol:
        case kColgroup:
        case kTbody:
        case kTfoot:
        case kThead:
        case kTr:
          if (!InScope(kTr, Scope::kTable)) return false;
          ClearToRowContext();
          Pop();
          mode_ = Mode::kInTableBody;
          return true;
        default:
          break;
      }
    } else if (t.kind == Kind::kEnd) {
      switch (t.tag) {
        case kTr:
          if (!InScope(kTr, Scope::kTable)) return false;
          ClearToRowContext();
          Pop();
          mode_ = Mode::kInTableBody;
          return false;
        case kTable:
          if (!InScope(kTr, Scope::kTable)) return false;
          ClearToRowContext();
          Pop();
          mode_ = Mode::kInTableBody;
          return true;
        case kTbody:
        case kTfoot:
        case kThead:
          if (!InScope(t.tag, Scope::kTable)) return false;
          // Both must be open: the section the tag names, and a row to close. The tag is then
          // repeated to close the section itself.
          if (!InScope(kTr, Scope::kTable)) return false;
          ClearToRowContext();
          Pop();
          mode_ = Mode::kInTableBody;
          return true;
        case kBody:
        case kCaption:
        case kCol:
        case kColgroup:
        case kHtml:
        case kTd:
        case kTh:
          return false;
        default:
          break;
      }
    }
    return InTable(t);
  }

  void CloseCell() {
    GenerateImpliedEndTags();
    while (!stack_.empty()) {
      // Closes whichever of the two is open, since the token that forces this need not name it.
      bool done = IsHtml(stack_.back(), kTd) || IsHtml(stack_.back(), kTh);
      Pop();
      if (done) break;
    }
    ClearFormattingToMarker();
    mode_ = Mode::kInRow;
  }

  bool InCell(Token& t) {
    if (t.kind == Kind::kEnd) {
      switch (t.tag) {
        case kTd:
        case kTh:
          // The end tag must match the open cell: `</th>` does not close a td.
          if (!InScope(t.tag, Scope::kTable)) return false;
          GenerateImpliedEndTags();
          PopUntil(t.tag);
          ClearFormattingToMarker();
          mode_ = Mode::kInRow;
          return false;
        case kBody:
        case kCaption:
        case kCol:
        case kColgroup:
        case kHtml:
          return false;
        case kTable:
        case kTbody:
        case kTfoot:
        case kThead:
        case kTr:
          if (!InScope(t.tag, Scope::kTable)) return false;
          CloseCell();
          return true;
        default:
          break;
      }
    } else if (t.kind == Kind::kStart) {
      switch (t.tag) {
        case kCaption:
        case kCol:
        case kColgroup:
        case kTbody:
        case kTd:
        case kTfoot:
        case kTh:
        case kThead:
        case kTr:
          // A new cell, row or section closes the open cell first and is tried again in the row.
          if (!InScope(kTd, Scope::kTable) && !InScope(kTh, Scope::kTable)) return false;
          CloseCell();
          return true;
        default:
          break;
      }
    }
    return InBody(t);
  }

  // Replaces the entry of the innermost template rather than adding one, so that there is still
  // one entry per template. ResetInsertionMode returns to this mode when something inside the
  // template closes.
  void SwitchTemplateMode(Mode m) {
    template_modes_.pop_back();
    template_modes_.push_back(m);
    mode_ = m;
  }

  bool InTemplate(Token& t) {
    switch (t.kind) {
      case Kind::kText:
      case Kind::kComment:
      case Kind::kDoctype:
        return InBody(t);
      case Kind::kStart:
        switch (t.tag) {
          case kBase:
          case kBasefont:
          case kBgsound:
          case kLink:
          case kMeta:
          case kNoframes:
          case kScript:
          case kStyle:
          case kTemplate:
          case kTitle:
            return InHead(t);
          case kCaption:
          case kColgroup:
          case kTbody:
          case kTfoot:
          case kThead:
            // The first telling tag shows what kind of content the template holds;
            // `<template><tr>` is parsed as if inside a table body, with no table required.
            SwitchTemplateMode(Mode::kInTable);
            return true;
          case kCol:
            SwitchTemplateMode(Mode::kInColumnGroup);
            return true;
          case kTr:
            SwitchTemplateMode(Mode::kInTableBody);
            return true;
          case kTd:
          case kTh:
            SwitchTemplateMode(Mode::kInRow);
            return true;
          default:
            SwitchTemplateMode(Mode::kInBody);
            return true;
        }
      case Kind::kEnd:
        if (t.tag == kTemplate) return InHead(t);
        return false;
      case Kind::kEof:
        // Closes one template per round and returns true, so nested ones go one after the other.
        // It ends when none is open, also for a fragment with a template as context.
        if (!HasOnStack(kTemplate)) return false;
        PopUntil(kTemplate);
        ClearFormattingToMarker();
        template_modes_.pop_back();
        ResetInsertionMode();
        return true;
    }
    return false;
  }

  bool AfterBody(Token& t) {
    switch (t.kind) {
      case Kind::kText: {
        size_t n = LeadingSpace(t.data);
        if (n > 0) {
          // The white space is handed to the body rules as a token of its own, so that the rest
          // can still switch the mode and be repeated.
          Token ws = t;
          ws.data = t.data.substr(0, n);
          InBody(ws);
          t.data.remove_prefix(n);
        }
        if (t.data.empty()) return false;
        break;
      }
      case Kind::kComment:
        // Such a comment becomes a child of the html element, behind the body.
        InsertComment(t.data, stack_[0].node);
        return false;
      case Kind::kDoctype:
        return false;
      case Kind::kStart:
        if (t.tag == kHtml) return InBody(t);
        break;
      case Kind::kEnd:
        if (t.tag == kHtml) {
          // A fragment has no place after its root, so it stays in this mode.
          if (!fragment_) mode_ = Mode::kAfterAfterBody;
          return false;
        }
        break;
      case Kind::kEof:
        return false;
    }
    // Late content sends the parser back into the body, which is still open.
    mode_ = Mode::kInBody;
    return true;
  }

  // Frameset modes keep only the white space of text.
  void FramesetText(std::string_view s) {
    std::string ws;
    for (char c : s) {
      if (IsSpace(c)) ws += c;
    }
    InsertText(ws);
  }

  bool InFrameset(Token& t) {
    switch (t.kind) {
      case Kind::kText:
        FramesetText(t.data);
        return false;
      case Kind::kComment:
        InsertComment(t.data);
        return false;
      case Kind::kDoctype:
        return false;
      case Kind::kStart:
        switch (t.tag) {
          case kHtml:
            return InBody(t);
          case kFrameset:
            InsertHtml(t);
            return false;
          case kFrame:
            InsertHtml(t);
            Pop();
            return false;
          case kNoframes:
            return InHead(t);
          default:
            return false;
        }
      case Kind::kEnd:
        if (t.tag == kFrameset) {
          // With only the root open, as in a fragment, there is no frameset to close.
          if (stack_.size() == 1) return false;
          Pop();
          // Leaves the mode only when the outermost frameset has closed; an inner one returns to
          // its parent.
          if (!fragment_ && !CurrentIs(kFrameset)) mode_ = Mode::kAfterFrameset;
        }
        return false;
      case Kind::kEof:
        return false;
    }
    return false;
  }

  bool AfterFrameset(Token& t) {
    switch (t.kind) {
      case Kind::kText:
        FramesetText(t.data);
        return false;
      case Kind::kComment:
        InsertComment(t.data);
        return false;
      case Kind::kStart:
        if (t.tag == kHtml) return InBody(t);
        if (t.tag == kNoframes) return InHead(t);
        return false;
      case Kind::kEnd:
        if (t.tag == kHtml) mode_ = Mode::kAfterAfterFrameset;
        return false;
      default:
        return false;
    }
  }

  bool AfterAfterBody(Token& t) {
    switch (t.kind) {
      case Kind::kComment:
        InsertComment(t.data, doc_.root());
        return false;
      case Kind::kDoctype:
        return InBody(t);
      case Kind::kText: {
        size_t n = LeadingSpace(t.data);
        if (n > 0) {
          Token ws = t;
          ws.data = t.data.substr(0, n);
          InBody(ws);
          t.data.remove_prefix(n);
        }
        if (t.data.empty()) return false;
        break;
      }
      case Kind::kStart:
        if (t.tag == kHtml) return InBody(t);
        break;
      case Kind::kEof:
        return false;
      default:
        break;
    }
    mode_ = Mode::kInBody;
    return true;
  }

  bool AfterAfterFrameset(Token& t) {
    switch (t.kind) {
      case Kind::kComment:
        InsertComment(t.data, doc_.root());
        return false;
      case Kind::kDoctype:
        return InBody(t);
      case Kind::kText: {
        std::string ws;
        for (char c : t.data) {
          if (IsSpace(c)) ws += c;
        }
        // Calling BodyText with nothing would still reopen formatting elements, so an empty result
        // is skipped.
        if (!ws.empty()) BodyText(ws);
        return false;
      }
      case Kind::kStart:
        if (t.tag == kHtml) return InBody(t);
        if (t.tag == kNoframes) return InHead(t);
        return false;
      default:
        return false;
    }
  }

  // ---- Foreign content ------------------------------------------------------

  bool ProcessForeign(Token& t) {
    switch (t.kind) {
      case Kind::kText: {
        std::string_view s = t.data;
        std::string fixed;
        if (s.find('\0') != std::string_view::npos) {
          for (char c : s) {
            if (c == '\0') {
              // U+FFFD in UTF-8. Foreign content keeps a visible sign of each NUL, while body text
              // drops it.
              fixed += "\xEF\xBF\xBD";
            } else {
              fixed += c;
            }
          }
          s = fixed;
        }
        InsertText(s);
        if (frameset_ok_ && !AllSpace(t.data)) {
          for (char c : t.data) {
            // A NUL alone does not count as visible text, though AllSpace takes it for such; this
            // loop sorts that out.
            if (c != '\0' && !IsSpace(c)) {
              frameset_ok_ = false;
              break;
            }
          }
        }
        return false;
      }
      case Kind::kComment:
        InsertComment(t.data);
        return false;
      case Kind::kDoctype:
        return false;
      case Kind::kStart: {
        // These tags are taken as a sign that the author forgot to close the svg or math element.
        // `<svg><p>` closes the svg and puts the p behind it.
        bool breakout = In(kBreakout, t.tag);
        if (t.tag == kFont &&
            (FindAttr(t.attrs, "color") || FindAttr(t.attrs, "face") || FindAttr(t.attrs, "size")))
          breakout = true;
        if (breakout) {
          PopToHtmlOrIntegrationPoint();
          // Goes straight to the mode's handler and not back through Dispatch, so the token is
          // sure to be treated as HTML.
          return Process(mode_, t);
        }
        Node* adjusted = AdjustedCurrentNode();
        // The new element takes the namespace of the one it stands in, or of the context element
        // in a fragment.
        InsertForeign(t, adjusted->ns_);
        return false;
      }
      case Kind::kEnd: {
        if (t.tag == kBr || t.tag == kP) {
          PopToHtmlOrIntegrationPoint();
          return Process(mode_, t);
        }
        size_t i = stack_.size() - 1;
        for (;;) {
          // Reached the root without a match, so the end tag is ignored.
          if (i == 0) return false;
          const Open& o = stack_[i];
          // Svg names are stored in mixed case while end tags come in lower case:
          // `</foreignobject>` has to close foreignObject.
          if (EqualsLowered(o.node->name_, t.name)) {
            PopUntilNode(o.node);
            return false;
          }
          --i;
          // Past the foreign elements the HTML rules decide. For `<div><svg></div>` the div is
          // found by the body rules, which close the svg with it.
          if (stack_[i].node->ns_ == Namespace::kHtml) return Process(mode_, t);
        }
      }
      case Kind::kEof:
        return false;
    }
    return false;
  }

  static bool EqualsLowered(std::string_view name, std::string_view lower) {
    if (name.size() != lower.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
      if (base::ToLowerAscii(name[i]) != lower[i]) return false;
    }
    return true;
  }

  // Stops at an integration point as well, since HTML content is allowed there and the svg or math
  // around it may stay open.
  void PopToHtmlOrIntegrationPoint() {
    while (!stack_.empty()) {
      const Open& o = stack_.back();
      if (o.node->ns_ == Namespace::kHtml || IsMathMlTextIntegrationPoint(o.node, o.tag) ||
          IsHtmlIntegrationPoint(o.node, o.tag))
        return;
      Pop();
    }
  }

  Tokenizer tok_;
  Document& doc_;
  size_t max_nodes_;
  size_t nodes_ = 0;
  // Empty while all is well. The main loops test it, and the first failure sets it for good.
  std::string error_;

  Mode mode_ = Mode::kInitial;
  // The mode to return to from kText or kInTableText. One field is enough because the two never
  // overlap: collected table text is placed before the next tag is handled.
  Mode original_mode_ = Mode::kInitial;
  // One entry per open template, plus one when the fragment's context is a template.
  std::vector<Mode> template_modes_;
  // The bottom entry is the html element; the top one is the current node.
  std::vector<Open> stack_;
  // Number of open HTML elements per tag, kUnknown included. Foreign elements are left out, so an
  // svg title does not pass for an HTML one.
  std::array<uint32_t, static_cast<size_t>(Tag::kCount) + 1> counts_{};
  std::vector<Formatting> formatting_;
  Node* head_ = nullptr;
  Node* form_ = nullptr;
  // True while a `<frameset>` could still replace the body, that is, until something visible or
  // otherwise decisive has been seen. Once false it stays false.
  bool frameset_ok_ = true;
  bool foster_parenting_ = false;
  bool skip_newline_ = false;
  Quirks quirks_ = Quirks::kNo;
  std::string pending_text_;
  bool pending_non_space_ = false;

  // An entry is made for each HTML select when it is inserted and stays for the whole parse,
  // because options refer to their select through the tree.
  std::unordered_map<Node*, SelectState> selects_;

  bool fragment_ = false;
  Node* context_ = nullptr;
  Tag context_tag_ = kUnknown;
};

// Parses a whole document. On a hit limit the error is returned and the partial tree is freed with
// `doc`.
base::Result<std::unique_ptr<Document>> BuildTree(std::string_view html) {
  auto doc = std::make_unique<Document>();
  TreeBuilder b(html, *doc);
  TRY(b.Run());
  return doc;
}

// Parses markup as the content of an element called `context` in namespace `ns`. The returned
// document holds the resulting nodes directly, with neither the context element nor an html
// element around them.
base::Result<std::unique_ptr<Document>> BuildFragmentTree(std::string_view html,
                                                          std::string_view context, Namespace ns) {
  auto doc = std::make_unique<Document>();
  TreeBuilder b(html, *doc);
  // Before Run, since it picks the tokenizer state and the insertion mode for the first token.
  b.SetFragmentContext(context, ns);
  TRY(b.Run());
  b.FinishFragment();
  return doc;
}

}  // namespace varlo::html
