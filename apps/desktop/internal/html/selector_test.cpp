/*
 * Runs selectors against small parsed or hand-built trees and compares which elements they hit.
 * The main table is checked along three paths, QueryAll for one selector, Matches for one element
 * at a time and QueryAllEach for the whole list, so a change that makes them disagree shows up
 * here. The other tests cover queries below an element, quirks mode, rejected input, specificity,
 * and large trees that punish repeated scanning.
 */
#include "internal/html/selector.h"

#include <gtest/gtest.h>

#include <string>

namespace varlo::html {
namespace {

// Every element carries n=<label>; a query answers its labels in order.
constexpr std::string_view kPage = R"(<!DOCTYPE html><html n=h><head n=hd></head><body n=bd>
<div n=d1 id="main" class="a b" lang="en-US">
  <p n=p1 class="x">one</p>
  <p n=p2>two <a n=a href="http://e.com/x.png" type="Text/HTML">l</a></p>
  <span n=s></span>
  <ul n=u><li n=l1>1</li><li n=l2>2</li><li n=l3>3</li><li n=l4>4</li><li n=l5>5</li></ul>
  <p n=p3 class="x y">three</p>
</div>
<div n=d2 class="B"><em n=e>e</em><!--c--></div>
<svg n=sv><foreignObject n=fo></foreignObject></svg>
</body></html>)";

// Joins the labels with spaces, so one string comparison checks both the set and its order. An
// empty list gives "", which is how the tables say that nothing matches; an element without n
// shows up as "?".
std::string Labels(const std::vector<Node*>& nodes) {
  std::string out;
  for (const Node* n : nodes) {
    if (!out.empty()) out += ' ';
    const std::string* label = n->GetAttribute("n");
    out += label ? *label : "?";
  }
  return out;
}

TEST(SelectorTest, MatchesLikeABrowser) {
  auto doc = std::move(*Parse(kPage));
  struct Case {
    std::string_view selector;
    std::string_view want;
  };
  // Results come in document order, not selector order: "li:nth-child(5), p:first-child" gives p1
  // before l5, and "p, p.x" lists p1 once. In -n+2, n=0 gives 2 and n=1 gives 1, hence l1 l2.
  // "span + p" is empty because the ul stands between them, while the line breaks between p1 and
  // p2 do not stop "p + p". In "#\\6d ain" the escape 6d is "m" and the space only ends it, so it
  // means #main.
  const Case cases[] = {
      {"p", "p1 p2 p3"},
      {"P", "p1 p2 p3"},
      {"*", "h hd bd d1 p1 p2 a s u l1 l2 l3 l4 l5 p3 d2 e sv fo"},
      {"div > p", "p1 p2 p3"},
      {"body p", "p1 p2 p3"},
      {"body > p", ""},
      {"#main", "d1"},
      {"#MAIN", ""},
      {".a.b", "d1"},
      {".b", "d1"},
      {"div.B", "d2"},
      {"p + p", "p2"},
      {"p ~ p", "p2 p3"},
      {"span ~ p", "p3"},
      {"span + p", ""},
      {"div p a", "a"},
      {"div > a", ""},
      {"li:first-child", "l1"},
      {"li:last-child", "l5"},
      {"li:nth-child(2n+1)", "l1 l3 l5"},
      {"li:nth-child( odd )", "l1 l3 l5"},
      {"li:nth-child(even)", "l2 l4"},
      {"li:nth-child(-n+2)", "l1 l2"},
      {"li:nth-child(3)", "l3"},
      {"li:nth-last-child(2)", "l4"},
      {"p:nth-of-type(2)", "p2"},
      {"p:nth-last-of-type(1)", "p3"},
      {"p:first-of-type", "p1"},
      {"p:last-of-type", "p3"},
      {"span:only-of-type", "s"},
      {"em:only-child", "e"},
      {"li:only-child", ""},
      {"span:empty", "s"},
      {"p:empty", ""},
      {":root", "h"},
      {"p:not(.x)", "p2"},
      {"li:not(:nth-child(2n))", "l1 l3 l5"},
      {"[lang|=en]", "d1"},
      {"[lang=EN-us]", "d1"},  // lang compares case-insensitively
      {"a[type=\"text/html\"]", "a"},
      {"a[href^=http]", "a"},
      {"a[href$='.png']", "a"},
      {"[href*=\"e.com\"]", "a"},
      {"[href^='']", ""},
      {"[class~=y]", "p3"},
      {"[class~=x]", "p1 p3"},
      {"[class~='x y']", ""},
      {"[CLASS=x]", "p1"},
      {"[n=P1 i]", "p1"},
      {"[n=P1]", ""},
      {"foreignObject", "fo"},
      {"svg > foreignobject", ""},
      {"li:nth-child(5), p:first-child", "p1 l5"},
      {"p, p.x", "p1 p2 p3"},
      {"p /* note */ a", "a"},
      {"#\\6d ain", "d1"},
  };
  // Stays parallel to cases, so that each[i] below can be compared with cases[i].
  std::vector<Selector> all;
  for (const Case& c : cases) {
    auto sel = Selector::Compile(c.selector);
    ASSERT_TRUE(sel.has_value()) << c.selector;
    all.push_back(*sel);
    std::vector<Node*> hits = QueryAll(doc->root(), *sel);
    EXPECT_EQ(Labels(hits), c.want) << c.selector;
    // Single-element matching agrees with the query.
    std::vector<Node*> one_by_one;
    // The walk begins after the root, which QueryAll leaves out of its results too.
    for (Node* n = NextInTree(doc->root(), doc->root()); n; n = NextInTree(n, doc->root())) {
      if (sel->Matches(n)) one_by_one.push_back(n);
    }
    EXPECT_EQ(Labels(one_by_one), c.want) << c.selector;
  }
  // All selectors in one walk give the same answers.
  auto each = QueryAllEach(doc->root(), all);
  // An ASSERT, because the loop below indexes cases by the size of each.
  ASSERT_EQ(each.size(), std::size(cases));
  for (size_t i = 0; i < each.size(); ++i)
    EXPECT_EQ(Labels(each[i]), cases[i].want) << cases[i].selector;
}

TEST(SelectorTest, QueryBelowAnElementSeesOutsideContext) {
  auto doc = std::move(*Parse(kPage));
  // front() relies on the page having a ul; an empty result would make it undefined.
  Node* ul = QueryAll(doc->root(), "ul").front();
  // The div lies above ul, yet it still satisfies the ancestor part: the starting node limits the
  // results, not what combinators may look at.
  EXPECT_EQ(Labels(QueryAll(ul, "div li:nth-child(2)")), "l2");
  EXPECT_EQ(Labels(QueryAll(ul, "ul")), "");  // the root itself is excluded
}

TEST(SelectorTest, QuirksModeIgnoresCaseOfClassesAndIds) {
  // Without a doctype the page is in quirks mode, so .big finds class Big. kPage has a doctype,
  // and there .b skips d2 with class B and #MAIN finds nothing.
  auto doc = std::move(*Parse("<p n=1 class=Big id=X>a</p>"));
  EXPECT_EQ(Labels(QueryAll(doc->root(), ".big")), "1");
  EXPECT_EQ(Labels(QueryAll(doc->root(), "#x")), "1");
}

TEST(SelectorTest, RejectsWhatItCannotMatch) {
  for (std::string_view bad : {"",
                               " ",
                               "a:hover",
                               "p::before",
                               "p:before",
                               "a:link",
                               "p:contains(x)",
                               "ns|p",
                               "*|p",
                               "p >",
                               "> p",
                               "p,,a",
                               "p,",
                               "li:nth-child(2n+)",
                               "li:nth-child(x)",
                               "p:not(a b)",
                               "p:not(:not(a))",
                               "[a=]",
                               "[a",
                               "#",
                               ".1x",
                               "a!b"}) {
    auto sel = Selector::Compile(bad);
    EXPECT_FALSE(sel.has_value()) << bad;
    // EXPECT_FALSE goes on after a failure, so this check keeps error() from being read when there
    // is a value.
    if (!sel) {
      EXPECT_TRUE(base::Is(sel.error(), ErrInvalidSelector));
    }
    auto doc = std::move(*Parse("<p>x</p>"));
    // The overload that takes a string has no way to report an error here; a bad selector gives an
    // empty result.
    EXPECT_TRUE(QueryAll(doc->root(), bad).empty()) << bad;
  }
}

TEST(SelectorTest, Specificity) {
  // One bad member rejects the whole list: the first three parts compile on their own below.
  auto sel = Selector::Compile("#a .b p, li:nth-child(2) a:not(#x), *, a[href]::selection");
  EXPECT_FALSE(sel.has_value());
  sel = Selector::Compile("#a .b p, li:nth-child(2) a:not(#x), *");
  ASSERT_TRUE(sel.has_value());
  ASSERT_EQ(sel->size(), 3u);
  EXPECT_EQ(sel->specificity(0), (Specificity{1, 1, 1}));
  // The id is the #x inside :not, which adds nothing for itself; :nth-child counts as a class, and
  // li and a are the two types.
  EXPECT_EQ(sel->specificity(1), (Specificity{1, 1, 2}));
  EXPECT_EQ(sel->specificity(2), (Specificity{0, 0, 0}));
}

TEST(SelectorTest, WideListsStayLinear) {
  Document doc;
  Node* ul = doc.CreateElement("ul");
  doc.root()->AppendChild(ul);
  for (int i = 0; i < 100000; ++i) ul->AppendChild(doc.CreateElement("li"));
  EXPECT_EQ(QueryAll(doc.root(), "li:nth-last-child(1)").size(), 1u);
  // Nothing follows the last li, so the first part adds none. The second needs two li before the
  // match, so 100000 - 2 remain.
  EXPECT_EQ(QueryAll(doc.root(), "li:last-of-type ~ li, li + li + li").size(), 99998u);
}

// Matching one element with a long chain of descendant or sibling
// combinators must not retry the same ancestors for every way of matching
// the rest of the chain (which is exponential in its length).
TEST(SelectorTest, LongChainsMatchOneElementQuickly) {
  Document doc;
  Node* top = doc.CreateElement("p");
  doc.root()->AppendChild(top);
  Node* deepest = top;
  for (int i = 0; i < 3000; ++i) {
    Node* div = doc.CreateElement("div");
    deepest->AppendChild(div);
    deepest = div;
  }
  Node* ul = doc.CreateElement("ul");
  doc.root()->AppendChild(ul);
  // The first child is an ol and the other 2999 are li, so the "ol" chains have one possible
  // start, at the far end from the element tested.
  for (int i = 0; i < 3000; ++i) ul->AppendChild(doc.CreateElement(i == 0 ? "ol" : "li"));
  std::string divs, lis;
  for (int i = 0; i < 40; ++i) {
    divs += " div";
    lis += " ~ li";
  }
  struct Case {
    std::string selector;
    const Node* element;
    bool want;
  };
  // The "a" cases cost the most when done naively: no a exists, so every way of placing the
  // remaining divs or li among thousands of candidates would have to fail first.
  const Case cases[] = {
      {"p" + divs, deepest, true},          {"a" + divs, deepest, false},
      {"p > div" + divs, deepest, true},    {"ol" + lis, ul->last_child(), true},
      {"a" + lis, ul->last_child(), false}, {"ol + li" + lis, ul->last_child(), true},
  };
  for (const Case& c : cases) {
    auto sel = Selector::Compile(c.selector);
    ASSERT_TRUE(sel.has_value()) << c.selector;
    EXPECT_EQ(sel->Matches(c.element), c.want) << c.selector;
  }
}

}  // namespace
}  // namespace varlo::html
