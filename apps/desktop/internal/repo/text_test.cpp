#include "internal/repo/text.h"

#include <gtest/gtest.h>

namespace varlo::repo {
namespace {

TEST(TextTest, TrimSpaceAndToLower) {
  struct Case {
    std::string in, trimmed, lowered;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {" \t\r\n ", "", " \t\r\n "},
      {"  Ann@Example.COM\n", "Ann@Example.COM", "  ann@example.com\n"},
      {"\u00a0\u3000Émile Zoë\u2003", "Émile Zoë", "\u00a0\u3000émile zoë\u2003"},
      {"a \u00a0b", "a \u00a0b", "a \u00a0b"},  // inner space stays
      {" \xff ", "\xff", " \uFFFD "},           // invalid byte kept by trim
      {"ΣΟΦΙΑ", "ΣΟΦΙΑ", "σοφια"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.trimmed) << c.in;
    EXPECT_EQ(ToLower(c.in), c.lowered) << c.in;
  }
}

}  // namespace
}  // namespace varlo::repo
