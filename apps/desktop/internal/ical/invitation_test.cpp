#include "internal/ical/invitation.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "internal/base/time.h"

namespace varlo::ical {
namespace {

std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(VARLO_ICAL_TESTDATA) + "/invitations/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string At(const std::optional<base::Time>& t) { return t ? base::FormatRFC3339(*t) : "unset"; }

base::Time T(std::string_view rfc3339) { return *base::ParseRFC3339(rfc3339); }

// A calendar with one event made of `event_lines`, CRLF-terminated.
std::string Calendar(const std::string& event_lines) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nMETHOD:REQUEST\r\n"
         "BEGIN:VEVENT\r\nUID:u1\r\nDTSTAMP:20240101T000000Z\r\n" +
         event_lines + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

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
    auto inv = Parse(Fixture(c.file));
    ASSERT_TRUE(inv) << inv.error().text();
    EXPECT_EQ(inv->Method, c.method);
    EXPECT_EQ(inv->UID, c.uid);
    EXPECT_EQ(inv->Summary, c.summary);
    EXPECT_EQ(inv->Location, c.location);
    EXPECT_EQ(inv->Description, c.description);
    EXPECT_EQ(At(inv->Start), c.start);
    EXPECT_EQ(At(inv->End), c.end);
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

TEST(ParseTest, FieldReadings) {
  struct Case {
    std::string name;
    std::string lines;
    std::string start, end;
    bool has_end;
    std::string tzid;
    int64_t sequence;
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
      {"floating time read as UTC", "DTSTART:20240110T100000\r\n", "2024-01-10T10:00:00Z", "unset",
       false, "", 0},
      {"bare date without VALUE=DATE", "DTSTART:20240110\r\n", "unset", "unset", false, "", 0},
      {"impossible date", "DTSTART;VALUE=DATE:20240230\r\n", "unset", "unset", false, "", 0},
      {"hour out of range", "DTSTART:20240110T250000Z\r\n", "unset", "unset", false, "", 0},
      {"unreadable end", "DTSTART:20240110T100000Z\r\nDTEND:soon\r\n", "2024-01-10T10:00:00Z",
       "unset", false, "", 0},
      {"spaced sequence", "SEQUENCE: 3 \r\n", "unset", "unset", false, "", 3},
      {"bad sequence", "SEQUENCE:x\r\n", "unset", "unset", false, "", 0},
      {"first of two", "SEQUENCE:4\r\nSEQUENCE:5\r\n", "unset", "unset", false, "", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inv = Parse(Calendar(c.lines));
    ASSERT_TRUE(inv) << inv.error().text();
    EXPECT_EQ(At(inv->Start), c.start);
    EXPECT_EQ(At(inv->End), c.end);
    EXPECT_EQ(inv->HasEnd, c.has_end);
    EXPECT_EQ(inv->TZID, c.tzid);
    EXPECT_EQ(inv->Sequence, c.sequence);
  }
}

TEST(ParseTest, AttendeesAndText) {
  auto inv = Parse(
      Calendar("SUMMARY:Lunch\\, drinks\\;\\nand more\\\\\r\n"
               "ATTENDEE;PARTSTAT=needs-action;RSVP=true;role=chair:MAILTO:Ann.Lee@Example.com\r\n"
               "ATTENDEE;CN=Nobody:\r\n"
               "attendee;cn=\"Bob, Jr.\":  mailto:bob@example.org \r\n"
               "ORGANIZER:carla@example.org\r\n"));
  ASSERT_TRUE(inv) << inv.error().text();
  EXPECT_EQ(inv->Summary, "Lunch, drinks;\nand more\\");
  EXPECT_EQ(inv->Organizer, (model::Address{"", "carla@example.org"}));
  ASSERT_EQ(inv->Attendees.size(), 2u);
  EXPECT_EQ(inv->Attendees[0],
            (Attendee{{"", "Ann.Lee@Example.com"}, "NEEDS-ACTION", "CHAIR", true}));
  EXPECT_EQ(inv->Attendees[1], (Attendee{{"Bob, Jr.", "bob@example.org"}, "", "", false}));
}

TEST(ParseTest, Errors) {
  auto not_ics = Parse("hello");
  ASSERT_FALSE(not_ics);
  EXPECT_TRUE(not_ics.error().text().starts_with("ical: decode: ")) << not_ics.error().text();
  auto no_event = Parse(
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTODO\r\nUID:x\r\nEND:VTODO\r\nEND:VCALENDAR\r\n");
  ASSERT_FALSE(no_event);
  EXPECT_EQ(no_event.error().text(), "ical: no VEVENT");
}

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
  request.insert(request.find("BEGIN:VEVENT"), second_zone);
  request.insert(request.find("DESCRIPTION"),
                 "ATTENDEE;PARTSTAT=ACCEPTED:MAILTO:third@example.de\r\n");

  auto reply = BuildReply(request, "Ann \"Annie\" Lee", "ann@example.com", "tentative",
                          T("2024-01-11T08:00:00Z"));
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_NE(reply->find("TZID:W. Europe Standard Time\r\n"), std::string::npos);
  EXPECT_NE(reply->find("TZID:GMT Standard Time\r\n"), std::string::npos);
  EXPECT_LT(reply->find("END:VTIMEZONE"), reply->find("BEGIN:VEVENT"));
  EXPECT_NE(reply->find("X-MICROSOFT-CDO-BUSYSTATUS:TENTATIVE\r\n"), std::string::npos);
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
  EXPECT_EQ(answer->Attendees[0],
            (Attendee{{"Ann 'Annie' Lee", "ann@example.com"}, "TENTATIVE", "", false}));
  // Everything else reads back as the organiser wrote it.
  Invitation expected = *original;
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
    EXPECT_EQ(reply->find("CN="), reply->find("CN=", reply->find("ORGANIZER")));
    auto back = Parse(*reply);
    ASSERT_TRUE(back) << back.error().text();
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
    EXPECT_TRUE(reply.error().text().starts_with(c.want_prefix)) << reply.error().text();
  }
  // An address with a line break cannot be written into the reply.
  auto injected = BuildReply(Calendar(""), "Ann", "ann@example.com\r\nX-EVIL:1", "accepted",
                             T("2024-01-01T00:00:00Z"));
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error().text(),
            "ical: encode reply: ical: ATTENDEE value contains a line break");
}

}  // namespace
}  // namespace varlo::ical
