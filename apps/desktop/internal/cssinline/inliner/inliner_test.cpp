/*
 * Pins the inliner's behaviour down to the exact text. The Inline tests build documents with Doc
 * and Sheet and look at the serialized output, where attribute order and spacing count, or at the
 * failure. The other tests call ComputeSpecificity, Inlinable and StyleRule::String directly, the
 * pieces on which those results rest.
 */
#include "internal/cssinline/inliner/inliner.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/cssinline/inliner/inlinertest.h"

namespace varlo::inliner {
namespace {

using inlinertest::Doc;

std::string Sheet(std::string_view css) { return "<style>" + std::string(css) + "</style>"; }

TEST(Inline, Cascade) {
  // The weights behind the first cases: ".a" gives 10 against 1 for "p", so red wins although it
  // comes first; the style attribute gives 1000 against 100 for "#i"; an important declaration
  // gives 10000 on either side, and that tie goes to the attribute, which is weighed last.
  struct Case {
    std::string name, css, body, want_body;
  } cases[] = {
      {"later of equal specificity wins", "p{color:red} p{color:blue}", "<p>x</p>",
       R"(<p style="color: blue;">x</p>)"},
      {"higher specificity wins wherever it stands", ".a{color:red} p{color:blue}",
       R"(<p class="a">x</p>)", R"(<p class="a" style="color: red;">x</p>)"},
      {"style attribute beats an id", "#i{color:red;margin:0}",
       R"(<p id="i" style="color:blue;">x</p>)",
       R"(<p id="i" style="color: blue; margin: 0;">x</p>)"},
      {"important in a sheet beats the style attribute", "p{color:red !important}",
       R"(<p style="color:blue;">x</p>)", R"(<p style="color: red;">x</p>)"},
      {"important in the style attribute beats important in a sheet", "p{color:red !important}",
       R"(<p style="color:blue ! important;color:green!important;">x</p>)",
       R"(<p style="color: green;">x</p>)"},
      {"sorted by property, byte order", "p{margin:0;color:red;Background:x}", "<p>x</p>",
       R"(<p style="Background: x; color: red; margin: 0;">x</p>)"},
      {"unmatched element keeps its style as written", "p{x:y}",
       R"(<div style=" color ">a</div><p>b</p>)",
       R"(<div style=" color ">a</div><p style="x: y;">b</p>)"},
      {"each element once, in document order", "div p, p{a:b}", "<div><p>1</p></div>",
       R"(<div><p style="a: b;">1</p></div>)"},
      {"selector that does not compile matches nothing", "p[{a:b} p:nth-child(q){a:b}", "<p>1</p>",
       "<p>1</p>"},
      {"presentational attributes",
       "td{text-align:center;vertical-align:top;background-color:#fff} img{float:left} "
       "table{background-image:url(a.png)} span{text-align:right}",
       R"(<table><tbody><tr><td>c</td></tr></tbody></table><img src="i.png"><span>s</span>)",
       R"h(<table style="background-image: url(a.png);" background="url(a.png)"><tbody><tr>)h"
       R"(<td style="background-color: #fff; text-align: center; vertical-align: top;" )"
       R"(bgcolor="#fff" align="center" valign="top">c</td></tr></tbody></table>)"
       R"(<img src="i.png" style="float: left;" align="left"><span style="text-align: right;">s</span>)"},
      {"an attribute already there is replaced in place", "td{text-align:left}",
       R"(<table><tbody><tr><td align="right" id="x">c</td></tr></tbody></table>)",
       R"(<table><tbody><tr><td align="left" id="x" style="text-align: left;">c</td></tr></tbody></table>)"},
      {"a style attribute's last declaration without ';'", "p{color:red}",
       R"(<p style="margin:0">x</p>)", R"(<p style="color: red; margin: ;">x</p>)"},
      {"a last block without its closing brace", "p{color:red", "<p>x</p>",
       R"(<p style="color: ;">x</p>)"},
  };
  for (const auto& c : cases) {
    auto got = Inline(Doc(Sheet(c.css), c.body));
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
    // The head is empty because the consumed style element leaves nothing behind. The tables spell
    // out tbody, since an HTML parser would add it and the comparison is exact.
    EXPECT_EQ(*got, Doc("", c.want_body)) << c.name;
  }
}

TEST(Inline, RulesThatStayInAStyleElement) {
  auto got = Inline(Doc(Sheet("@import url(x.css); p, a:hover { color: red } @font-face { "
                              "font-family: X } p::first-line{a:b} @media print { p { x: y } }") +
                            "<title>t</title>",
                        "<p>x</p><style>a:visited{c:d}</style>"));
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // The list "p, a:hover" is split: p is inlined and a:hover kept. The kept rules of both sheets,
  // the one in the body included, land in one element after the title, in source order.
  EXPECT_EQ(*got, Doc("<title>t</title><style type=\"text/css\">\n"
                      "@import url(x.css);\n"
                      "a:hover {\n  color: red;\n}\n"
                      "@font-face {\n  font-family: X;\n}\n"
                      "p::first-line {\n  a: b;\n}\n"
                      "@media print {\n  p {\n    x: y;\n  }\n}\n"
                      "a:visited {\n  c: d;\n}\n"
                      "</style>",
                      R"(<p style="color: red;">x</p>)"));

  // A rule text that would end the new style element early is escaped.
  got = Inline(Doc(Sheet("a:hover</STYLE{b:c}"), ""));
  // HTML does not take "</STYLE{" for an end tag, so the input sheet arrives whole.
  // StyleRule::String then puts a space before the brace, and "</STYLE {" would close the element.
  ASSERT_TRUE(got.has_value());
  EXPECT_NE(got->find("a:hover<\\/STYLE {\n  b: c;\n}\n</style>"), std::string::npos) << *got;
}

// The first two cases fail while the sheets are parsed. The third fails later, in ApplyElement,
// and only because p is matched; the style of an unmatched element is never parsed.
TEST(Inline, Errors) {
  struct Case {
    std::string name, html;
  } cases[] = {
      {"a } that closes no block", Doc(Sheet("p{a:b} }"), "<p>x</p>")},
      {"a block without selector", Doc("", Sheet("{a:b}"))},
      {"a matched element's style attribute", Doc(Sheet("p{a:b}"), R"(<p style="a:b;;">x</p>)")},
  };
  for (const auto& c : cases) EXPECT_FALSE(Inline(c.html).has_value()) << c.name;
}

TEST(Specificity, Terms) {
  struct Case {
    std::string selector;
    int want;
  } cases[] = {
      {"p", 1},
      {".c", 10},
      {"p.c", 11},
      {"#i", 100},
      {"#i .c p", 111},
      {"*INLINE*", 1000},
      {"a:hover", 11},
      {"p::before", 2},
      {"a[href^=x]", 11},
      {"ul > li + li", 3},
      {"li:nth-child(2)", 11},
      {"*", 0},
  };
  // "a:hover" is 1 for the element and 10 for the pseudo-class, while "p::before" is 1 and 1, as a
  // pseudo-element counts like an element.
  for (const auto& c : cases) EXPECT_EQ(ComputeSpecificity(c.selector), c.want) << c.selector;
}

TEST(Inlinable, UnsupportedStatesAndPseudoElements) {
  for (const char* s : {"p", "a.x > b", "li:first-child", "p:not(.x)", "td[align]"}) {
    EXPECT_TRUE(Inlinable(s)) << s;
  }
  // "p:before" is caught by the list of substrings, "p::selection" already by its double colon.
  for (const char* s : {"a:hover", "p::first-line", "p:before", ":root", "a:visited span",
                        "input:checked", "p::selection"}) {
    EXPECT_FALSE(Inlinable(s)) << s;
  }
}

// Kept rules are written out in this form, so the important marker stays, unlike in a style
// attribute.
TEST(StyleRule, TextForm) {
  // The outer parentheses keep the commas of the braces from splitting the macro's arguments.
  EXPECT_EQ((StyleRule{"a:hover", {}, 11}).String(), "a:hover;");
  EXPECT_EQ((StyleRule{"a:hover", {{"color", "red", true}, {"x", "y", false}}, 11}).String(),
            "a:hover {\n  color: red !important;\n  x: y;\n}");
}

}  // namespace
}  // namespace varlo::inliner
