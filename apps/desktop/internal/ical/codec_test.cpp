/*
 * Exercises the codec from both sides: decoding untidy but readable input, refusing input with
 * broken structure, and encoding with a decode of the result to compare. The encoder's refusals
 * start from one valid calendar, with a single defect added to a fresh copy for each case and the
 * exact error text expected. TextOf is checked separately on hand-built properties.
 */
#include "internal/ical/codec.h"

#include <gtest/gtest.h>

namespace varlo::ical {
namespace {

TEST(DecodeTest, UnfoldsAndSplitsContentLines) {
  // One input combines a byte order mark, lower-case names, bare LF beside CRLF, a tab
  // continuation, a continuation with no content and text after the END. The value is split in the
  // middle of a word to show that the fold's blank is dropped.
  auto cal = Decode(
      "\xEF\xBB\xBF"
      "begin:vcalendar\n"
      "X-LONG;Param=\"a;b:c\",plain;OTHER=x:va\n"
      "\tlue:with:colons\r\n"
      " \r\n"
      "END:VCALENDAR\r\ntrailing text is ignored\r\n");
  ASSERT_TRUE(cal) << cal.error().text();
  EXPECT_EQ(cal->Name, "VCALENDAR");
  ASSERT_EQ(cal->Props.size(), 1u);
  const Property& p = cal->Props[0];
  EXPECT_EQ(p.Name, "X-LONG");
  EXPECT_EQ(p.Value, "value:with:colons");
  ASSERT_EQ(p.Params.size(), 2u);
  EXPECT_EQ(p.Params[0], (Param{"PARAM", {"a;b:c", "plain"}}));
  EXPECT_EQ(p.FirstParam("other"), "x");
}

TEST(DecodeTest, Errors) {
  // Covers no content, a line without a colon, a wrong outer component, a property before the
  // calendar, and components left open or closed by the wrong name.
  const char* cases[] = {
      "",
      "hello",
      "BEGIN:VEVENT\r\nEND:VEVENT\r\n",
      "VERSION:2.0\r\nBEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n",
      "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nEND:VCALENDAR\r\n",
      "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\n",
      "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nEND:VTODO\r\nEND:VCALENDAR\r\n",
  };
  for (const char* c : cases) {
    auto cal = Decode(c);
    EXPECT_FALSE(cal) << c;
    // EXPECT_FALSE does not stop the test, so error() is read only when there is one.
    if (!cal) {
      EXPECT_TRUE(cal.error().text().starts_with("ical: ")) << cal.error().text();
    }
  }
  std::string deep = "BEGIN:VCALENDAR\r\n";
  // The calendar takes one of the 32 levels, so the 32nd BEGIN:X is the one refused.
  for (int i = 0; i < 100; ++i) deep += "BEGIN:X\r\n";
  EXPECT_FALSE(Decode(deep));
}

TEST(DecodeTest, SkipsMalformedLines) {
  auto cal = Decode(
      " continuation before anything\r\n"
      "BEGIN:VCALENDAR\r\n"
      "X;P=\"open:v\r\n"
      "NOCOLON\r\n"
      " continues the skipped line\r\n"
      ";P=1:v\r\n"
      "SUMMARY;BROKEN:x\r\n"
      "X_UNDERSCORE:y\r\n"
      "VERSION:2.0\r\n"
      "END:VCALENDAR\r\n");
  ASSERT_TRUE(cal) << cal.error().text();
  // Only VERSION survives, so each malformed line was dropped without harming the calendar around
  // it.
  EXPECT_EQ(cal->Props, (std::vector<Property>{{"VERSION", {}, "2.0"}}));
}

TEST(EncodeTest, FoldsAt75OctetsWithoutSplittingCharacters) {
  std::string summary;
  // Alternates "aü" and "€", three octets each, for 180 in all. With "SUMMARY;LANGUAGE=de:" in
  // front the line has 200 octets and must be folded among multi-byte characters.
  for (int i = 0; i < 60; ++i) summary += i % 2 ? "\xE2\x82\xAC" : "a\xC3\xBC";
  Component event{"VEVENT",
                  {{"UID", {}, "u"},
                   {"DTSTAMP", {}, "20240101T000000Z"},
                   {"SUMMARY", {{"LANGUAGE", {"de"}}}, summary}},
                  {}};
  Component cal{"VCALENDAR", {{"PRODID", {}, "p"}, {"VERSION", {}, "2.0"}}, {event}};
  auto out = Encode(cal);
  ASSERT_TRUE(out) << out.error().text();
  size_t lines = 0;
  // Walks the physical lines by their CRLF; end is valid because the encoder closes every line
  // with one.
  for (size_t start = 0; start < out->size(); ++lines) {
    size_t end = out->find("\r\n", start);
    std::string line = out->substr(start, end - start);
    EXPECT_LE(line.size(), 75u) << line;
    // Every line starts on a character: no continuation byte after the blank.
    size_t first = line.starts_with(' ') ? 1 : 0;
    ASSERT_LT(first, line.size());
    EXPECT_NE(static_cast<unsigned char>(line[first]) & 0xC0, 0x80) << line;
    start = end + 2;
  }
  // Unfolded, the calendar would have nine lines: four BEGIN and END lines and five properties.
  // More than nine shows that SUMMARY was folded.
  EXPECT_GT(lines, 9u);
  auto back = Decode(*out);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->Children.at(0).First("SUMMARY")->Value, summary);
}

TEST(EncodeTest, RefusesWhatWouldNotReadBack) {
  Component event{"VEVENT", {{"UID", {}, "u"}, {"DTSTAMP", {}, "20240101T000000Z"}}, {}};
  Component cal{"VCALENDAR", {{"PRODID", {}, "p"}, {"VERSION", {}, "2.0"}}, {event}};
  // The unmodified calendar must pass; otherwise the refusals below could not be put down to the
  // defect each case adds.
  ASSERT_TRUE(Encode(cal));

  struct Case {
    std::string name;
    Component cal;
    std::string want;
  };
  std::vector<Case> cases;
  Component c = cal;
  c.Children.clear();
  cases.push_back({"empty calendar", c, "ical: VCALENDAR has no component"});
  c = cal;
  c.Remove("PRODID");
  cases.push_back({"no PRODID", c, "ical: VCALENDAR must have exactly one PRODID"});
  c = cal;
  c.Children[0].Props.push_back({"DTSTAMP", {}, "20240101T000000Z"});
  cases.push_back({"two DTSTAMP", c, "ical: VEVENT must have exactly one DTSTAMP"});
  c = cal;
  // The zone has its TZID, so validation gets past that check to the missing STANDARD or DAYLIGHT.
  c.Children.push_back({"VTIMEZONE", {{"TZID", {}, "Z"}}, {}});
  cases.push_back({"bare zone", c, "ical: VTIMEZONE has no STANDARD or DAYLIGHT"});
  c = cal;
  c.Children[0].Props.push_back({"ATTENDEE", {{"CN", {"A \"B\""}}}, "mailto:a@b"});
  cases.push_back({"quote in parameter", c, "ical: ATTENDEE parameter CN contains a double quote"});
  c = cal;
  c.Children[0].Props.push_back({"ATTENDEE", {{"CN", {"A\nB"}}}, "mailto:a@b"});
  cases.push_back(
      {"line break in parameter", c, "ical: ATTENDEE parameter CN contains a control character"});
  c = cal;
  c.Children[0].Props.push_back({"SUMMARY", {}, "a\r\nb"});
  cases.push_back({"line break in value", c, "ical: SUMMARY value contains a line break"});
  for (const auto& tc : cases) {
    auto out = Encode(tc.cal);
    // Must be ASSERT, because the next line reads the error.
    ASSERT_FALSE(out) << tc.name;
    EXPECT_EQ(out.error().text(), tc.want) << tc.name;
  }
}

TEST(TextOfTest, UndoesEscapesOnlyForText) {
  // The unknown escape "\x" keeps its backslash, while the listed ones are undone.
  EXPECT_EQ(TextOf({"SUMMARY", {}, "a\\,b\\;c\\nd\\Ne\\\\f\\x"}), "a,b;c\nd\ne\\f\\x");
  EXPECT_EQ(TextOf({"SUMMARY", {{"VALUE", {"TEXT"}}}, "a\\,b"}), "a,b");
  EXPECT_EQ(TextOf({"UID", {{"VALUE", {"URI"}}}, "a\\,b"}), "a\\,b");
}

}  // namespace
}  // namespace varlo::ical
