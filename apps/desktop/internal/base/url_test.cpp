#include "internal/base/url.h"

#include <gtest/gtest.h>

namespace varlo::base {
namespace {

TEST(URLTest, WrittenFormIsStable) {
  for (const char* in : {"http://u:p%40w@x.example/a%2fb?q#f%20g", "x:/a", "http:/a", "./a:b", "?q",
                         "#f", "http://[fe80::1%25en0]:80/"}) {
    auto u = ParseURL(in);
    ASSERT_TRUE(u.has_value()) << in;
    auto again = ParseURL(u->String());
    ASSERT_TRUE(again.has_value()) << in;
    EXPECT_EQ(again->String(), u->String()) << in;
  }
  EXPECT_EQ(ParseURL("http://u:p%40w@x.example/a%2fb")->String(), "http://u:p%40w@x.example/a%2fb");
}

TEST(URLTest, ResolvesReferencesAsRFC3986Does) {
  // The normal and abnormal examples of RFC 3986 section 5.4, and the
  // query and fragment carried from the base.
  const auto base = ParseURL("http://a/b/c/d;p?q#f");
  ASSERT_TRUE(base);
  const std::pair<const char*, const char*> cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"", "http://a/b/c/d;p?q#f"},
      {".", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../..", "http://a/"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"a%20b", "http://a/b/c/a%20b"},
  };
  for (const auto& [ref, want] : cases) {
    auto r = ParseURL(ref);
    ASSERT_TRUE(r) << ref;
    EXPECT_EQ(base->ResolveReference(*r).String(), want) << ref;
  }
  EXPECT_EQ(ParseURL("https://[::1]:8443/x")->Hostname(), "[::1]");
  EXPECT_EQ(ParseURL("https://u@h:81/x")->Hostname(), "h");
}

}  // namespace
}  // namespace varlo::base
