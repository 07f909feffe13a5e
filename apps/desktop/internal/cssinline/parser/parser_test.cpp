/*
 * Checks the style-sheet parser through its two entry points, Parse for whole sheets and
 * ParseDeclarations for bare declaration lists. Most tests are tables of input and expected
 * result, and the failing input is printed so the row can be found. Accepted sheets are mostly
 * compared after String() prints them back, so those rows pin parsing and printing together, while
 * Model reads the rule fields directly. Rejected input is mostly compared by its exact message,
 * which also fixes the position the tokenizer gave the offending token.
 */
#include "internal/cssinline/parser/parser.h"

#include <gtest/gtest.h>

#include <string>

namespace varlo::parser {
namespace {

using css::Declaration;
using css::Rule;
using css::RuleKind;

TEST(Parse, PrintsSheetsBack) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a { color: red }", "a {\n  color: red;\n}"},
      {"h1 ,  p.x,div>span{margin:0 auto ; padding : 1px}",
       "h1, p.x, div>span {\n  margin: 0 auto;\n  padding: 1px;\n}"},
      // The marker in any case, with or without space before it; "! important"
      // is not the marker.
      {"p { color: red !IMPORTANT; font: x!important; a: b ! important }",
       "p {\n  color: red !important;\n  font: x !important;\n  a: b ! important;\n}"},
      {"@import url(\"foo.css\") screen;", "@import url(\"foo.css\") screen;"},
      {"@font-face { font-family: X; src: url(x.woff) }",
       "@font-face {\n  font-family: X;\n  src: url(x.woff);\n}"},
      {"@media screen and (min-width: 600px) { a { color: red } b { x: y } }",
       "@media screen and (min-width: 600px) {\n  a {\n    color: red;\n  }\n  b {\n    x: y;\n  "
       "}\n}"},
      {"@supports (display:grid) { @media print { a { b: c } } }",
       "@supports (display:grid) {\n  @media print {\n    a {\n      b: c;\n    }\n  }\n}"},
      // An at-rule name in upper case embeds no rules: its block is read
      // as declarations.
      {"@MEDIA screen { color: red }", "@MEDIA screen {\n  color: red;\n}"},
      // A ";" between selector texts: only the text after it is kept.
      {"a; b { c: d }", "b {\n  c: d;\n}"},
      // A block whose last declaration lacks its "}" still parses.
      {"a { color: red", "a {\n  color: ;\n}"},
      {"\xEF\xBB\xBF"
       "a{b:c}",
       "a {\n  b: c;\n}"},
      {"<!-- a{b:c} -->", "a {\n  b: c;\n}"},
      {"@media print {}", "@media print;"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto sheet = Parse(c.in);
    // The streamed text is evaluated only when the assertion fails, so error() is not read from a
    // sheet that parsed. A failed ASSERT leaves the whole test, so the rows after it are not run.
    ASSERT_TRUE(sheet.has_value()) << c.in << ": " << sheet.error().text();
    EXPECT_EQ(sheet->String(), c.want) << c.in;
  }
}

TEST(Parse, Model) {
  auto sheet = Parse("a, b[title='x,y'] { color: red }\n@media screen { p { x: y !important } }");
  ASSERT_TRUE(sheet.has_value());
  ASSERT_EQ(sheet->Rules.size(), 2u);
  const Rule& a = sheet->Rules[0];
  EXPECT_EQ(a.Kind, RuleKind::QualifiedRule);
  EXPECT_EQ(a.Prelude, "a, b[title='x,y']");
  // The prelude keeps the selector text whole, while Selectors splits it at commas. The comma
  // inside the quoted attribute value does not split, so there are two entries and not three.
  EXPECT_EQ(a.Selectors, (std::vector<std::string>{"a", "b[title='x,y']"}));
  ASSERT_EQ(a.Declarations.size(), 1u);
  EXPECT_TRUE(a.Declarations[0].Equal(Declaration{"color", "red", false}));

  const Rule& media = sheet->Rules[1];
  EXPECT_EQ(media.Kind, RuleKind::AtRule);
  EXPECT_EQ(media.Name, "@media");
  EXPECT_EQ(media.Prelude, "screen");
  // The level counts the at-rules around a rule: 0 for @media at the top, 1 for the p rule inside
  // it.
  EXPECT_EQ(media.EmbedLevel, 0);
  ASSERT_EQ(media.Rules.size(), 1u);
  EXPECT_EQ(media.Rules[0].EmbedLevel, 1);
  EXPECT_TRUE(media.Rules[0].Declarations[0].Equal(Declaration{"x", "y", true}));
}

// Positions point at the token that could not be accepted. In "a { b: c;; }" the first ";" at
// column 9 ends the declaration, and the second, at column 10, is reported. An unclosed comment is
// reported where it opens, not where the input ends.
TEST(Parse, Errors) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"{ color: red }", R"(Unexpected { character: CHAR (line 1, column 1): "{")"},
      {"a {} { color: red }", R"(Unexpected { character: CHAR (line 1, column 6): "{")"},
      {"a { b: c } }", R"(Unexpected } character: CHAR (line 1, column 12): "}")"},
      {"a { b: c;; }", R"(Unexpected ; character: CHAR (line 1, column 10): ";")"},
      {"a { b }", R"(Unexpected ; character: CHAR (line 1, column 7): "}")"},
      {"a { b: c } /* open", R"(Tokenizer error: ERROR (line 1, column 12): "/* open")"},
      {"a /* x", R"(Tokenizer error: ERROR (line 1, column 3): "/* x")"},
  };
  for (const auto& c : cases) {
    auto sheet = Parse(c.in);
    ASSERT_FALSE(sheet.has_value()) << c.in;
    EXPECT_EQ(sheet.error().text(), c.want) << c.in;
  }
}

TEST(Parse, DeepNestingFailsInsteadOfRecursing) {
  std::string deep;
  // Each round adds an unclosed block of 15 characters, so the input is 1.5 million characters
  // long.
  for (int i = 0; i < 100000; ++i) deep += "@media screen {";
  auto sheet = Parse(deep);
  ASSERT_FALSE(sheet.has_value());
  EXPECT_TRUE(sheet.error().text().starts_with("Nesting too deep: CHAR")) << sheet.error().text();

  std::string ok;
  // The limit is inclusive: exactly kMaxEmbedLevel open at-rules with a style rule inside still
  // parse, although none of their blocks is closed.
  for (int i = 0; i < kMaxEmbedLevel; ++i) ok += "@media screen {";
  EXPECT_TRUE(Parse(ok + "a{b:c}").has_value());
}

TEST(ParseDeclarations, Lists) {
  struct Case {
    std::string in;
    std::vector<Declaration> want;
  } cases[] = {
      {"", {}},
      {"  \n\t ", {}},
      {"color: red; Font-Weight : Bold ;",
       {{"color", "red", false}, {"Font-Weight", "Bold", false}}},
      {"{ color: red }", {{"color", "red", false}}},
      {"color: red !IMPORTANT;margin:0!important", {{"color", "red", true}, {"margin", "", false}}},
      {"background: url(a;b.png) no-repeat;", {{"background", "url(a;b.png) no-repeat", false}}},
      {"a: b: c;", {{"b", "c", false}}},  // the text since the first ":" becomes the property
      {"color: /* c */ red;", {{"color", "/* c */ red", false}}},
      {"color:red;/* trailing */ ", {{"color", "red", false}}},
  };
  for (const auto& c : cases) {
    auto got = ParseDeclarations(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().text();
    // Must stop the test on a mismatch, because the loop below indexes the result by the expected
    // size.
    ASSERT_EQ(got->size(), c.want.size()) << c.in;
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_TRUE((*got)[i].Equal(c.want[i])) << c.in << " #" << i << ": " << (*got)[i].String();
    }
  }
  for (std::string bad : {"color: red;;", ";", "color", "color: red; x }"}) {
    // The suffix changes what each row tests: "color" is parsed as "color ;", a property ended
    // before any colon, and ";" as "; ;".
    auto got = ParseDeclarations(bad + " ;");
    EXPECT_FALSE(got.has_value()) << bad;
  }
  // The ";" at column 4 ends the declaration, which leaves the one at column 5 with nothing to
  // end.
  EXPECT_EQ(ParseDeclarations("a:b;;").error().text(),
            R"(Unexpected ; character: CHAR (line 1, column 5): ";")");
}

}  // namespace
}  // namespace varlo::parser
