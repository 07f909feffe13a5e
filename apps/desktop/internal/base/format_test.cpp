/*
 * Checks quoting, durations and printf-style formatting against literal expected strings written
 * in Go's style. Quoting and the compact duration form run through tables of input and expected
 * text, while rounding and the verbs are checked one call at a time, including the text a bad
 * format must produce. The cases share no state, so their order does not matter.
 */
#include "internal/base/format.h"

#include <gtest/gtest.h>

namespace varlo::base {
namespace {

using namespace std::chrono_literals;

TEST(Quote, MatchesGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x98\xba", "\"caf\xc3\xa9 \xe2\x98\xba\""},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                 // encoded surrogate: three bad bytes
      {"\xc2\xa0", R"("\u00a0")"},                           // no-break space is not printable
      {"\xe2\x80\x8b", R"("\u200b")"},                       // zero-width space (format char)
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},               // language tag
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},          // emoji is printable
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                  // a real U+FFFD stays
      {"Bad Profile", R"("Bad Profile")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Duration, CompactForm) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},           {1ns, "1ns"},         {1100ns, "1.1\xc2\xb5s"},
      {850ms, "850ms"},      {1204ms, "1.204s"},   {123500ms, "2m3.5s"},
      {3600s, "1h0m0s"},     {-1500ms, "-1.5s"},   {90min + 1s, "1h30m1s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
  EXPECT_EQ(FormatDurationMs(1204400us), "1.204s");
  // Half a millisecond rounds up: 1204.5 ms gives 1.205s, where 1204.4 ms stays at 1.204s.
  EXPECT_EQ(FormatDurationMs(1204500us), "1.205s");
  EXPECT_EQ(FormatDurationMs(400us), "0s");
}

TEST(Sprintf, Verbs) {
  EXPECT_EQ(Sprintf("invalid %s %q: must match [a-z0-9-]+", "VARLO_PROFILE", "Bad_1"),
            "invalid VARLO_PROFILE \"Bad_1\": must match [a-z0-9-]+");
  EXPECT_EQ(Sprintf("%v %t %d %v", true, false, -42, 7u), "true false -42 7");
  EXPECT_EQ(Sprintf("class=http status=%d", 503), "class=http status=503");
  EXPECT_EQ(Sprintf("took %s", 1204ms), "took 1.204s");
  EXPECT_EQ(Sprintf("%05d|%-4s|%4s|%x|%.2f", 42, "ab", "ab", 255, 3.14159), "00042|ab  |  ab|ff|3.14");
  EXPECT_EQ(Sprintf("%v %v", 1.5, 1e6), "1.5 1e+06");
  EXPECT_EQ(Sprintf("100%%"), "100%");
  EXPECT_EQ(Sprintf("%d"), "%!d(MISSING)");
  EXPECT_EQ(Sprintf("%d", "x"), "%!d(string=x)");
  // Surplus operands are reported with type and value even when the format holds no verb.
  EXPECT_EQ(Sprintf("a", 1), "a%!(EXTRA int=1)");
  EXPECT_EQ(Sprintf("%t", 1), "%!t(int=1)");
  // Precision counts code points, not bytes: \xc3\xa9 is one character, so three characters keep
  // four bytes.
  EXPECT_EQ(Sprintf("%.3s", "h\xc3\xa9llo"), "h\xc3\xa9l");
}

}  // namespace
}  // namespace varlo::base
