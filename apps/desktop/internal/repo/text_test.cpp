/*
 * Table-driven checks of ToLower, including input that is empty, blank, non-ASCII or invalid
 * UTF-8.
 */
#include "internal/repo/text.h"

#include <gtest/gtest.h>

namespace varlo::repo {
namespace {

TEST(TextTest, ToLower) {
  struct Case {
    std::string in, lowered;
  };
  // Leading and trailing whitespace, U+00A0 among it, must come back untouched, since ToLower does
  // not trim.
  const std::vector<Case> cases = {
      {"", ""},
      {" \t\r\n ", " \t\r\n "},
      {"  Ann@Example.COM\n", "  ann@example.com\n"},
      {"\u00a0\u3000Émile Zoë\u2003", "\u00a0\u3000émile zoë\u2003"},
      {"a \u00a0b", "a \u00a0b"},
      {" \xff ", " \uFFFD "},  // an invalid byte becomes U+FFFD
      {"ΣΟΦΙΑ", "σοφια"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToLower(c.in), c.lowered) << c.in;
  }
}

}  // namespace
}  // namespace varlo::repo
