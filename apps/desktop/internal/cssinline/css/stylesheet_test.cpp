/*
 * Pins the exact text forms of declarations, rules and sheets, since callers see these strings as
 * they are, along with what Equal and Diff take into account. Rules are built by hand with
 * designated initialisers, so EmbedLevel stays 0 even in embedded rules unless a test sets it.
 */
#include "internal/cssinline/css/stylesheet.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace varlo::css {
namespace {

TEST(Declaration, TextForms) {
  Declaration d{"color", "red", true};
  EXPECT_EQ(d.String(), "color: red !important;");
  EXPECT_EQ(d.StringWithImportant(false), "color: red;");
  EXPECT_EQ((Declaration{"margin", "0", false}).String(), "margin: 0;");
  EXPECT_FALSE(d.Equal(Declaration{"color", "red", false}));
}

TEST(DeclarationsByProperty, SortsByteWise) {
  std::vector<Declaration> decls = {{"color", "a"}, {"Z-index", "b"}, {"background", "c"}};
  // The view shares storage with decls, which is why the checks below read the sorted order from
  // the vector itself.
  DeclarationsByProperty by(decls);
  // A plain selection sort through the interface, as any sorter would use it.
  for (size_t i = 0; i < by.Len(); ++i) {
    for (size_t j = i + 1; j < by.Len(); ++j) {
      if (by.Less(j, i)) by.Swap(i, j);
    }
  }
  // Upper case sorts first in byte order: "Z" is 0x5A, "b" is 0x62.
  EXPECT_EQ(decls[0].Property, "Z-index");
  EXPECT_EQ(decls[1].Property, "background");
  EXPECT_EQ(decls[2].Property, "color");
}

TEST(Rule, KindNamesAndEmbedding) {
  EXPECT_EQ(String(RuleKind::QualifiedRule), "Qualified Rule");
  EXPECT_EQ(String(RuleKind::AtRule), "At Rule");
  EXPECT_EQ(String(static_cast<RuleKind>(7)), "WAT");
  for (const char* name :
       {"@document", "@font-feature-values", "@keyframes", "@media", "@supports"}) {
    EXPECT_TRUE((Rule{.Kind = RuleKind::AtRule, .Name = name}).EmbedsRules()) << name;
  }
  EXPECT_FALSE((Rule{.Kind = RuleKind::AtRule, .Name = "@MEDIA"}).EmbedsRules());
  EXPECT_FALSE((Rule{.Kind = RuleKind::AtRule, .Name = "@font-face"}).EmbedsRules());
  EXPECT_FALSE((Rule{.Kind = RuleKind::QualifiedRule, .Name = "@media"}).EmbedsRules());
}

TEST(Rule, HeadForms) {
  EXPECT_EQ((Rule{.Kind = RuleKind::AtRule, .Name = "@charset", .Prelude = "\"utf-8\""}).String(),
            "@charset \"utf-8\";");
  // Without a name, no blank is put before the prelude.
  EXPECT_EQ((Rule{.Kind = RuleKind::AtRule, .Name = "", .Prelude = "x"}).String(), "x;");
  EXPECT_EQ((Rule{.Kind = RuleKind::AtRule, .Name = "@page"}).String(), "@page;");
  Rule nested{.Kind = RuleKind::QualifiedRule,
              .Selectors = {"a", "b"},
              .Declarations = {{"c", "d", true}},
              .EmbedLevel = 2};
  // Level 2 gives 2 * 2 + 2 = 6 blanks before the declaration and 4 before the closing brace.
  EXPECT_EQ(nested.String(), "a, b {\n      c: d !important;\n    }");
}

TEST(Rule, EqualAndDiff) {
  Rule a{.Kind = RuleKind::QualifiedRule,
         .Prelude = "a, b",
         .Selectors = {"a", "b"},
         .Declarations = {{"c", "d"}}};
  Rule b = a;
  // The nesting level is position, not content, so neither Equal nor Diff may notice it.
  b.EmbedLevel = 3;
  EXPECT_TRUE(a.Equal(b));
  EXPECT_TRUE(a.Diff(b).empty());

  b.Selectors = {"a", "x"};
  b.Declarations = {{"c", "e"}};
  EXPECT_FALSE(a.Equal(b));
  // The first selector matches and gives no entry; only the second pair is listed.
  EXPECT_EQ(a.Diff(b), (std::vector<std::string>{R"(Selector: "b" | "x")",
                                                 R"(Declaration: "c: d;" | "c: e;")"}));

  Rule m{.Kind = RuleKind::AtRule, .Name = "@media", .Prelude = "print", .Rules = {a}};
  Rule n{.Kind = RuleKind::QualifiedRule, .Prelude = "p", .Selectors = {"p"}, .Rules = {a, a}};
  // The selector counts are 0 and 1, so both lists are printed whole, and the empty one leaves two
  // blanks before the bar. Neither rule has declarations, so no entry mentions them.
  EXPECT_EQ(m.Diff(n), (std::vector<std::string>{
                           "Kind: At Rule | Qualified Rule", R"(Prelude: "print" | "p")",
                           R"(Name: "@media" | "")", "Selectors:  | p", "Rules Nb: 1 | 2"}));
  n = m;
  // Equal compares the embedded prelude but String does not print it for a qualified rule, so the
  // entry shows the same text twice.
  n.Rules[0].Prelude = "z";
  EXPECT_EQ(m.Diff(n), (std::vector<std::string>{"Rule: \"a, b {\n  c: d;\n}\" | \"a, b {\n  c: "
                                                 "d;\n}\""}));
  EXPECT_EQ((Rule{.Declarations = {{"a", "b"}}}).Diff(Rule{}),
            (std::vector<std::string>{"Declarations Nb: 1 | 0"}));
}

TEST(Stylesheet, JoinsRulesWithoutTrailingBreak) {
  // The first rule has no body and ends in ";", the second has a block; a single break separates
  // them and none follows the last.
  Stylesheet s{{Rule{.Kind = RuleKind::AtRule, .Name = "@import", .Prelude = "url(a)"},
                Rule{.Selectors = {"p"}, .Declarations = {{"x", "y"}}}}};
  EXPECT_EQ(s.String(), "@import url(a);\np {\n  x: y;\n}");
  EXPECT_EQ(Stylesheet{}.String(), "");
}

}  // namespace
}  // namespace varlo::css
