#include "internal/base/text.h"

#include <gtest/gtest.h>

#include "internal/base/utf8.h"

namespace varlo::base {
namespace {

TEST(EqualFold, MatchesUnderSimpleCaseFolding) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  const Case cases[] = {
      {"Me@Example.COM", "me@example.com", true},
      {"", "", true},
      {"a", "", false},
      {"ab", "a", false},
      // É and é, Σ and both sigmas, K and the Kelvin sign.
      {"\xc3\x89" "cole", "\xc3\xa9" "COLE", true},
      {"\xce\xa3", "\xcf\x82", true},
      {"k", "\xe2\x84\xaa", true},
      // ß folds to itself under simple folding, never to "ss".
      {"stra\xc3\x9f"
       "e",
       "strasse", false},
      {"a@b.c", "a@b.d", false},
  };
  for (const Case& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " " << c.b;
}

TEST(CutUtf8, NeverSplitsASequence) {
  struct Case {
    std::string_view in;
    size_t limit;
    std::string_view out;
  };
  const Case cases[] = {
      {"abc", 5, "abc"},
      {"abc", 2, "ab"},
      {"abc", 0, ""},
      {"a\xc3\xa9", 2, "a"},             // é would be split
      {"a\xc3\xa9", 3, "a\xc3\xa9"},
      {"\xe2\x82\xac\xe2\x82\xac", 5, "\xe2\x82\xac"},  // euro signs
      {"\xf0\x9f\x98\x80", 3, ""},       // a four-byte character
  };
  for (const Case& c : cases) EXPECT_EQ(CutUtf8(c.in, c.limit), c.out) << c.in << " " << c.limit;
}

TEST(TrimUnicodeSpace, TrimsRunesNotBytes) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b  ", "a b"},
      // U+00A0, U+2000, U+3000 and U+0085 around the text.
      {"\xc2\xa0\xe2\x80\x80x\xe3\x80\x80\xc2\x85", "x"},
      // U+200B is not white space.
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},
      // A lone 0x85 or 0xA0 byte is invalid UTF-8, not NEL or NBSP.
      {"\x85x\xa0", "\x85x\xa0"},
      // An invalid lead byte stays while the space after it goes.
      {" \xe0\xc2\x85", "\xe0"},
      {"x\xe2\x80", "x\xe2\x80"},
      {"\u00a0 a b\u3000\n", "a b"},
      {"\xff ", "\xff"},
      {" \t\r\n ", ""},
      {"  Ann@Example.COM\n", "Ann@Example.COM"},
      {"\u00a0\u3000Émile Zoë\u2003", "Émile Zoë"},
      {"a \u00a0b", "a \u00a0b"},  // inner space stays
      {" \xff ", "\xff"},          // invalid byte kept by trim
      {"ΣΟΦΙΑ", "ΣΟΦΙΑ"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimUnicodeSpace(c.in), c.out) << c.in;
  }
}

TEST(AsciiText, SpacesCaseAndHex) {
  EXPECT_EQ(TrimAsciiSpace("\v\f a b\r\n\t"), "a b");
  EXPECT_EQ(TrimAsciiSpace("\xc2\xa0x"), "\xc2\xa0x");
  EXPECT_FALSE(IsAsciiSpace('\0'));
  EXPECT_TRUE(IsAsciiSpace('\v'));
  EXPECT_FALSE(IsHtmlSpace('\v'));
  EXPECT_TRUE(IsHtmlSpace('\f'));

  EXPECT_EQ(ToLowerAscii("MiXeD-\xc3\x89Z@["), "mixed-\xc3\x89z@[");
  EXPECT_EQ(ToUpperAscii("mixed-\xc3\xa9z`{"), "MIXED-\xc3\xa9Z`{");
  EXPECT_TRUE(EqualFoldAscii("Content-Type", "content-TYPE"));
  EXPECT_FALSE(EqualFoldAscii("a", "ab"));
  EXPECT_FALSE(EqualFoldAscii("@", "`"));

  EXPECT_EQ(HexDigitValue('0'), 0);
  EXPECT_EQ(HexDigitValue('f'), 15);
  EXPECT_EQ(HexDigitValue('A'), 10);
  EXPECT_EQ(HexDigitValue('g'), -1);
  EXPECT_EQ(HexDigitValue('/'), -1);

  EXPECT_TRUE(IsOneOf("b", {"a", "b"}));
  EXPECT_FALSE(IsOneOf("B", {"a", "b"}));
  EXPECT_FALSE(IsOneOf("", {}));
}

}  // namespace
}  // namespace varlo::base
