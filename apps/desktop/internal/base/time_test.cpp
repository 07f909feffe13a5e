/*
 * These tests pin the parsers and formatters of the time module, plus its clocks, by feeding them
 * literal text and comparing the instants, offsets and error texts that come back. Nearly every
 * group is a table of cases walked by a loop, with the input streamed into the failure message so
 * that a failing row can be found. Expected instants are written as RFC 3339 text and turned into
 * values by At, so the other groups lean on ParseRFC3339 and FormatRFC3339 working; read failures
 * in the RFC3339 group first. The tests share no state and can run in any order.
 */
#include "internal/base/time.h"

#include <gtest/gtest.h>

#include "internal/base/format.h"

namespace varlo::base {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Records a failure but still returns the epoch when the text does not parse, so the calling test
// runs on and may report a second, misleading mismatch against 1970. The error text is streamed
// only when the expectation fails, which is when there is an error to read.
Time At(std::string_view rfc3339) {
  auto t = ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339 << ": " << t.error().text();
  return t.value_or(Time{});
}

TEST(RFC3339, ParsesAndFormats) {
  struct Case {
    std::string_view in;
    std::string_view utc;   // FormatRFC3339
    std::string_view nano;  // FormatRFC3339Nano
    int offset_minutes;
  };
  // The UTC column is the local time minus the offset: 10:15:30 at -05:30 is 15:45:30, and
  // 23:59:59 on 31 December at -01:00 falls in the next year. The row before 1970 has a negative
  // count of nanoseconds, where flooring and truncating give different seconds.
  const Case cases[] = {
      {"2024-05-02T10:00:00Z", "2024-05-02T10:00:00Z", "2024-05-02T10:00:00Z", 0},
      {"2024-05-02T10:15:30.75+02:00", "2024-05-02T08:15:30Z", "2024-05-02T08:15:30.75Z", 120},
      {"2024-05-02T10:15:30,5-05:30", "2024-05-02T15:45:30Z", "2024-05-02T15:45:30.5Z", -330},
      {"2024-12-31T23:59:59.123456789-01:00", "2025-01-01T00:59:59Z",
       "2025-01-01T00:59:59.123456789Z", -60},
      // Digits past the nanosecond are dropped, not rounded.
      {"2024-01-01T00:00:00.0000000019Z", "2024-01-01T00:00:00Z", "2024-01-01T00:00:00.000000001Z",
       0},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z", 0},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.5Z", 0},
      {"2000-01-01T00:00:00+00:00", "2000-01-01T00:00:00Z", "2000-01-01T00:00:00Z", 0},
  };
  for (const Case& c : cases) {
    auto z = ParseRFC3339Zoned(c.in);
    // ASSERT rather than EXPECT, because the lines below dereference the result. It ends the whole
    // test, so rows after a failing one are not checked.
    ASSERT_TRUE(z.has_value()) << c.in << ": " << z.error().text();
    EXPECT_EQ(z->offset, minutes(c.offset_minutes)) << c.in;
    EXPECT_EQ(FormatRFC3339(z->time), c.utc) << c.in;
    EXPECT_EQ(FormatRFC3339Nano(z->time), c.nano) << c.in;
    // The formatted forms read back to the same instant (to the second for
    // the whole-second form).
    EXPECT_EQ(At(FormatRFC3339Nano(z->time)), z->time) << c.in;
    // Floor is needed for times before the epoch: half a second before 1970 floors to 23:59:59 on
    // 31 December 1969, while truncation toward zero would give 1970 itself.
    EXPECT_EQ(At(FormatRFC3339(z->time)), std::chrono::floor<seconds>(z->time)) << c.in;
  }
  // The zoned form keeps the offset and writes "Z" for UTC.
  EXPECT_EQ(FormatRFC3339(*ParseRFC3339Zoned("2024-05-02T10:15:30.75+02:00")),
            "2024-05-02T10:15:30+02:00");
  // Built by hand rather than parsed, so this checks that the "Z" comes from a zero offset and not
  // from anything remembered of the input text.
  EXPECT_EQ(FormatRFC3339(ZonedTime{At("2024-05-02T10:00:00Z"), seconds(0)}),
            "2024-05-02T10:00:00Z");
}

TEST(RFC3339, RefusesMalformedText) {
  struct Case {
    std::string_view in;
    std::string_view error;
  };
  // A mismatch quotes the unread rest of the input and the layout element expected there, so each
  // row also shows how far the parser got. "2024-05-02T10:00Z" is read up to "10:00" and stops at
  // "Z", where the colon before the seconds should be. Range errors name the field instead; 29
  // February 2023 fails on the day because that year is not a leap year.
  const Case cases[] = {
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"2024-05-02 10:00:00Z", R"(cannot parse " 10:00:00Z" as "T")"},
      {"2024-05-02t10:00:00Z", R"(cannot parse "t10:00:00Z" as "T")"},
      {"2024-05-02T10:00:00z", R"(cannot parse "z" as "Z07:00")"},
      {"2024-05-02T10:00:00", R"(cannot parse "" as "Z07:00")"},
      {"2024-05-02T10:00Z", R"(cannot parse "Z" as ":")"},
      {"2024-05-02T9:00:00Z", R"(cannot parse "9:00:00Z" as "15")"},
      {"24-05-02T10:00:00Z", R"(cannot parse "24-05-02T10:00:00Z" as "2006")"},
      {"2024-5-02T10:00:00Z", R"(cannot parse "5-02T10:00:00Z" as "01")"},
      {"2024-05-02T10:00:00+0200", R"(cannot parse "+0200" as "Z07:00")"},
      {"2024-05-02T10:00:00.Z", R"(cannot parse ".Z" as "Z07:00")"},
      {"2024-05-02T10:00:00Zjunk",
       R"(parsing time "2024-05-02T10:00:00Zjunk": extra text: "junk")"},
      {"2024-13-02T10:00:00Z", "month out of range"},
      {"2024-00-02T10:00:00Z", "month out of range"},
      {"2023-02-29T10:00:00Z", "day out of range"},
      {"2024-04-31T10:00:00Z", "day out of range"},
      {"2024-05-02T24:00:00Z", "hour out of range"},
      {"2024-05-02T10:60:00Z", "minute out of range"},
      {"2024-05-02T10:00:60Z", "second out of range"},
      {"2024-05-02T10:00:00+24:00", "time zone offset out of range"},
      // Valid text, but outside what Time can hold.
      {"0001-01-01T00:00:00Z", "time out of range"},
      {"9999-12-31T23:59:59Z", "time out of range"},
  };
  for (const Case& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_FALSE(t.has_value()) << c.in;
    // The expected text is searched for as a fragment, so a row can give just the telling part and
    // leave out the prefix that repeats the input.
    EXPECT_NE(t.error().text().find(c.error), std::string::npos)
        << c.in << " gave: " << t.error().text();
  }
}

TEST(RFC5322, ParsesWhatMailCarries) {
  struct Case {
    std::string_view in;
    std::string_view utc;
    int offset_minutes;
  };
  // Short years are widened: 97 becomes 1997, 03 becomes 2003, and the three-digit 103 is added to
  // 1900 and also gives 2003. A leap second, 23:59:60, is read as second 59, so it stays within
  // the same minute and year. At -0330, 23:32:54 on 13 February is 03:02:54 UTC on the 14th.
  const Case cases[] = {
      {"Mon, 02 Jan 2006 15:04:05 -0700", "2006-01-02T22:04:05Z", -420},
      {"2 Jan 2006 15:04:05 +0000", "2006-01-02T15:04:05Z", 0},
      {"Tue, 1 Jul 2003 10:52:37 +0200 (CEST)", "2003-07-01T08:52:37Z", 120},
      {"Thu, 13 Feb 1969 23:32:54 -0330", "1969-02-14T03:02:54Z", -210},
      {"Fri, 21 Nov 97 09:55:06 GMT", "1997-11-21T09:55:06Z", 0},
      {"Fri, 21 Nov 03 09:55 EST", "2003-11-21T14:55:00Z", -300},
      {"Fri, 21 Nov 103 09:55:06 PDT", "2003-11-21T16:55:06Z", -420},
      {"  Wednesday,\r\n 5 MAR 2025 8:07:01 +01:00", "2025-03-05T07:07:01Z", 60},
      {"Mon (day), 02 (comment (nested)) Jan 2006 15:04:05 (zone) +0100", "2006-01-02T14:04:05Z",
       60},
      {"Mon Jan  2 15:04:05 2006", "2006-01-02T15:04:05Z", 0},
      {"02 Sept 2024 10:00:00 GMT+0100", "2024-09-02T09:00:00Z", 60},
      {"Sat, 31 Dec 2016 23:59:60 +0000", "2016-12-31T23:59:59Z", 0},
      // Military letters and unknown names carry no reliable offset.
      {"Mon, 02 Jan 2006 15:04:05 A", "2006-01-02T15:04:05Z", 0},
      {"Mon, 02 Jan 2006 15:04:05 MEZ", "2006-01-02T15:04:05Z", 0},
      {"Mon, 02 Jan 2006 15:04:05", "2006-01-02T15:04:05Z", 0},
  };
  for (const Case& c : cases) {
    auto z = ParseRFC5322Date(c.in);
    ASSERT_TRUE(z.has_value()) << c.in << ": " << z.error().text();
    EXPECT_EQ(FormatRFC3339(z->time), c.utc) << c.in;
    EXPECT_EQ(z->offset, minutes(c.offset_minutes)) << c.in;
  }
  // The leniency has limits: a missing time or month, a field out of range or a stray character
  // makes the whole header unreadable, and no partial date comes back.
  const std::string_view bad[] = {
      "",
      "not a date",
      "Mon, 02 Jan 2006",                  // no time
      "Mon, 02 2006 15:04:05 +0000",       // no month
      "Mon, 31 Feb 2006 15:04:05 +0000",   // no such day
      "Mon, 02 Jan 2006 25:04:05 +0000",   // no such hour
      "Mon, 02 Jan 2006 15:04:05 +2500",   // no such offset
      "Mon, 02 Jan 20066 15:04:05 +0000",  // five-digit year
      "Mon, 02 Jan 2006 15:4x:05 +0000",
  };
  for (std::string_view in : bad) {
    auto z = ParseRFC5322Date(in);
    ASSERT_FALSE(z.has_value()) << in;
    // Only the prefix is pinned, since the detail after it differs from row to row.
    EXPECT_TRUE(z.error().text().starts_with("parsing date ")) << z.error().text();
  }
}

TEST(RFC5322, Formats) {
  // One instant is shown in three zones. 22:04:05 UTC less seven hours is still Monday, while
  // adding 5:30 passes midnight to 03:34:05 on Tuesday.
  Time t = At("2006-01-02T22:04:05Z");
  EXPECT_EQ(FormatRFC5322Date(t), "Mon, 02 Jan 2006 22:04:05 +0000");
  EXPECT_EQ(FormatRFC5322Date(ZonedTime{t, -hours(7)}), "Mon, 02 Jan 2006 15:04:05 -0700");
  // The weekday follows the local date, not the UTC one.
  EXPECT_EQ(FormatRFC5322Date(ZonedTime{t, hours(5) + minutes(30)}),
            "Tue, 03 Jan 2006 03:34:05 +0530");
  // Reading back compares the instant alone: the local date has moved on a day, and the parser
  // must subtract the offset to return to 2 January.
  auto back = ParseRFC5322Date(FormatRFC5322Date(ZonedTime{t, hours(5) + minutes(30)}));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->time, t);
}

TEST(IMAPDateTime, ParsesTheServerForms) {
  struct Case {
    std::string_view in;
    std::string_view utc;
    int offset_minutes;
  };
  // The rows vary the day padding, the case of the month and the width of the hour. 9:05:01 at
  // -0130 is 10:35:01 UTC; the .25 is accepted and then lost in the whole-second output.
  const Case cases[] = {
      {" 2-Feb-2024 09:05:01 +0000", "2024-02-02T09:05:01Z", 0},
      {"2-Feb-2024 09:05:01 +0000", "2024-02-02T09:05:01Z", 0},
      {"12-FEB-2024 9:05:01 -0130", "2024-02-12T10:35:01Z", -90},
      {"12-feb-2024 23:59:59.25 +0100", "2024-02-12T22:59:59Z", 60},
  };
  for (const Case& c : cases) {
    auto z = ParseIMAPDateTime(c.in);
    ASSERT_TRUE(z.has_value()) << c.in << ": " << z.error().text();
    EXPECT_EQ(FormatRFC3339(z->time), c.utc) << c.in;
    EXPECT_EQ(z->offset, minutes(c.offset_minutes)) << c.in;
  }
  struct Bad {
    std::string_view in;
    std::string_view error;
  };
  // February has its own row because 30 passes a plain limit of 31 and fails only against the
  // month's length. Just one leading space is allowed, so with two the day is refused and the
  // whole input is quoted.
  const Bad bad[] = {
      {"32-Jan-2024 10:00:00 +0000", "day out of range"},
      {"30-Feb-2024 10:00:00 +0000", "day out of range"},
      {"01-Jan-2024 24:00:00 +0000", "hour out of range"},
      {"01-Jan-2024 10:60:00 +0000", "minute out of range"},
      {"01-Foo-2024 10:00:00 +0000", R"(cannot parse "Foo-2024 10:00:00 +0000" as "Jan")"},
      {"01-Jan-24 10:00:00 +0000", R"(cannot parse "24 10:00:00 +0000" as "2006")"},
      {"01-Jan-2024 10:00:00 GMT", R"(cannot parse "GMT" as "-0700")"},
      {"01-Jan-2024 10:00:00", R"(cannot parse "" as " ")"},
      {"  1-Jan-2024 10:00:00 +0000", R"(cannot parse "  1-Jan-2024 10:00:00 +0000" as "_2")"},
  };
  for (const Bad& c : bad) {
    auto z = ParseIMAPDateTime(c.in);
    ASSERT_FALSE(z.has_value()) << c.in;
    EXPECT_NE(z.error().text().find(c.error), std::string::npos)
        << c.in << " gave: " << z.error().text();
  }
}

TEST(IMAPDateTime, FormatsInTheCarriedZone) {
  // Half an hour before midnight UTC, so that a positive offset moves the day as well as the hour:
  // two hours east it is 01:30 on 2 February.
  Time t = At("2024-02-01T23:30:00Z");
  EXPECT_EQ(FormatIMAPDateTime(ZonedTime{t, seconds(0)}), " 1-Feb-2024 23:30:00 +0000");
  EXPECT_EQ(FormatIMAPDateTime(ZonedTime{t, hours(2)}), " 2-Feb-2024 01:30:00 +0200");
  EXPECT_EQ(FormatIMAPDateTime(ZonedTime{At("2024-12-25T08:00:00Z"), -hours(5)}),
            "25-Dec-2024 03:00:00 -0500");
  // A one-digit day is the case that could come out short; the leading space keeps the width.
  EXPECT_EQ(FormatIMAPDateTime(ZonedTime{t, hours(2)}).size(), 26u);
  auto back = ParseIMAPDateTime(FormatIMAPDateTime(ZonedTime{t, -hours(9)}));
  ASSERT_TRUE(back.has_value());
  // Compares both members of ZonedTime, so a parser that found the right instant but lost the
  // -0900 would fail here.
  EXPECT_EQ(*back, (ZonedTime{t, -hours(9)}));
}

TEST(IMAPDate, ParsesAndFormats) {
  EXPECT_EQ(FormatIMAPDate(ZonedTime{At("2024-02-01T12:00:00Z"), seconds(0)}), "1-Feb-2024");
  // The day is the one of the carried offset.
  EXPECT_EQ(FormatIMAPDate(ZonedTime{At("2024-02-01T23:00:00Z"), hours(2)}), "2-Feb-2024");
  // Both day widths and either month case must give the same midnight.
  EXPECT_EQ(*ParseIMAPDate("1-Feb-2024"), At("2024-02-01T00:00:00Z"));
  EXPECT_EQ(*ParseIMAPDate("01-feb-2024"), At("2024-02-01T00:00:00Z"));
  // A full date-time is refused rather than cut down to its day.
  EXPECT_FALSE(ParseIMAPDate("1-Feb-2024 10:00:00 +0000").has_value());
  EXPECT_FALSE(ParseIMAPDate("29-Feb-2023").has_value());
}

TEST(HTTPDate, ParsesTheThreeForms) {
  // One instant in three spellings. The second has a two-digit year, 94, which must land in 1994.
  const std::string_view forms[] = {
      "Sun, 06 Nov 1994 08:49:37 GMT",
      "Sunday, 06-Nov-94 08:49:37 GMT",
      "Sun Nov  6 08:49:37 1994",
  };
  for (std::string_view in : forms) {
    auto t = ParseHTTPDate(in);
    ASSERT_TRUE(t.has_value()) << in << ": " << t.error().text();
    EXPECT_EQ(FormatRFC3339(*t), "1994-11-06T08:49:37Z") << in;
  }
  EXPECT_EQ(FormatHTTPDate(At("1994-11-06T08:49:37Z")), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(*ParseHTTPDate("Thu, 01 Jan 2026 00:00:10 GMT"), At("2026-01-01T00:00:10Z"));
  // A bare number is not taken for a date, a numeric zone does not replace the literal GMT, and
  // text after a complete date is an error.
  const std::string_view bad[] = {"", "120", "Sun, 06 Nov 1994 08:49:37 +0000",
                                  "Sun, 06 Nov 1994 08:49:37 GMT extra"};
  for (std::string_view in : bad) {
    auto t = ParseHTTPDate(in);
    ASSERT_FALSE(t.has_value()) << in;
    // The first form's complaint is the one reported.
    EXPECT_TRUE(t.error().text().starts_with(Sprintf("parsing time %q", in))) << t.error().text();
  }
}

TEST(Format, ExtremeTimesDoNotOverflow) {
  // The largest count, 9223372036854775807 nanoseconds, ends in April 2262. Adding 23 hours to it
  // as nanoseconds would overflow 64 bits, so the local time must be worked out in a coarser unit:
  // 23:47:16 plus 23 hours is 22:47:16 the next day. The smallest time must likewise floor to a
  // second that lies before anything Time can hold.
  EXPECT_EQ(FormatRFC3339Nano(Time::max()), "2262-04-11T23:47:16.854775807Z");
  EXPECT_EQ(FormatRFC3339(ZonedTime{Time::max(), hours(23)}), "2262-04-12T22:47:16+23:00");
  EXPECT_TRUE(FormatRFC3339(Time::min()).starts_with("1677-09-21T00:12:4"));
}

TEST(Clock, FixedClockAnswersItsTime) {
  // The second pair of parentheses calls the returned clock. The system clock is checked only for
  // not being the epoch, since its value changes from run to run.
  Time t = At("2024-05-02T10:00:00Z");
  EXPECT_EQ(FixedClock(t)(), t);
  EXPECT_FALSE(IsZeroTime(SystemClock()()));
  EXPECT_TRUE(IsZeroTime(Time{}));
}

}  // namespace
}  // namespace varlo::base
