/*
 * Pins down the exact text the encoder writes and the errors that parsing and decoding report.
 * Encoder cases compare whole output strings, since that text is what other code compares and
 * searches. Parser cases separate truncated input, recognised through Is, from bad syntax,
 * recognised by its message and offset, and decoder cases add the failure to convert a well-formed
 * value.
 */
#include "internal/base/json.h"

#include <gtest/gtest.h>

namespace varlo::base {
namespace {

using nlohmann::ordered_json;

// One input is built with an explicit length of 7, because a plain literal would be cut at its NUL
// byte.
TEST(EncodeJSON, EscapesAsGoDoes) {
  struct Case {
    std::string in;
    std::string_view out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("nul\0\x01\x1f\x7f", 7), "\"nul\\u0000\\u0001\\u001f\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa7",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa7\""},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", R"("line\u2028para\u2029")"},
      // Every invalid byte on its own; a genuine U+FFFD stays as it is.
      {"bad\xff\xfe end", R"("bad\ufffd\ufffd end")"},
      {"cut\xe2\x82", R"("cut\ufffd\ufffd")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeJSON(ordered_json(c.in)), c.out) << c.in;
  }
}

TEST(EncodeJSON, KeepsKeyOrderAndEscapesKeys) {
  ordered_json v;
  // The keys are deliberately out of alphabetical order, so a container that sorts them would fail
  // the comparison.
  v["zeta"] = 1;
  v["alpha"] = ordered_json::array({true, false, nullptr});
  v["<k>"] = ordered_json::object();
  v["list"] = ordered_json::array();
  EXPECT_EQ(EncodeJSON(v), R"({"zeta":1,"alpha":[true,false,null],"\u003ck\u003e":{},"list":[]})");
  // An address list as the database stores it.
  ordered_json addrs = ordered_json::array({{{"name", "A & B"}, {"email", "a@x.org"}}});
  EXPECT_EQ(EncodeJSON(addrs), R"([{"name":"A \u0026 B","email":"a@x.org"}])");
}

// 9007199254740993 is 2^53 + 1, which a double cannot hold, so it shows that integers never pass
// through floating point. 1e20 and 1e21 sit on either side of the switch to exponent form.
TEST(EncodeJSON, PrintsNumbersAsGoDoes) {
  struct Case {
    ordered_json in;
    std::string_view out;
  };
  const Case cases[] = {
      {0, "0"},
      {-42, "-42"},
      {int64_t{9007199254740993}, "9007199254740993"},
      {uint64_t{18446744073709551615u}, "18446744073709551615"},
      {1.0, "1"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e-7, "1.5e-7"},
      {0.000001, "0.000001"},
      {123456789.125, "123456789.125"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeJSON(c.in), c.out);
  }
}

TEST(ParseJSON, ReadsValuesAndReportsShortErrors) {
  auto v = ParseJSON(R"( {"b":1,"a":[1.5,"x\u003c"]} )");
  ASSERT_TRUE(v.has_value()) << v.error().text();
  EXPECT_EQ(EncodeJSON(*v), R"({"b":1,"a":[1.5,"x\u003c"]})");

  // Covers input that ends before any value, between tokens and inside a token, such as "tru" and
  // "1."; all must give the same error.
  for (std::string_view truncated : {"", "   ", "{\"a\":", "[1,2", "\"abc", "tru", "1."}) {
    auto r = ParseJSON(truncated);
    ASSERT_FALSE(r.has_value()) << truncated;
    EXPECT_TRUE(Is(r.error(), ErrUnexpectedEndOfJSON)) << truncated << ": " << r.error().text();
  }
  auto bad = ParseJSON("[1,}");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "json: invalid syntax at offset 3");
  // A second value after the first is an error, not ignored.
  EXPECT_FALSE(ParseJSON("{} {}").has_value());
  auto repaired = ParseJSON("[\"a\xff\"]");
  ASSERT_TRUE(repaired.has_value()) << repaired.error().text();
  EXPECT_EQ((*repaired)[0].get<std::string>(), "a\xef\xbf\xbd");

  // These brackets are also never closed, so the message shows that the depth check comes before
  // the check for truncated input.
  EXPECT_EQ(ParseJSON(std::string(20000, '[')).error().text(), "json: exceeded max depth");
}

TEST(DecodeJSON, ReportsTypeMismatches) {
  auto ok = DecodeJSON<std::vector<std::string>>(R"(["a","b"])");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), 2u);
  auto wrong = DecodeJSON<std::vector<std::string>>(R"(["a",2])");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().text(), "json: type must be string, but is number");
  // Here parsing itself fails, so the conversion to a vector is never tried.
  EXPECT_FALSE(DecodeJSON<std::vector<std::string>>("{").has_value());
}

}  // namespace
}  // namespace varlo::base
