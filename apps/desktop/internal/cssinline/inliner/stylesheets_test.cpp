/*
 * Checks the desktop media rules at three depths: single preludes, a parsed rule list, and whole
 * HTML bodies run through InlineStyleSheets. The body tests compare exact text, so a change in how
 * sheets or attributes are printed shows up here as well. Bodies that cannot be inlined must come
 * back byte for byte, and the last test holds the one-document route to the result of preparing,
 * serialising and inlining again.
 */
#include "internal/cssinline/inliner/stylesheets.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/cssinline/inliner/inliner.h"
#include "internal/cssinline/inliner/inlinertest.h"
#include "internal/cssinline/parser/parser.h"

namespace varlo::inliner {
namespace {

using inlinertest::Doc;

// At 16px per rem, 50.0625rem is 801px, just over the 800px window, so that row fails while 50em
// passes. A number without a unit counts as pixels, and a signed number does not fit the width
// pattern at all. In " , " both halves normalise to nothing, and an empty query never matches.
TEST(Media, QueriesAgainstTheDesktop) {
  struct Case {
    std::string prelude;
    bool want;
  } cases[] = {
      {"only screen and (max-width: 600px)", false},
      {"screen and (min-width: 480px)", true},
      {"screen and (min-width: 50em)", true},  // exactly 800px
      {"(min-width: 50.0625rem)", false},
      {"(max-width: 799px)", false},
      {"(max-width: 800px)", true},
      {"(min-width: 600px) and (max-width: 900px)", true},
      {"print", false},
      {"screen, print", true},
      {"print, (max-width: 400px)", false},
      {"not screen", false},
      {"all and (orientation: landscape)", false},
      {"SCREEN AND (MIN-WIDTH: 480PX)", true},
      {"screen and(min-width:480px)", true},
      {"only screen", true},
      {"all", true},
      {"only (min-width: 1px)", false},  // tested with "only " still in front
      {"screen and (min-width: .5px )", true},
      {"screen and (min-width: 480)", true},
      {"screen and (min-width: -1px)", false},
      {"", false},
      {" , ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mediaMatchesDesktop(c.prelude), c.want) << c.prelude;
}

TEST(Media, FlatteningKeepsOrderAndSkipsNonMatchingBlocks) {
  // The "@media screen" inside "@media print" must survive, since a block that does not match is
  // moved over whole and never searched. "@Media" is found whatever its case, but the expected
  // text shows its body read as declarations.
  auto sheet = parser::Parse(
      "a{x:1} @media screen { b{x:2} @media (min-width: 100px) { c{x:3} } } "
      "@media print { @media screen { d{x:4} } } @Media print { e: 5 } f{x:6}");
  ASSERT_TRUE(sheet.has_value());
  auto [rules, flattened] = flattenDesktopMedia(sheet->Rules);
  EXPECT_TRUE(flattened);
  css::Stylesheet out{std::move(rules)};
  // Flattening leaves each rule's EmbedLevel as parsed, so b (level 1) and c (level 2) print with
  // deeper indents although they now stand at the top.
  EXPECT_EQ(out.String(),
            "a {\n  x: 1;\n}\n"
            "b {\n    x: 2;\n  }\n"
            "c {\n      x: 3;\n    }\n"
            "@media print {\n  @media screen {\n    d {\n      x: 4;\n    }\n  }\n}\n"
            "@Media print {\n  e: 5;\n}\n"
            "f {\n  x: 6;\n}");

  // The flag must stay false here, because callers rewrite a style element's text only when it is
  // true.
  auto plain = parser::Parse("a{x:1} @media print { b{x:2} }");
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(flattenDesktopMedia(plain->Rules).second);
}

TEST(InlineStyleSheets, AppliesDesktopRules) {
  std::string in =
      Doc("<style>p{color:red} @media only screen and (max-width:600px){p{color:green}} "
          "@media screen and (min-width:480px){p{margin:0}}</style>",
          R"(<p style="font-weight:bold">x</p><div style="  ">y</div><div style="a:b ">z</div>)");
  // The 600px block does not match and stays behind in the style element, while the 480px rule
  // reaches the paragraph. The blank attribute is left as it was; "a:b " is trimmed and ended with
  // ";" even though no rule matches its element.
  EXPECT_EQ(InlineStyleSheets(in),
            Doc("<style type=\"text/css\">\n@media only screen and (max-width:600px) {\n  p {\n"
                "    color: green;\n  }\n}\n</style>",
                R"(<p style="color: red; font-weight: bold; margin: 0;">x</p>)"
                R"(<div style="  ">y</div><div style="a:b;">z</div>)"));
}

// Odd spellings such as "<P  class=x>" would not survive a parse and serialise, so equality shows
// that the input itself came back. In "color:red;;" the second ";" has no property before it,
// which the parser reports as an error.
TEST(InlineStyleSheets, ReturnsInputUnchanged) {
  struct Case {
    std::string name, in;
  } cases[] = {
      {"empty", ""},
      {"no style element", "<P  class=x>unparsed &amp; <b>as is"},
      {"only white space", " \n\t "},
      {"style-like text is not a style element", "<styles>p{a:b}</styles><p>x"},
      {"stray closing brace", "<style>p{color:red}}</style><p  >x"},
      {"style attribute the parser rejects", "<style>p{color:red}</style><p style='color:red;;'>x"},
      {"unclosed comment", "<style>p{color:red} /* open</style><p>x"},
      {"media blocks nested too deep",
       [] {
         // The 65th open block exceeds parser::kMaxEmbedLevel (64), so parsing stops there instead
         // of recursing 20,000 deep.
         std::string deep = "<style>";
         for (int i = 0; i < 20000; ++i) deep += "@media screen{";
         return deep + "</style><p>x";
       }()},
      {"elements nested 100,000 deep",
       [] {
         std::string deep = "<style>div{color:red}</style>";
         for (int i = 0; i < 100000; ++i) deep += "<div>";
         return deep;
       }()},
      {"a sheet that would blow the body up",
       [] {
         // Copying 5,000 declarations into each of 20,000 elements would write 100 million of
         // them.
         std::string big = "<style>*{";
         for (int i = 0; i < 5000; ++i) big += "p" + std::to_string(i) + ":v;";
         big += "}</style>";
         for (int i = 0; i < 20000; ++i) big += "<i></i>";
         return big;
       }()},
  };
  for (const auto& c : cases) EXPECT_EQ(InlineStyleSheets(c.in), c.in) << c.name;
}

// InlineStyleSheets works on one parsed document; it must give what inlining
// the serialised prepared document gives.
TEST(InlineStyleSheets, SameAsPreparingThenInlining) {
  // In the fourth document "</style{" does not end the element, as an end tag's name must be
  // followed by white space, "/" or ">". The two-pass route prints it as "<\/style{".
  const std::string docs[] = {
      Doc("<style>@media screen{td{text-align:center}} a:hover{x:y}</style>",
          "<table><tr><td style='color:red'>c</td></tr></table>"),
      "<!DOCTYPE html><style>p{a:b}</style><p>x<p>y<table><td>z</table><a><a>w",
      "<style>@media all{@media (min-width:1px){b{c:d}}}</style><b>x</b><svg><style>a{b:c}"
      "</style><rect/></svg>",
      Doc("<style>@media screen{p</style{a:b}}</style>", "<p>x</p>"),
      // Flattened sheets are handed over parsed: rules lifted out of a media
      // block, nested blocks and kept at-rules must match a fresh parse.
      Doc("<style>@media screen{@font-face{font-family:x} @media print{p{c:d}} "
          "p, i:hover{a:b !important}}</style>",
          "<p style='a:c'>x</p>"),
  };
  for (const std::string& d : docs) {
    auto [prepared, ok] = prepareForInliner(d);
    ASSERT_TRUE(ok);
    auto two_pass = Inline(prepared);
    ASSERT_TRUE(two_pass.has_value()) << d;
    EXPECT_EQ(InlineStyleSheets(d), *two_pass) << d;
  }
}

}  // namespace
}  // namespace varlo::inliner
