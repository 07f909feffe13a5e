/*
 * Checks the encoder and the strict decoder against fixed pairs, then checks the exact offset in
 * the decoder's errors.
 */
#include "internal/base/base64.h"

#include <gtest/gtest.h>

namespace varlo::base {
namespace {

TEST(Base64, RoundTripsEveryTailLength) {
  struct Case {
    std::string_view plain;
    std::string_view encoded;
  };
  // Lengths 0 to 4 cover no padding, one = and two. The case with a zero byte passes its length,
  // because a string_view made from a plain literal would stop at that byte.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {std::string_view("\xff\xfe\x00", 3), "//4A"},
      {"\xfb\xff", "+/8="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeBase64(c.plain), c.encoded);
    auto back = DecodeBase64(c.encoded);
    ASSERT_TRUE(back) << c.encoded;
    EXPECT_EQ(*back, c.plain);
  }
}

TEST(Base64, RejectsMalformedInputWithItsOffset) {
  struct Case {
    std::string_view in;
    std::string_view error;
  };
  // A wrong length is reported at byte 0 before any character is looked at, so "Zm9v\r\n" (six
  // bytes) doesn't name the \r at 4.
  const Case cases[] = {
      {"Zm9", "illegal base64 data at input byte 0"},
      {"Zm9v\r\n", "illegal base64 data at input byte 0"},
      {"Zm 9", "illegal base64 data at input byte 2"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zg=a", "illegal base64 data at input byte 3"},
      {"Zg==Zm9v", "illegal base64 data at input byte 2"},
      {"Zm-_", "illegal base64 data at input byte 2"},
  };
  for (const Case& c : cases) {
    auto got = DecodeBase64(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().text(), c.error) << c.in;
  }
}

}  // namespace
}  // namespace varlo::base
