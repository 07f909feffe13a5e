/*
 * Checks escaping against exact strings, then URL parsing through a table of references with and
 * without a base. The table marks an address that must be refused with a null url, and its other
 * rows compare the text, scheme and host of the result.
 */
#include "internal/httpx/url.h"

#include <gtest/gtest.h>

namespace varlo::httpx {
namespace {

TEST(URLTest, EscapesAndReadsBack) {
  // The "é" is two bytes in UTF-8 and is escaped byte by byte, giving "%C3%A9".
  EXPECT_EQ(QueryEscape("a b&c=d/é~"), "a+b%26c%3Dd%2F%C3%A9~");
  EXPECT_EQ(PathEscape("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(WithQuery("http://h/p", {{"q", "x y"}, {"n", "1"}}), "http://h/p?q=x+y&n=1");
  EXPECT_EQ(WithQuery("http://h/p?a=1", {{"b", "2"}}), "http://h/p?a=1&b=2");
  EXPECT_EQ(WithQuery("http://h/p", {}), "http://h/p");

  // The path before "?" and the fragment are cut off, "bad=%zz" is dropped without ending the
  // parse, and the repeated "code" keeps both entries in order.
  Params got = ParseQuery("/cb?state=a%20b&code=x+y&bad=%zz&flag&code=second#frag");
  Params want{{"state", "a b"}, {"code", "x y"}, {"flag", ""}, {"code", "second"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(ParseQuery("x=%4"), Params{});
}

TEST(URLTest, ParsesAndResolvesReferences) {
  struct Case {
    const char* ref;
    const char* base;
    const char* url;  // nullptr: does not parse
    const char* scheme;
    const char* host;
  } cases[] = {
      {"HTTP://Example.COM/a?b", "", "http://Example.COM/a?b", "http", "Example.COM"},
      {"https://[::1]:8443/x", "", "https://[::1]:8443/x", "https", "[::1]"},
      {"ftp://host/f", "", "ftp://host/f", "ftp", "host"},
      {"/next", "http://h:81/a/b", "http://h:81/next", "http", "h"},
      {"c?d", "http://h/a/b", "http://h/a/c?d", "http", "h"},
      {"//other/x", "https://h/a", "https://other/x", "https", "other"},
      {"data:image/png;base64,AAAA", "", nullptr, "", ""},
      {"http:///x", "", nullptr, "", ""},
      {"http:/x", "", nullptr, "", ""},
      {"http:x", "http://h/", nullptr, "", ""},
      {"https:///x", "http://h/", nullptr, "", ""},
      {"http://", "", nullptr, "", ""},
      {"/relative", "", nullptr, "", ""},
  };
  for (const Case& c : cases) {
    auto got = ParseURL(c.ref, c.base);
    if (c.url == nullptr) {
      EXPECT_FALSE(got) << c.ref << " -> " << got->url;
      continue;
    }
    // Must be ASSERT: the lines below dereference got.
    ASSERT_TRUE(got) << c.ref;
    EXPECT_EQ(got->url, c.url);
    EXPECT_EQ(got->scheme, c.scheme);
    EXPECT_EQ(got->host, c.host);
  }
  EXPECT_FALSE(ParseURL(std::string_view("http://a.example/\0@b.example/", 29)));
}

}  // namespace
}  // namespace varlo::httpx
