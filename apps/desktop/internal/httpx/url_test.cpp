#include "internal/httpx/url.h"

#include <gtest/gtest.h>

namespace varlo::httpx {
namespace {

TEST(URLTest, EscapesAndReadsBack) {
  EXPECT_EQ(QueryEscape("a b&c=d/é~"), "a+b%26c%3Dd%2F%C3%A9~");
  EXPECT_EQ(PathEscape("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(WithQuery("http://h/p", {{"q", "x y"}, {"n", "1"}}), "http://h/p?q=x+y&n=1");
  EXPECT_EQ(WithQuery("http://h/p?a=1", {{"b", "2"}}), "http://h/p?a=1&b=2");
  EXPECT_EQ(WithQuery("http://h/p", {}), "http://h/p");

  Params got = ParseQuery("/cb?state=a%20b&code=x+y&bad=%zz&flag&code=second#frag");
  Params want{{"state", "a b"}, {"code", "x y"}, {"flag", ""}, {"code", "second"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(ParseQuery("x=%4"), Params{});
}

}  // namespace
}  // namespace varlo::httpx
