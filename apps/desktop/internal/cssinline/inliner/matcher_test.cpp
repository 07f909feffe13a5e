#include "internal/cssinline/inliner/matcher.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/html/dom.h"
#include "internal/html/selector.h"

namespace varlo::inliner {
namespace {

// The matcher must find exactly what a query over the whole document finds,
// whichever way it takes.
TEST(SubjectMatcher, SameAsQueryingTheDocument) {
  std::string rows;
  for (int i = 0; i < 60; ++i) {
    rows += "<tr class=\"r" + std::to_string(i % 3) + "\"><td class=\"c\">" +
            "<a class=\"Btn\" href=\"#\">x</a></td><td id=\"cell" + std::to_string(i) +
            "\"><p>y</p><p class=\"c\">z</p></td></tr>";
  }
  const std::string html =
      "<!DOCTYPE html><html><head><title>t</title></head><body><h1>h</h1>"
      "<div class=\"wrap c\"><table class=\"outer\"><tbody>" +
      rows + "</tbody></table></div><p class=\"c\">end</p></body></html>";
  auto doc = html::Parse(html);
  ASSERT_TRUE(doc.has_value());
  const html::Node* root = (*doc)->root();
  SubjectMatcher matcher(root);

  const char* selectors[] = {
      ".c",
      "td.c",
      "td.c > a.Btn",
      "tr.r1 td p.c",
      "#cell7 p",
      "#cell7 > p + p",
      "tr:first-child .c",
      "tr:nth-child(2n+1) a",
      "h1 ~ div.c td.c",
      "h1 ~ .c",
      "h1 + div table.outer tr:last-child #cell59",
      ".wrap .c:not(td)",
      "p",
      "body > p.c",
      ".missing",
      "#nope p",
      "*",
      "[href]",
      "p[",
  };
  size_t one_by_one_visited = 0;
  for (const char* sel : selectors) {
    size_t visited = 0;
    std::vector<html::Node*> got = matcher.Match(sel, visited);
    EXPECT_EQ(got, html::QueryAll(root, std::string_view(sel))) << sel;
    one_by_one_visited += visited;
  }

  // All at once: the same answers in the same places, and the same count of
  // visits, which bounds the inliner's work.
  std::vector<std::string_view> all(std::begin(selectors), std::end(selectors));
  size_t each_visited = 0;
  auto each = matcher.MatchEach(all, each_visited, SIZE_MAX);
  ASSERT_EQ(each.size(), all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(each[i], html::QueryAll(root, all[i])) << all[i];
  }
  EXPECT_EQ(each_visited, one_by_one_visited);
  // Past the bound nothing is queried.
  size_t capped = 0;
  auto none = matcher.MatchEach(all, capped, one_by_one_visited - 1);
  EXPECT_EQ(capped, one_by_one_visited);
  for (const auto& hits : none) EXPECT_TRUE(hits.empty());

  // A selector whose subject one cell carries is answered without walking
  // everything.
  size_t visited = 0;
  EXPECT_EQ(matcher.Match("tr.r1 #cell7", visited).size(), 1u);
  size_t full = 0;
  matcher.Match("*", full);
  EXPECT_LT(visited * 4, full);
}

}  // namespace
}  // namespace varlo::inliner
