/*
 * Checks which name is chosen when the last compound offers several, none, or a spelling that must
 * be matched in full.
 */
#include "internal/cssinline/inliner/subjectkey.h"

#include <gtest/gtest.h>

namespace varlo::inliner {
namespace {

using K = SubjectKey::Kind;

// In the "a[x=...] b.c" row the quoted "]" must not count as a closer: the depth would end at -1
// and the key would be empty instead of class "c".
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
      {"p/*.c*/", {}},   // and comments
      {"a[x=\"]\"] b.c", {K::kClass, "c"}},
      {"p.", {}},
  };
  for (const auto& c : cases) {
    SubjectKey got = SubjectKeyOf(c.selector);
    EXPECT_EQ(got.kind, c.want.kind) << c.selector;
    EXPECT_EQ(got.name, c.want.name) << c.selector;
  }
}

}  // namespace
}  // namespace varlo::inliner
