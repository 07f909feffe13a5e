/*
 * Checks the splitting and joining of from/to queries and the set of accepted field names. The
 * split table gives the value and rest expected for each field and query. The join table checks
 * the joined text, then splits it again to show that the value and rest come back, apart from
 * removed quotes and outer blanks.
 */
#include "internal/model/search.h"

#include <gtest/gtest.h>

namespace varlo::model {
namespace {

TEST(SplitFieldQuery, SeparatesTheAddressFromFreeWords) {
  struct Case {
    SearchField field;
    std::string_view query;
    std::string_view value;
    std::string_view rest;
  };
  // Only the ends are trimmed, so the two blanks in "budget  2024" stay. Under "subject" the
  // quotes stay as well, because quotes have a meaning only for "from" and "to".
  const Case cases[] = {
      {"from", R"("Ann Lee" budget)", "Ann Lee", "budget"},
      {"from", R"(  " Ann Lee  "   budget  2024 )", "Ann Lee", "budget  2024"},
      {"from", R"("Ann Lee budget )", "Ann Lee budget", ""},
      {"to", "  bob@x.org   report  q3  ", "bob@x.org", "report  q3"},
      {"to", "bob@x.org", "bob@x.org", ""},
      // Unicode white space counts: NBSP, ideographic space, line separator.
      {"to",
       "\xc2\xa0"
       "bob@x.org\xe3\x80\x80report\xe2\x80\xa8",
       "bob@x.org", "report"},
      {"subject", "  \"quarterly\" report ", "\"quarterly\" report", ""},
      {"body", " lunch  plans ", "lunch  plans", ""},
      {"", " anything goes ", "anything goes", ""},
      {"from", "", "", ""},
      {"to", "   ", "", ""},
      {"subject", "", "", ""},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    auto [value, rest] = SplitFieldQuery(c.field, c.query);
    EXPECT_EQ(value, c.value) << c.field.value << ": " << c.query;
    EXPECT_EQ(rest, c.rest) << c.field.value << ": " << c.query;
  }
}

TEST(JoinFieldQuery, QuotesTheValueAndSplitsBack) {
  struct Case {
    std::string_view value;
    std::string_view rest;
    std::string_view joined;
    std::string_view cleaned;  // what splitting gives back as the value
  };
  const Case cases[] = {
      {R"(Ann "the boss" Lee)", "  budget ", R"("Ann the boss Lee" budget)", "Ann the boss Lee"},
      {" bob@x.org ", "", R"("bob@x.org")", "bob@x.org"},
      {"\"Ann\xc2\xa0\"", "\tq3 report\xe3\x80\x80", R"("Ann" q3 report)", "Ann"},
      {R"( "" " )", " budget  2024 ", "budget  2024", ""},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    std::string joined = JoinFieldQuery(c.value, c.rest);
    EXPECT_EQ(joined, c.joined) << c.value;
    // With no value left, the joined text is the rest alone. Splitting "budget  2024" would take
    // "budget" as the value, so there is no round trip to check.
    if (c.cleaned.empty()) continue;
    for (std::string_view field : {kSearchFieldFrom, kSearchFieldTo}) {
      auto [value, rest] = SplitFieldQuery(field, joined);
      EXPECT_EQ(value, c.cleaned) << joined;
      // Splitting as a body query returns the whole text trimmed, which gives the expected rest:
      // "q3 report" between a tab and U+3000 becomes plain "q3 report".
      EXPECT_EQ(rest, SplitFieldQuery(kSearchFieldBody, c.rest).first) << joined;
    }
  }
}

TEST(SearchField, ValidIsExactlyTheFiveFields) {
  for (std::string_view f : {"", "from", "to", "subject", "body"}) {
    EXPECT_TRUE(SearchField(f).Valid()) << f;
  }
  // Names must match exactly, so a capital letter or a leading blank is enough to fail.
  for (std::string_view f : {"From", "cc", " from", "bcc", "attachment"}) {
    EXPECT_FALSE(SearchField(f).Valid()) << f;
  }
}

}  // namespace
}  // namespace varlo::model
