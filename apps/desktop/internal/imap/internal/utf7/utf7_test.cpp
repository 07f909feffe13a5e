#include "internal/imap/internal/utf7/utf7.h"

#include <gtest/gtest.h>

namespace varlo::utf7 {
namespace {

TEST(Utf7Test, RoundTrips) {
  struct Case {
    const char* utf8;
    const char* utf7;
  } cases[] = {
      {"INBOX", "INBOX"},       {"Entwürfe", "Entw&APw-rfe"},
      {"A&B", "A&-B"},          {"台北", "&U,BTFw-"},
      {"日本語", "&ZeVnLIqe-"}, {"Ärger Übel", "&AMQ-rger &ANw-bel"},
      {"a\tb", "a&AAk-b"},      {"\xF0\x9F\x98\x80", "&2D3eAA-"},  // U+1F600, a surrogate pair
      {"台北&", "&U,BTFw-&-"},  {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.utf8), c.utf7) << c.utf8;
    auto back = Decode(c.utf7);
    ASSERT_TRUE(back.has_value()) << c.utf7;
    EXPECT_EQ(*back, c.utf8) << c.utf7;
  }
}

TEST(Utf7Test, DecodeRefusesMalformedNames) {
  const char* bad[] = {
      "&U,BTFw",             // no closing "-"
      "&AGE-",               // a segment holding printable ASCII
      "&U,BTFw-&ZeVnLIqe-",  // two segments back to back
      "&AGE=-",              // padding
      "&A-",                 // one character
      "&AA-",                // one byte, odd
      "R&D",                 // bare "&"
      "a\tb",                // raw control byte
      "a\x7F",               // raw DEL
      "&2D0-",               // high surrogate at the end of the segment
      "&3gA-",               // low surrogate alone
      "&2D0AQQ-",            // high surrogate followed by a non-surrogate
      "&U,B\r-",             // CR inside a shift
      "&U.BTFw-",            // character outside the alphabet
  };
  for (const char* s : bad) {
    auto r = Decode(s);
    ASSERT_FALSE(r.has_value()) << s;
    EXPECT_TRUE(base::Is(r.error(), ErrInvalidUTF7)) << s;
    EXPECT_EQ(r.error().text(), "utf7: invalid UTF-7");
  }
}

TEST(Utf7Test, Utf8OutsideSegmentsAndInvalidUtf8) {
  auto r = Decode("Entwürfe");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "Entwürfe");

  auto bad = Decode("ab\xFF");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(base::Is(bad.error(), ErrInvalidUTF8));
  EXPECT_EQ(bad.error().text(), "invalid UTF-8");

  EXPECT_EQ(Encode("a\xFF"
                   "b"),
            "a&,,0-b");
  EXPECT_EQ(Escape("a\xFF"
                   "b"),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(Utf7Test, Escape) {
  EXPECT_EQ(Escape("R&D"), "R&-D");
  EXPECT_EQ(*Decode(Escape("R&D")), "R&D");
  EXPECT_EQ(Escape("Entwürfe\t&&"), "Entwürfe\t&-&-");
}

}  // namespace
}  // namespace varlo::utf7
