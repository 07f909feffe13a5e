/*
 * Checks how meeting invitations are read from iCalendar text and how replies to them are written.
 * Most tests build a calendar as a string or load a sample from disk, run it through Parse or
 * BuildReply, and compare fields and UTC instants held as text in tables of cases. Replies are
 * usually fed back into Parse, so the two directions check each other; the last test also carries
 * them through a real MIME message. Zone handling is compared with the tz database and the C
 * library rather than with hand-worked offsets alone. Some tests change TZ for the whole process,
 * so they rely on it being restored before the next one runs.
 */
#include "internal/ical/invitation.h"

#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

#include "internal/base/time.h"
#include "internal/base/utf8.h"
#include "internal/compose/build.h"
#include "internal/ical/zone.h"

namespace varlo::ical {
namespace {

// Binary mode keeps the CRLF line ends as stored. A file that cannot be opened gives an empty
// string here and no error, so the failure shows up later, in the caller's own checks.
std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(VARLO_ICAL_TESTDATA) + "/invitations/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Turning an optional instant into text lets one table column hold both times and "unset", and
// makes a mismatch readable in the test output.
std::string At(const std::optional<base::Time>& t) { return t ? base::FormatRFC3339(*t) : "unset"; }

// Dereferences the parse result unchecked, so it is only for literals known to be valid RFC 3339.
base::Time T(std::string_view rfc3339) { return *base::ParseRFC3339(rfc3339); }

// A calendar with one event made of `event_lines`, CRLF-terminated.
std::string Calendar(const std::string& event_lines) {
  // The UID is there because the encoder refuses a VEVENT without one, and this calendar is also
  // used as a request for BuildReply. The last of `event_lines` must end in CRLF, or END:VEVENT
  // would run into it. No DTSTART is supplied: a case that gives none reads back with Start unset.
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nMETHOD:REQUEST\r\n"
         "BEGIN:VEVENT\r\nUID:u1\r\nDTSTAMP:20240101T000000Z\r\n" +
         event_lines + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// Each sample is compared field by field with what a reader should see: escapes such as "\n"
// resolved in text fields, the Windows zone name kept as written in TZID while Start is already
// UTC, and RRULE and STATUS passed on raw. For example, 08:00Z for the Berlin meeting in May is
// 10:00 at +02:00.
TEST(ParseTest, CalendarProgramsStyles) {
  struct Case {
    std::string file;
    std::string method, uid, summary, location, description;
    std::string start, end;
    bool all_day;
    std::string tzid, rrule, status;
    int64_t sequence;
    model::Address organizer;
    std::vector<Attendee> attendees;
  } cases[] = {
      {"google_recurring.ics",
       "REQUEST",
       "7kukuqrfedlm2f9t0vr4i4hf1c@google.com",
       "Team sync",
       "Room 4, Building B",
       "Weekly sync, bring your notes.\nAgenda: https://example.com/agenda",
       "2024-05-07T08:00:00Z",
       "2024-05-07T08:30:00Z",
       false,
       "Europe/Berlin",
       "FREQ=WEEKLY;BYDAY=TU",
       "CONFIRMED",
       0,
       {"Ann Lee", "ann@example.com"},
       {{{"Ann Lee", "ann@example.com"}, "ACCEPTED", "REQ-PARTICIPANT", true},
        {{"bob@example.org", "bob@example.org"}, "NEEDS-ACTION", "REQ-PARTICIPANT", true}}},
      // Outlook names its zones the Windows way; the start must still be read.
      {"outlook_windows_zone.ics",
       "REQUEST",
       "040000008200E00074C5B7101A82E00800000000A0B1C2D3E4F5A601000000000000000010000000F00DBA55",
       "Quartalsplanung Q3",
       "Raum 4",
       "Quartalsplanung\n\nBitte Zahlen mitbringen.\n",
       "2024-01-15T13:00:00Z",
       "2024-01-15T14:00:00Z",
       false,
       "W. Europe Standard Time",
       "",
       "CONFIRMED",
       1,
       {"M\xC3\xBCller, J\xC3\xB6rg", "joerg.mueller@example.de"},
       {{{"Lee, Ann", "ann@example.com"}, "NEEDS-ACTION", "REQ-PARTICIPANT", true},
        {{"Room 4", "room4@example.de"}, "NEEDS-ACTION", "OPT-PARTICIPANT", true}}},
      {"apple_all_day.ics",
       "REQUEST",
       "5F3A2B1C-0D9E-4F8A-B7C6-112233445566",
       "Offsite day",
       "",
       "",
       "2024-06-10T00:00:00Z",
       "2024-06-11T00:00:00Z",
       true,
       "",
       "",
       "",
       0,
       {"Carla", "carla@example.org"},
       {{{"Ann Lee", "ann@example.com"}, "NEEDS-ACTION", "REQ-PARTICIPANT", true},
        {{"Carla", "carla@example.org"}, "ACCEPTED", "CHAIR", false}}},
      {"thunderbird_cancel.ics",
       "CANCEL",
       "a1b2c3d4-e5f6-7890-abcd-ef0123456789",
       "Budget review",
       "",
       "",
       "2024-03-12T15:00:00Z",
       "2024-03-12T16:00:00Z",
       false,
       "",
       "",
       "CANCELLED",
       2,
       {"Dana", "dana@example.net"},
       {{{"Ann Lee", "ann@example.com"}, "NEEDS-ACTION", "REQ-PARTICIPANT", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Without a zone argument Parse takes the machine's own zone for floating times, so the
    // expected instants hold on every machine only while the samples use UTC, zoned times or
    // dates.
    auto inv = Parse(Fixture(c.file));
    ASSERT_TRUE(inv) << inv.error().text();
    EXPECT_EQ(inv->Method, c.method);
    EXPECT_EQ(inv->UID, c.uid);
    EXPECT_EQ(inv->Summary, c.summary);
    EXPECT_EQ(inv->Location, c.location);
    EXPECT_EQ(inv->Description, c.description);
    EXPECT_EQ(At(inv->Start), c.start);
    EXPECT_EQ(At(inv->End), c.end);
    // Holds for all samples, since each row expects an end; a row without one would need its own
    // column, as FieldReadings has.
    EXPECT_TRUE(inv->HasEnd);
    EXPECT_EQ(inv->AllDay, c.all_day);
    EXPECT_EQ(inv->TZID, c.tzid);
    EXPECT_EQ(inv->RRule, c.rrule);
    EXPECT_EQ(inv->Status, c.status);
    EXPECT_EQ(inv->Sequence, c.sequence);
    EXPECT_EQ(inv->Organizer, c.organizer);
    EXPECT_EQ(inv->Attendees, c.attendees);
  }
}

// One small event per reading rule. Fields fail separately: an unknown zone leaves the time unset
// but TZID still reports the name, and VALUE=DATE with a time in it leaves Start unset while
// AllDay is true, because that flag also follows the parameter alone. With a repeated property the
// first one counts, so SEQUENCE 4 then 5 reads as 4.
TEST(ParseTest, FieldReadings) {
  struct Case {
    std::string name;
    std::string lines;
    std::string start, end;
    // Kept apart from `end` so that HasEnd and End are both checked; Parse sets the flag from
    // whether End could be read, not from whether a DTEND line exists. "DTEND:soon" therefore
    // gives false.
    bool has_end;
    std::string tzid;
    int64_t sequence;
    // Last and defaulted, so only the rows about dates need to give it.
    bool all_day = false;
  } cases[] = {
      {"zone one hour ahead", "DTSTART;TZID=Europe/Paris:20240110T100000\r\n",
       "2024-01-10T09:00:00Z", "unset", false, "Europe/Paris", 0},
      {"unknown zone keeps its name", "DTSTART;TZID=Mars/Olympus:20240110T100000\r\n", "unset",
       "unset", false, "Mars/Olympus", 0},
      {"windows zone in summer",
       "DTSTART;TZID=Pacific Standard Time:20240701T090000\r\n"
       "DTEND;TZID=Pacific Standard Time:20240701T100000\r\n",
       "2024-07-01T16:00:00Z", "2024-07-01T17:00:00Z", true, "Pacific Standard Time", 0},
      {"Z wins over TZID", "DTSTART;TZID=Europe/Paris:20240110T100000Z\r\n", "2024-01-10T10:00:00Z",
       "unset", false, "Europe/Paris", 0},
      // Neither "Z" nor TZID: the wall time wherever the reader is.
      {"floating time in the reader's zone", "DTSTART:20240110T100000\r\n", "2024-01-10T15:00:00Z",
       "unset", false, "", 0},
      {"floating end in the reader's summer time",
       "DTSTART:20240710T100000\r\nDTEND:20240710T110000\r\n", "2024-07-10T14:00:00Z",
       "2024-07-10T15:00:00Z", true, "", 0},
      {"bare dates without VALUE=DATE", "DTSTART:20240110\r\nDTEND:20240111\r\n",
       "2024-01-10T00:00:00Z", "2024-01-11T00:00:00Z", true, "", 0, true},
      {"VALUE=DATE holding a time", "DTSTART;VALUE=DATE:20240110T100000\r\n", "unset", "unset",
       false, "", 0, true},
      // DURATION gives the end without DTEND: days on the wall clock (a day
      // across the spring change is 23 hours), hours exactly.
      {"duration of a day across a clock change",
       "DTSTART;TZID=Europe/Berlin:20240330T120000\r\nDURATION:P1D\r\n", "2024-03-30T11:00:00Z",
       "2024-03-31T10:00:00Z", true, "Europe/Berlin", 0},
      {"duration in hours and minutes", "DTSTART:20240110T100000Z\r\nDURATION:PT1H30M\r\n",
       "2024-01-10T10:00:00Z", "2024-01-10T11:30:00Z", true, "", 0},
      {"duration in weeks of an all-day event", "DTSTART;VALUE=DATE:20240110\r\nDURATION:P1W\r\n",
       "2024-01-10T00:00:00Z", "2024-01-17T00:00:00Z", true, "", 0, true},
      {"DTEND wins over DURATION", "DTSTART:20240110T100000Z\r\nDTEND:20240110T110000Z\r\n",
       "2024-01-10T10:00:00Z", "2024-01-10T11:00:00Z", true, "", 0},
      {"unreadable duration", "DTSTART:20240110T100000Z\r\nDURATION:-PT1H\r\n",
       "2024-01-10T10:00:00Z", "unset", false, "", 0},
      // One line no program meant is skipped; the rest of the event is read.
      {"malformed line skipped",
       "DTSTART:20240110T100000Z\r\nX-BROKEN;PARAM:x\r\nNO COLON HERE\r\nSEQUENCE:2\r\n",
       "2024-01-10T10:00:00Z", "unset", false, "", 2},
      {"impossible date", "DTSTART;VALUE=DATE:20240230\r\n", "unset", "unset", false, "", 0, true},
      {"hour out of range", "DTSTART:20240110T250000Z\r\n", "unset", "unset", false, "", 0},
      {"unreadable end", "DTSTART:20240110T100000Z\r\nDTEND:soon\r\n", "2024-01-10T10:00:00Z",
       "unset", false, "", 0},
      {"spaced sequence", "SEQUENCE: 3 \r\n", "unset", "unset", false, "", 3},
      {"bad sequence", "SEQUENCE:x\r\n", "unset", "unset", false, "", 0},
      {"first of two", "SEQUENCE:4\r\nSEQUENCE:5\r\n", "unset", "unset", false, "", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fixed zone makes the floating cases independent of the machine. New York is five hours
    // behind UTC in January and four in July, so 10:00 becomes 15:00Z in one case and 14:00Z in
    // the other, which a single fixed offset could not produce.
    auto inv = Parse(Calendar(c.lines), "America/New_York");
    ASSERT_TRUE(inv) << inv.error().text();
    EXPECT_EQ(At(inv->Start), c.start);
    EXPECT_EQ(At(inv->End), c.end);
    EXPECT_EQ(inv->HasEnd, c.has_end);
    EXPECT_EQ(inv->TZID, c.tzid);
    EXPECT_EQ(inv->Sequence, c.sequence);
    EXPECT_EQ(inv->AllDay, c.all_day);
  }
}

// Outlook's zone for Central Europe as it writes it into every invitation.
const char kWEuropeRules[] =
    "BEGIN:STANDARD\r\nDTSTART:16010101T030000\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\n"
    "RRULE:FREQ=YEARLY;INTERVAL=1;BYDAY=-1SU;BYMONTH=10\r\nEND:STANDARD\r\n"
    "BEGIN:DAYLIGHT\r\nDTSTART:16010101T020000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
    "RRULE:FREQ=YEARLY;INTERVAL=1;BYDAY=-1SU;BYMONTH=3\r\nEND:DAYLIGHT\r\n";

// US Eastern as Apple writes it: the 2007 rules with UNTIL-bounded older ones.
const char kEasternRules[] =
    "BEGIN:DAYLIGHT\r\nDTSTART:19870405T020000\r\nTZOFFSETFROM:-0500\r\nTZOFFSETTO:-0400\r\n"
    "RRULE:FREQ=YEARLY;UNTIL=20060402T070000Z;BYMONTH=4;BYDAY=1SU\r\nEND:DAYLIGHT\r\n"
    "BEGIN:STANDARD\r\nDTSTART:19671029T020000\r\nTZOFFSETFROM:-0400\r\nTZOFFSETTO:-0500\r\n"
    "RRULE:FREQ=YEARLY;UNTIL=20061029T060000Z;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\n"
    "BEGIN:DAYLIGHT\r\nDTSTART:20070311T020000\r\nTZOFFSETFROM:-0500\r\nTZOFFSETTO:-0400\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU\r\nEND:DAYLIGHT\r\n"
    "BEGIN:STANDARD\r\nDTSTART:20071104T020000\r\nTZOFFSETFROM:-0400\r\nTZOFFSETTO:-0500\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU\r\nEND:STANDARD\r\n";

// A calendar whose event starts and ends at the given wall times in `tzid`,
// with `zone_rules` as that TZID's VTIMEZONE (none when empty).
std::string ZonedCalendar(const std::string& tzid, const std::string& zone_tzid,
                          const std::string& zone_rules, const std::string& start,
                          const std::string& end) {
  // Stays empty when there are no rules, which leaves the zone to be found from its name or label
  // alone.
  std::string zone;
  if (!zone_rules.empty()) {
    zone = "BEGIN:VTIMEZONE\r\nTZID:" + zone_tzid + "\r\n" + zone_rules + "END:VTIMEZONE\r\n";
  }
  // The TZID parameter is quoted because display names such as "(UTC+01:00) Amsterdam, Berlin"
  // hold a colon and commas. Unquoted, the colon would end the parameters and start the value.
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nMETHOD:REQUEST\r\n" + zone +
         "BEGIN:VEVENT\r\nUID:u1\r\nDTSTAMP:20240101T000000Z\r\n"
         "DTSTART;TZID=\"" +
         tzid + "\":" + start + "\r\nDTEND;TZID=\"" + tzid + "\":" + end +
         "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// Follows the order in which ZonedToUTC looks for an offset: the name itself, then the calendar's
// VTIMEZONE, then the zone the label stands for. The second case pins that order: its rules say
// +03:00 all year, so 10:00 must read as 07:00Z, whereas the cities in the label would give 08:00Z
// in July. When all three steps find nothing, the time stays unset instead of being taken as UTC.
TEST(ParseTest, ZonesThatNameNoZone) {
  struct Case {
    // `tzid` goes into the event's parameters and `zone_tzid` into the VTIMEZONE. They are
    // separate because the same name can be spelled differently in the two places and must still
    // match.
    std::string name, tzid, zone_tzid, zone_rules;
    std::string start, end;  // read back, UTC
  } cases[] = {
      // Summer start, winter end: both of the zone's rules apply.
      {"customized zone from its rules", "Customized Time Zone", "Customized Time Zone",
       kWEuropeRules, "2024-07-01T08:00:00Z", "2024-11-04T09:00:00Z"},
      // Outlook escapes the commas of the VTIMEZONE's TZID, not the parameter's.
      {"display name from its VTIMEZONE (rules win over the name)",
       "(UTC+01:00) Amsterdam, Berlin, Bern, Rome, Stockholm, Vienna",
       "(UTC+01:00) Amsterdam\\, Berlin\\, Bern\\, Rome\\, Stockholm\\, Vienna",
       "BEGIN:STANDARD\r\nDTSTART:16010101T000000\r\nTZOFFSETFROM:+0300\r\n"
       "TZOFFSETTO:+0300\r\nEND:STANDARD\r\n",
       "2024-07-01T07:00:00Z", "2024-11-04T07:00:00Z"},
      {"display name without a VTIMEZONE",
       "(UTC+01:00) Amsterdam, Berlin, Bern, Rome, Stockholm, Vienna", "", "",
       "2024-07-01T08:00:00Z", "2024-11-04T09:00:00Z"},
      {"display name whose first cities name no zone",
       "(UTC-06:00) Guadalajara, Mexico City, Monterrey", "", "", "2024-07-01T16:00:00Z",
       "2024-11-04T16:00:00Z"},
      {"display name without a city", "(UTC-05:00) Eastern Time (US & Canada)", "", "",
       "2024-07-01T14:00:00Z", "2024-11-04T15:00:00Z"},
      {"Mozilla prefix", "/mozilla.org/20050126_1/Europe/Berlin", "", "", "2024-07-01T08:00:00Z",
       "2024-11-04T09:00:00Z"},
      {"Tzfile prefix", "/freeassociation.sourceforge.net/Tzfile/Europe/London", "", "",
       "2024-07-01T09:00:00Z", "2024-11-04T10:00:00Z"},
      {"US zone with retired rules", "Custom Eastern", "Custom Eastern", kEasternRules,
       "2024-07-01T14:00:00Z", "2024-11-04T15:00:00Z"},
      // A rule outside what zones use is not half-read: no time at all.
      {"unsupported rule", "Odd Zone", "Odd Zone",
       "BEGIN:DAYLIGHT\r\nDTSTART:16010101T020000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
       "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=SU;BYSETPOS=-1\r\nEND:DAYLIGHT\r\n",
       "unset", "unset"},
      // Every day of every year since year 1: more work than any zone takes.
      {"rules beyond any zone's work", "Heavy Zone", "Heavy Zone",
       "BEGIN:DAYLIGHT\r\nDTSTART:00010101T020000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
       "RRULE:FREQ=YEARLY;COUNT=999999;BYDAY=SU,MO,TU,WE,TH,FR,SA\r\nEND:DAYLIGHT\r\n",
       "unset", "unset"},
      {"nothing to go on", "Somewhere Else", "", "", "unset", "unset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same 10:00 wall time is read on 1 July and 4 November 2024. The second date lies after
    // both the European change of 27 October and the US change of 3 November, so zones with summer
    // time show two different offsets. With the Central European rules these are 08:00Z and
    // 09:00Z.
    auto inv = Parse(
        ZonedCalendar(c.tzid, c.zone_tzid, c.zone_rules, "20240701T100000", "20241104T100000"));
    ASSERT_TRUE(inv) << inv.error().text();
    EXPECT_EQ(At(inv->Start), c.start);
    EXPECT_EQ(At(inv->End), c.end);
    // The name is reported unquoted and as the event wrote it, also in the cases where no time
    // could be worked out from it.
    EXPECT_EQ(inv->TZID, c.tzid);
  }
}

// A zone's rules read from its VTIMEZONE give the same instants as the tz
// database, around both clock changes (skipped and repeated wall times).
TEST(ParseTest, ZoneRulesAgreeWithTheDatabase) {
  // Pairs a database name with VTIMEZONE rules that describe the same zone; the two must agree for
  // all wall times below.
  struct Zone {
    std::string iana, rules;
  } zones[] = {{"Europe/Berlin", kWEuropeRules}, {"America/New_York", kEasternRules}};
  // The 2024 dates surround the clock changes: New York skips 02:00 to 03:00 on 10 March and
  // repeats 01:00 to 02:00 on 3 November, Berlin skips 02:00 to 03:00 on 31 March and repeats that
  // hour on 27 October. The 1999, 2005 and 2006 dates reach the US rules bounded by UNTIL, and
  // 2030 checks that the open-ended ones keep running.
  const char* walls[] = {
      "20240101T120000", "20240310T015959", "20240310T020000", "20240310T023000",
      "20240310T030000", "20240331T015959", "20240331T020000", "20240331T023000",
      "20240331T030000", "20240701T120000", "20241027T013000", "20241027T023000",
      "20241027T030000", "20241103T010000", "20241103T013000", "20241103T020000",
      "20051030T013000", "20060402T023000", "19990704T120000", "20300310T023000"};
  for (const auto& zone : zones) {
    for (const char* wall : walls) {
      SCOPED_TRACE(zone.iana + " " + wall);
      // "Custom" is not a zone name, so this calendar can only be read through its VTIMEZONE. The
      // next one has no VTIMEZONE, so it can only be read through the database.
      auto by_rules = Parse(ZonedCalendar("Custom", "Custom", zone.rules, wall, wall));
      auto by_name = Parse(ZonedCalendar(zone.iana, "", "", wall, wall));
      ASSERT_TRUE(by_rules && by_name);
      // Needed before the comparison: if neither calendar gave a time, both sides would read
      // "unset" and the test would pass without checking anything.
      ASSERT_TRUE(by_name->Start.has_value());
      EXPECT_EQ(At(by_rules->Start), At(by_name->Start));
    }
  }
}

// A weekly series and one moved occurrence of it, in either order, as
// calendar programs write them when one meeting of a series changes.
TEST(ParseTest, TheSeriesWhereverItStands) {
  // Has an RRULE and no RECURRENCE-ID, which is what marks it out as the series for SeriesEvent.
  const std::string series =
      "BEGIN:VEVENT\r\nUID:w1\r\nDTSTAMP:20240101T000000Z\r\nSUMMARY:Weekly sync\r\n"
      "DTSTART;TZID=Europe/Berlin:20240108T100000\r\nRRULE:FREQ=WEEKLY\r\n"
      "ORGANIZER:mailto:org@example.org\r\nATTENDEE;CN=Me:mailto:me@example.org\r\nEND:VEVENT\r\n";
  // Shares the UID with the series but differs in summary and start, so the checks below can tell
  // which of the two events was picked.
  const std::string moved =
      "BEGIN:VEVENT\r\nUID:w1\r\nDTSTAMP:20240101T000000Z\r\nSUMMARY:Weekly sync (moved)\r\n"
      "RECURRENCE-ID;TZID=Europe/Berlin:20240115T100000\r\n"
      "DTSTART;TZID=Europe/Berlin:20240116T140000\r\n"
      "ORGANIZER:mailto:org@example.org\r\nATTENDEE;CN=Me:mailto:me@example.org\r\nEND:VEVENT\r\n";
  auto wrap = [](const std::string& events) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nMETHOD:REQUEST\r\n" + events +
           "END:VCALENDAR\r\n";
  };
  // With the moved occurrence first, simply taking the first VEVENT would give "Weekly sync
  // (moved)" on 16 January. With the series first, that shortcut would happen to work, so both
  // orders are needed.
  for (const std::string& ics : {wrap(moved + series), wrap(series + moved)}) {
    auto inv = Parse(ics, "UTC");
    ASSERT_TRUE(inv) << inv.error().text();
    EXPECT_EQ(inv->Summary, "Weekly sync");
    EXPECT_EQ(inv->RRule, "FREQ=WEEKLY");
    EXPECT_EQ(At(inv->Start), "2024-01-08T09:00:00Z");
    // The answer is to the series too, not to the one moved meeting.
    auto reply = BuildReply(ics, "Me", "me@example.org", "ACCEPTED", T("2024-01-02T00:00:00Z"));
    ASSERT_TRUE(reply) << reply.error().text();
    // BuildReply copies a single event into the reply; a RECURRENCE-ID here would mean the answer
    // covered one occurrence only.
    EXPECT_EQ(reply->find("RECURRENCE-ID"), std::string::npos) << *reply;
    auto back = Parse(*reply, "UTC");
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->Summary, "Weekly sync");
    EXPECT_EQ(At(back->Start), "2024-01-08T09:00:00Z");
  }
  // An invitation to one changed occurrence alone is that occurrence.
  auto single = Parse(wrap(moved), "UTC");
  ASSERT_TRUE(single) << single.error().text();
  EXPECT_EQ(single->Summary, "Weekly sync (moved)");
}

// A floating time keeps its wall time for every reader, also through the
// reply, which leaves it floating for the organiser's program to place.
TEST(ParseTest, FloatingTimesFollowTheReader) {
  // Neither time has a "Z" or a TZID, so the instant depends on the zone passed to Parse. The
  // ORGANIZER line is copied into the reply with the rest of the event.
  const std::string ics = Calendar(
      "DTSTART:20240110T100000\r\nDTEND:20240110T113000\r\n"
      "ORGANIZER:mailto:org@example.org\r\n");
  struct Case {
    std::string zone, start, end;
  } cases[] = {
      {"Europe/Berlin", "2024-01-10T09:00:00Z", "2024-01-10T10:30:00Z"},
      {"Asia/Tokyo", "2024-01-10T01:00:00Z", "2024-01-10T02:30:00Z"},
      {"UTC", "2024-01-10T10:00:00Z", "2024-01-10T11:30:00Z"},
      {"", "2024-01-10T10:00:00Z", "2024-01-10T11:30:00Z"},
  };
  // BuildReply takes no reader's zone: it copies the event's properties instead of converting
  // them, so one reply serves all the zones below.
  auto reply = BuildReply(ics, "", "me@example.org", "ACCEPTED", T("2024-01-02T00:00:00Z"));
  ASSERT_TRUE(reply) << reply.error().text();
  // Checked in the bytes, since reading the time back in the same zone could not tell a floating
  // time from one converted to UTC on the way.
  EXPECT_NE(reply->find("DTSTART:20240110T100000\r\n"), std::string::npos) << *reply;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    // The request and the reply must give the same instants in each zone. 10:00 is 09:00Z for
    // Berlin and 01:00Z for Tokyo, and an empty zone name reads as UTC.
    for (const std::string& text : {ics, *reply}) {
      auto inv = Parse(text, c.zone);
      ASSERT_TRUE(inv) << inv.error().text();
      EXPECT_EQ(At(inv->Start), c.start);
      EXPECT_EQ(At(inv->End), c.end);
    }
  }
}

// Sets TZ for one test and puts back what was there.
class ScopedTZ {
 public:
  // The old value is copied into a string before Set runs, because the pointer getenv returns may
  // no longer be valid after setenv. A null `value` removes the variable for the test. The
  // environment belongs to the whole process, so no other thread may be reading or changing it
  // meanwhile.
  explicit ScopedTZ(const char* value) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    Set(value);
  }
  ~ScopedTZ() { Set(old_ ? old_->c_str() : nullptr); }
  // Null means no TZ at all, which is not the same as an empty one; the destructor depends on this
  // to restore either state.
  void Set(const char* value) {
    if (value) {
      setenv("TZ", value, 1);
    } else {
      unsetenv("TZ");
    }
    // Makes the C library take up the new value at once, so that it and LocalZone work from the
    // same variable.
    tzset();
  }

 private:
  // Empty when TZ was not set before. An optional is needed because TZ set to "" means UTC, while
  // an unset TZ means the zone in /etc/localtime.
  std::optional<std::string> old_;
};

// The instant the C library gives a wall time under the current TZ.
std::string LibcInstant(int year, int month, int day, int hour) {
  // Gives the expected values in the TZ test from a source independent of the code under test. It
  // reads the process's current TZ, so a ScopedTZ must be alive when it is called.
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  // A negative value lets mktime decide whether summer time applies. With 0, 10:00 in July in
  // Berlin would be taken as standard time and come out as 09:00Z instead of 08:00Z.
  tm.tm_isdst = -1;
  std::time_t t = mktime(&tm);
  return base::FormatRFC3339(std::chrono::system_clock::from_time_t(t));
}

// A floating time is read in the user's zone, and the user's zone is TZ as
// the C library reads it (the page's engine reads the same variable), so the
// card shows the wall time the organiser wrote, and the reply sends it back
// as written.
TEST(ParseTest, FloatingTimesInTheZoneTZNames) {
  // The start is in January and the end in July, so one event checks both the winter and the
  // summer offset of each zone.
  const std::string ics = Calendar(
      "DTSTART:20240110T100000\r\nDTEND:20240710T100000\r\n"
      "ORGANIZER:mailto:org@example.org\r\n");
  {
    // The inner block ends this TZ setting before the table starts its own. Los Angeles is eight
    // hours behind UTC in January and seven in July, hence 18:00Z and 17:00Z.
    ScopedTZ tz("America/Los_Angeles");
    EXPECT_EQ(LocalZone(), "America/Los_Angeles");
    auto inv = Parse(ics);
    ASSERT_TRUE(inv) << inv.error().text();
    EXPECT_EQ(At(inv->Start), "2024-01-10T18:00:00Z");
    EXPECT_EQ(At(inv->End), "2024-07-10T17:00:00Z");
    auto reply = BuildReply(ics, "", "me@example.org", "ACCEPTED", T("2024-01-02T00:00:00Z"));
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_NE(reply->find("DTSTART:20240110T100000\r\n"), std::string::npos) << *reply;
    auto back = Parse(*reply);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(At(back->Start), "2024-01-10T18:00:00Z");
  }

  // `tz` is the value put into the environment and `zone` the name LocalZone must make of it. A
  // leading colon, a zoneinfo directory and a "posix/" prefix are dropped, POSIX rules are kept as
  // written, and values that name no zone give UTC. That includes "Pacific Standard Time", which
  // is accepted as a TZID in a calendar but not in TZ. In a POSIX rule the sign counts westwards:
  // "<+0330>-3:30" is ahead of UTC, so 10:00 is 06:30Z.
  struct Case {
    const char* tz;
    std::string zone;
  } cases[] = {
      {":Asia/Tokyo", "Asia/Tokyo"},
      {"/usr/share/zoneinfo/Europe/Berlin", "Europe/Berlin"},
      {"posix/Australia/Sydney", "Australia/Sydney"},
      {"EST5EDT", "EST5EDT"},
      {"EST5EDT,M3.2.0,M11.1.0", "EST5EDT,M3.2.0,M11.1.0"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "CET-1CEST,M3.5.0,M10.5.0/3"},
      {"<+0330>-3:30", "<+0330>-3:30"},
      {"", "UTC"},
      {"Mars/Olympus", "UTC"},
      {"Pacific Standard Time", "UTC"},
      {"/nowhere/zone", "UTC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("TZ=") + c.tz);
    // Created inside the loop, so the earlier TZ is back before the next case saves it.
    ScopedTZ tz(c.tz);
    EXPECT_EQ(LocalZone(), c.zone);
    auto inv = Parse(ics);
    ASSERT_TRUE(inv) << inv.error().text();
    // The name check above shows how TZ was understood; this shows that the resulting offset is
    // the one the C library uses, also for values that fall back to UTC.
    EXPECT_EQ(At(inv->Start), LibcInstant(2024, 1, 10, 10));
    EXPECT_EQ(At(inv->End), LibcInstant(2024, 7, 10, 10));
  }

  // Without TZ, the zone /etc/localtime holds.
  ScopedTZ unset(nullptr);
  // Reading the file through ZoneFromTZ gives the expected name without fixing which zone the
  // machine is set to.
  EXPECT_EQ(LocalZone(), ZoneFromTZ("/etc/localtime"));
  // Rules out the case where both sides of the check above are empty.
  EXPECT_NE(LocalZone(), "");
}

// A rule TZ may hold gives, hour by hour through a year, the database's
// offsets for the zone it describes, at the clock changes too (a skipped
// hour takes the offset before, a repeated one the earlier).
TEST(LocalOffsetTest, RulesAgreeWithTheDatabase) {
  // The rules cover different shapes: summer time that spans the new year (Sydney), a rule without
  // change dates (PST8PDT), no summer time at all, and a change time beyond 24 hours. "M3.4.4/26"
  // is the fourth Thursday of March at 26:00, which in 2024 is Thursday 28 March plus 26 hours:
  // Friday 29 March at 02:00.
  struct Case {
    std::string rule, zone;
  } cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", "Europe/Berlin"},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", "Australia/Sydney"},
      {"PST8PDT", "America/Los_Angeles"},
      {"<-03>3", "America/Sao_Paulo"},
      {"IST-2IDT,M3.4.4/26,M10.5.0", "Asia/Jerusalem"},
  };
  const auto year = std::chrono::seconds(1704067200);  // 2024-01-01 00:00 wall
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    int differences = 0;
    // `h` counts half hours, not hours: 366 * 24 * 2 is 17568 steps for the leap year 2024. The
    // loop stops after three differences, so a wrong rule does not flood the output with thousands
    // of failures.
    for (int h = 0; h < 366 * 24 * 2 && differences < 3; ++h) {
      std::chrono::seconds wall = year + std::chrono::minutes(30) * h;
      auto want = ZoneOffset(wall, c.zone);
      auto got = LocalOffset(wall, c.rule);
      // Both offsets must exist before they are dereferenced below; a zone or rule that could not
      // be read ends the test here.
      ASSERT_TRUE(want && got);
      if (*want != *got) {
        ++differences;
        ADD_FAILURE() << "at wall " << wall.count() << ": " << got->count() << " != " << want->count();
      }
    }
  }
  // An unknown name gives no offset instead of zero. The fallback to UTC is made by the caller,
  // ToUTC, which uses zero when LocalOffset has no answer.
  EXPECT_FALSE(LocalOffset(std::chrono::seconds(0), "Mars/Olympus"));
}

// Covers loose spellings in one event: property and parameter names in lower case, "MAILTO:" in
// capitals, spaces around an address, and an ORGANIZER without "mailto:", which is then taken
// whole. Participation status and role come back in upper case, while the address keeps its own
// case.
TEST(ParseTest, AttendeesAndText) {
  auto inv = Parse(
      Calendar("SUMMARY:Lunch\\, drinks\\;\\nand more\\\\\r\n"
               "ATTENDEE;PARTSTAT=needs-action;RSVP=true;role=chair:MAILTO:Ann.Lee@Example.com\r\n"
               "ATTENDEE;CN=Nobody:\r\n"
               "attendee;cn=\"Bob, Jr.\":  mailto:bob@example.org \r\n"
               "ORGANIZER:carla@example.org\r\n"));
  ASSERT_TRUE(inv) << inv.error().text();
  // The escapes "\\,", "\\;", "\\n" and "\\\\" of the source literal stand for a comma, a
  // semicolon, a line break and one backslash in the value read.
  EXPECT_EQ(inv->Summary, "Lunch, drinks;\nand more\\");
  EXPECT_EQ(inv->Organizer, (model::Address{"", "carla@example.org"}));
  // Three ATTENDEE lines went in; "Nobody" has an empty address and is left out, with the order of
  // the others kept.
  ASSERT_EQ(inv->Attendees.size(), 2u);
  EXPECT_EQ(inv->Attendees[0],
            (Attendee{{"", "Ann.Lee@Example.com"}, "NEEDS-ACTION", "CHAIR", true}));
  EXPECT_EQ(inv->Attendees[1], (Attendee{{"Bob, Jr.", "bob@example.org"}, "", "", false}));
}

// The two ways Parse fails. Unreadable single fields are not among them: those are left empty, as
// FieldReadings shows.
TEST(ParseTest, Errors) {
  auto not_ics = Parse("hello");
  ASSERT_FALSE(not_ics);
  // Only the prefix is compared, because the rest of the message comes from the decoder.
  EXPECT_TRUE(not_ics.error().text().starts_with("ical: decode: ")) << not_ics.error().text();
  // A well-formed calendar whose only entry is a VTODO, so decoding succeeds and the search for an
  // event is what fails.
  auto no_event = Parse(
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTODO\r\nUID:x\r\nEND:VTODO\r\nEND:VCALENDAR\r\n");
  ASSERT_FALSE(no_event);
  EXPECT_EQ(no_event.error().text(), "ical: no VEVENT");
}

// Fixes the written form to the byte. BuildReply adds VERSION, PRODID and METHOD in that order,
// yet the output has the properties sorted by name, so the order comes from the encoder. A name
// with a comma is quoted, the status is put in upper case, and the 0.7 seconds of `now` are
// dropped because DTSTAMP holds whole seconds.
TEST(BuildReplyTest, ExactBytes) {
  std::string request =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nMETHOD:REQUEST\r\n"
      "BEGIN:VEVENT\r\nUID:u1\r\nSUMMARY:Plan\\, then lunch\r\n"
      "DTSTAMP:20240101T000000Z\r\nDTSTART:20240110T100000Z\r\n"
      "ORGANIZER;CN=Org:mailto:org@example.org\r\n"
      "ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:ann@example.com\r\n"
      "END:VEVENT\r\nEND:VCALENDAR\r\n";
  auto reply =
      BuildReply(request, "Lee, Ann", "ann@example.com", "accepted", T("2024-05-02T10:00:00.7Z"));
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(*reply,
            "BEGIN:VCALENDAR\r\n"
            "METHOD:REPLY\r\n"
            "PRODID:-//varlo//meeting-reply//EN\r\n"
            "VERSION:2.0\r\n"
            "BEGIN:VEVENT\r\n"
            "ATTENDEE;CN=\"Lee, Ann\";PARTSTAT=ACCEPTED:mailto:ann@example.com\r\n"
            "DTSTAMP:20240502T100000Z\r\n"
            "DTSTART:20240110T100000Z\r\n"
            "ORGANIZER;CN=Org:mailto:org@example.org\r\n"
            "SUMMARY:Plan\\, then lunch\r\n"
            "UID:u1\r\n"
            "END:VEVENT\r\n"
            "END:VCALENDAR\r\n");
}

TEST(BuildReplyTest, KeepsZonesAndEventAndReadsBack) {
  // Two zones and three attendees, as Exchange writes a meeting whose start
  // and end zones differ.
  std::string request = Fixture("outlook_windows_zone.ics");
  std::string second_zone =
      "BEGIN:VTIMEZONE\r\nTZID:GMT Standard Time\r\nBEGIN:STANDARD\r\nDTSTART:16010101T020000\r\n"
      "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0000\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
  // Put before the event so that it becomes a child of the calendar. BuildReply copies each
  // VTIMEZONE without checking whether the event uses it, and this second zone is one it does not
  // use.
  request.insert(request.find("BEGIN:VEVENT"), second_zone);
  // Relies on the first "DESCRIPTION" in the sample being the start of the event's own property
  // line. If the text were not found, insert would throw.
  request.insert(request.find("DESCRIPTION"),
                 "ATTENDEE;PARTSTAT=ACCEPTED:MAILTO:third@example.de\r\n");

  auto reply = BuildReply(request, "Ann \"Annie\" Lee", "ann@example.com", "tentative",
                          T("2024-01-11T08:00:00Z"));
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_NE(reply->find("TZID:W. Europe Standard Time\r\n"), std::string::npos);
  EXPECT_NE(reply->find("TZID:GMT Standard Time\r\n"), std::string::npos);
  EXPECT_LT(reply->find("END:VTIMEZONE"), reply->find("BEGIN:VEVENT"));
  // Invitation has no field for this property. It survives because the reply starts from a copy of
  // the whole event, not from the parsed fields.
  EXPECT_NE(reply->find("X-MICROSOFT-CDO-BUSYSTATUS:TENTATIVE\r\n"), std::string::npos);
  // Shows that parameters and existing "\n" escapes are written back as they came, without being
  // escaped a second time.
  EXPECT_NE(reply->find("DESCRIPTION;LANGUAGE=de-DE:Quartalsplanung\\n\\nBitte"),
            std::string::npos);
  // The quote in the name would make the reply unwritable; it is replaced.
  EXPECT_NE(
      reply->find("ATTENDEE;CN=Ann 'Annie' Lee;PARTSTAT=TENTATIVE:mailto:ann@example.com\r\n"),
      std::string::npos);

  auto original = Parse(request);
  auto answer = Parse(*reply);
  ASSERT_TRUE(original && answer) << (answer ? "" : answer.error().text());
  EXPECT_EQ(answer->Method, "REPLY");
  ASSERT_EQ(answer->Attendees.size(), 1u);
  // Role is empty and RSVP false because BuildReply writes only CN and PARTSTAT, whatever the
  // request said about this attendee.
  EXPECT_EQ(answer->Attendees[0],
            (Attendee{{"Ann 'Annie' Lee", "ann@example.com"}, "TENTATIVE", "", false}));
  // Everything else reads back as the organiser wrote it.
  Invitation expected = *original;
  // Method and Attendees are the two fields a reply is meant to change, so they are overridden and
  // the full comparison below covers the rest, including fields added to Invitation later. The new
  // DTSTAMP does not show up, as Invitation does not hold it.
  expected.Method = "REPLY";
  expected.Attendees = answer->Attendees;
  EXPECT_EQ(*answer, expected);
}

TEST(BuildReplyTest, EveryFixtureAnswersAndReadsBack) {
  for (const char* file : {"google_recurring.ics", "outlook_windows_zone.ics", "apple_all_day.ics",
                           "thunderbird_cancel.ics"}) {
    SCOPED_TRACE(file);
    std::string request = Fixture(file);
    auto reply = BuildReply(request, "", "ann@example.com", "declined", T("2024-01-01T00:00:00Z"));
    ASSERT_TRUE(reply) << reply.error().text();
    // ATTENDEE sorts before ORGANIZER in the output, so a CN on the attendee would come first.
    // Both searches finding the same position means that the first CN belongs to the organiser or
    // a later line, and that an empty name wrote no parameter.
    EXPECT_EQ(reply->find("CN="), reply->find("CN=", reply->find("ORGANIZER")));
    auto back = Parse(*reply);
    ASSERT_TRUE(back) << back.error().text();
    // Dereferenced unchecked because BuildReply has already decoded this request and found its
    // event, the same two conditions Parse needs.
    auto original = *Parse(request);
    EXPECT_EQ(back->UID, original.UID);
    EXPECT_EQ(back->Start, original.Start);
    EXPECT_EQ(back->End, original.End);
    EXPECT_EQ(back->Summary, original.Summary);
    EXPECT_EQ(back->RRule, original.RRule);
    EXPECT_EQ(back->Attendees,
              (std::vector<Attendee>{{{"", "ann@example.com"}, "DECLINED", "", false}}));
  }
}

// One case for each stage at which BuildReply can stop: decoding, finding the event, and encoding.
// The last two requests decode and hold an event, and are refused only when the reply is written,
// because the copied event breaks a rule the encoder enforces.
TEST(BuildReplyTest, Errors) {
  struct Case {
    std::string request;
    std::string want_prefix;
  } cases[] = {
      {"not a calendar", "ical: decode request: "},
      {"BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR\r\n", "ical: request has no VEVENT"},
      {"BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nSUMMARY:x\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
       "ical: encode reply: ical: VEVENT must have exactly one UID"},
      {"BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:x\r\nDTEND:20240101T000000Z\r\n"
       "DURATION:PT1H\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
       "ical: encode reply: ical: VEVENT has both DTEND and DURATION"},
  };
  for (const auto& c : cases) {
    auto reply =
        BuildReply(c.request, "Ann", "ann@example.com", "accepted", T("2024-01-01T00:00:00Z"));
    ASSERT_FALSE(reply) << c.request;
    // Compared as a prefix, since the text after "decode request: " is the decoder's own.
    EXPECT_TRUE(reply.error().text().starts_with(c.want_prefix)) << reply.error().text();
  }
  // An address with a line break cannot be written into the reply.
  auto injected = BuildReply(Calendar(""), "Ann", "ann@example.com\r\nX-EVIL:1", "accepted",
                             T("2024-01-01T00:00:00Z"));
  ASSERT_FALSE(injected);
  // ATTENDEE is not a TEXT property, so EscapeLineBreaks leaves the CRLF in place and the encoder
  // refuses it. The same break in a SUMMARY would be escaped and the reply written.
  EXPECT_EQ(injected.error().text(),
            "ical: encode reply: ical: ATTENDEE value contains a line break");
}

}  // namespace
}  // namespace varlo::ical

namespace varlo::ical {
namespace {

// GMime calls this for each object in the message. Multipart containers are not parts and are
// passed over, as are parts of other types. `data` must point to a std::string; it is overwritten
// for each calendar part, so the last one would win.
void FindCalendar(GMimeObject* parent, GMimeObject* object, gpointer data) {
  if (!GMIME_IS_PART(object)) return;
  GMimeContentType* type = g_mime_object_get_content_type(object);
  if (!g_mime_content_type_is_type(type, "text", "calendar")) return;
  GMimeStream* mem = g_mime_stream_mem_new();
  // Writes the content with its transfer encoding undone, so the result can be compared with the
  // bytes that were sent.
  g_mime_data_wrapper_write_to_stream(g_mime_part_get_content(GMIME_PART(object)), mem);
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
  // Copies the bytes out because the array belongs to the memory stream, which is released on the
  // next line.
  static_cast<std::string*>(data)->assign(reinterpret_cast<const char*>(bytes->data), bytes->len);
  g_object_unref(mem);
}

// The reply as the organiser receives it: sent inside the MIME message
// compose writes, its calendar part taken out by GMime.
std::string SentAndReceived(const std::string& reply) {
  // GMime has to be initialised before its other calls, and this helper runs once per case.
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
  provider::OutgoingMessage m;
  m.From = {"Ann Lee", "ann@example.com"};
  m.To = {{"", "org@example.org"}};
  m.Subject = "Accepted";
  m.Calendar = provider::CalendarReply{"REPLY", reply};
  auto built = compose::Build(m, {T("2024-05-02T10:00:00Z"), {}}, "<r@example.com>", false);
  // The error is returned as if it were the calendar, so the caller's comparison fails and prints
  // the reason.
  if (!built) return "build: " + built.error().text();
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(built->data(), built->size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  // Stays empty when the message cannot be parsed or has no text/calendar part, which the caller
  // sees as a mismatch.
  std::string calendar;
  if (message != nullptr) {
    g_mime_message_foreach(message, FindCalendar, &calendar);
    g_object_unref(message);
  }
  g_object_unref(parser);
  g_object_unref(stream);
  return calendar;
}

TEST(BuildReplyTest, RepliesReadBackThroughMIME) {
  // Each repetition is 12 octets with three multi-byte characters, 480 in all, so the lines must
  // be folded and a careless fold could cut a character in two. The literal is split after \x9F
  // because the following "e" is a hex digit and would be read as part of the escape.
  std::string long_text;
  for (int i = 0; i < 40; ++i)
    long_text +=
        "Gr\xC3\xBC\xC3\x9F"
        "e \xE2\x80\x94 ";
  struct Case {
    std::string name;
    std::string event_lines;
    std::string summary, description;  // read back from the reply
    // Shared by the cases that use 10:00Z; only the zoned case gives its own.
    std::string start = "2024-01-10T10:00:00Z";
  } cases[] = {
      // A bare CR or LF in a text value is escaped rather than refusing the reply.
      {"line breaks in text values",
       "SUMMARY:one\rtwo\r\nDESCRIPTION:a\rb\r\nDTSTART:20240110T100000Z\r\n", "one\ntwo", "a\nb"},
      {"long lines folded at 75 octets",
       "SUMMARY:" + long_text + "\r\nDESCRIPTION:" + long_text + long_text +
           "\r\nDTSTART:20240110T100000Z\r\n",
       long_text, long_text + long_text},
      {"alarms stay with the organiser",
       "SUMMARY:s\r\nDTSTART:20240110T100000Z\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\n"
       "DESCRIPTION:Reminder\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n",
       "s", ""},
      {"customized zone travels with the reply",
       "SUMMARY:z\r\nDTSTART;TZID=Customized Time Zone:20240701T100000\r\n", "z", "",
       "2024-07-01T08:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string request = Calendar(c.event_lines);
    // The zone is added to every request, though only the last case refers to it. There it is
    // needed for reading the reply: the name alone gives no offset, and the copied rules turn
    // 10:00 on 1 July into 08:00Z.
    request.insert(request.find("BEGIN:VEVENT"),
                   "BEGIN:VTIMEZONE\r\nTZID:Customized Time Zone\r\n" + std::string(kWEuropeRules) +
                       "END:VTIMEZONE\r\n");
    auto reply =
        BuildReply(request, "Ann", "ann@example.com", "accepted", T("2024-01-01T00:00:00Z"));
    ASSERT_TRUE(reply) << reply.error().text();
    std::string received = SentAndReceived(*reply);
    // The message must bring the calendar back byte for byte, so what follows tests the encoder's
    // output as well as the transport.
    EXPECT_EQ(received, *reply);
    // Walks the physical lines before unfolding, each of which must end in CRLF, the last one
    // included.
    for (size_t start = 0; start < received.size();) {
      size_t end = received.find("\r\n", start);
      ASSERT_NE(end, std::string::npos);
      std::string line = received.substr(start, end - start);
      // The limit counts octets without the CRLF.
      EXPECT_LE(line.size(), 75u) << line;
      // Each physical line must be valid on its own, which fails if a fold falls inside a
      // multi-byte character.
      EXPECT_TRUE(base::IsValidUtf8(line)) << line;
      start = end + 2;
    }
    // The alarm's own DESCRIPTION, "Reminder", must not reach the reply either; the empty
    // description expected below checks the event's field.
    EXPECT_EQ(received.find("VALARM"), std::string::npos);
    auto inv = Parse(received);
    ASSERT_TRUE(inv) << inv.error().text();
    EXPECT_EQ(inv->Method, "REPLY");
    EXPECT_EQ(inv->UID, "u1");
    EXPECT_EQ(inv->Summary, c.summary);
    EXPECT_EQ(inv->Description, c.description);
    EXPECT_EQ(At(inv->Start), c.start);
    EXPECT_EQ(inv->Attendees,
              (std::vector<Attendee>{{{"Ann", "ann@example.com"}, "ACCEPTED", "", false}}));
  }
}

}  // namespace
}  // namespace varlo::ical
