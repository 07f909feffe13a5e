/*
 * Checks how SubjectKeyOf reduces a selector to one kind and name, and how DocumentKeys answers
 * whether a parsed document holds that name. A selector with no usable name yields the default
 * key, and MayMatch has to accept that key so such a selector is not ruled out.
 */
#include "cssinline/inliner/subjectkey.h"

#include <gtest/gtest.h>

#include "internal/html/dom.h"

namespace varlo::inliner {
namespace {

using K = SubjectKey::Kind;

// An id wins over a class and a class over a type: "b#Main.x" gives the id "main". Names come back
// in lower case, and text inside brackets or parentheses is passed over, so "td:not(.x)" stays a
// type key.
TEST(SubjectKey, LastCompound) {
  struct Case {
    std::string selector;
    SubjectKey want;
  } cases[] = {
      {"P", {K::kType, "p"}},
      {"div > p.Note:first-child", {K::kClass, "note"}},
      {"a b#Main.x", {K::kId, "main"}},
      {"*.x", {K::kClass, "x"}},
      {"table td ", {K::kType, "td"}},
      {"ul li+li", {K::kType, "li"}},
      {"h1 ~ p", {K::kType, "p"}},
      {"a[href$='.pdf']", {K::kType, "a"}},
      {"td:not(.x)", {K::kType, "td"}},
      {"li:nth-child(2n+1)", {K::kType, "li"}},
      {"[data-x]", {}},
      {"*", {}},
      {":not(p)", {}},
      {".a\\:b", {}},    // escapes: matched in full
      {"svg|rect", {}},  // namespaces likewise
      {"a[x=\"]\"] b.c", {K::kClass, "c"}},
      {"p.", {}},
  };
  for (const auto& c : cases) {
    SubjectKey got = SubjectKeyOf(c.selector);
    EXPECT_EQ(got.kind, c.want.kind) << c.selector;
    EXPECT_EQ(got.name, c.want.name) << c.selector;
  }
}

TEST(DocumentKeys, NamesOfTheDocument) {
  auto doc = html::Parse(R"(<div id="Top" class=" a  B "><svg><foreignObject/></svg></div>)");
  ASSERT_TRUE(doc.has_value());
  DocumentKeys keys((*doc)->root());
  for (SubjectKey k :
       {SubjectKey{K::kId, "top"}, SubjectKey{K::kClass, "a"}, SubjectKey{K::kClass, "b"},
        SubjectKey{K::kType, "foreignobject"}, SubjectKey{K::kType, "body"}, SubjectKey{}}) {
    EXPECT_TRUE(keys.MayMatch(k)) << k.name;
  }
  // The kinds are kept apart: "a" exists here as a class and "top" as an id, so each must miss
  // under the other kind.
  for (SubjectKey k :
       {SubjectKey{K::kId, "a"}, SubjectKey{K::kClass, "top"}, SubjectKey{K::kType, "p"}}) {
    EXPECT_FALSE(keys.MayMatch(k)) << k.name;
  }
  EXPECT_EQ(keys.elements(), 6u);  // html head body div svg foreignObject
}

}  // namespace
}  // namespace varlo::inliner
