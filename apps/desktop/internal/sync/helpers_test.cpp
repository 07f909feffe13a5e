/*
 * Pins the text and address conversions, the window coverage and the meeting request mapping that
 * sync code uses. Literals go in and exact results are compared, with no database or provider
 * behind them. Order matters in the address and window cases, where an earlier entry decides what
 * becomes of a later one.
 */
#include "internal/sync/helpers.h"

#include <gtest/gtest.h>

#include "internal/base/time.h"

namespace varlo::sync {
namespace {

base::Time T(const char* s) { return base::ParseRFC3339(s).value(); }

TEST(Helpers, ProgressStage) {
  // The total decides whether a count is shown: 200 of 200 goes without one, while 450 of 450
  // keeps it, so being finished is not what hides it.
  EXPECT_EQ(progressStage("Fetching messages...", 200, 200), "Fetching messages...");
  EXPECT_EQ(progressStage("Fetching messages...", 200, 450), "Fetching messages... 200/450");
  EXPECT_EQ(progressStage("Fetching messages...", 450, 450), "Fetching messages... 450/450");
}

TEST(Helpers, SenderLabelAndParticipants) {
  EXPECT_EQ(senderLabel({}), "");
  EXPECT_EQ(senderLabel({{"  Ann  ", "a@x"}, {"Bob", "b@x"}}), "Ann");
  // A blank name falls back to the address, which keeps its outer spaces, unlike a name.
  EXPECT_EQ(senderLabel({{"   ", " a@x "}}), " a@x ");

  std::vector<model::Address> from{{"Ann", "a@x"}, {"", "b@x"}};
  std::vector<model::Address> to{{"Ann", "a@x"}, {"", ""}, {"", "c@x"}};
  EXPECT_EQ(participantsString({&from, &to}), "Ann a@x, b@x, c@x");

  std::vector<model::Address> cc{{"", " A@X "}, {" Ann ", "a@x"}, {"Bob", "b@x"}, {"", " "}};
  // Addresses match regardless of case and outer spaces. The first entry keeps its own spelling, "
  // A@X ", and takes the trimmed name Ann from its duplicate.
  EXPECT_EQ(dedupeAddresses({&cc}),
            (std::vector<model::Address>{{"Ann", " A@X "}, {"Bob", "b@x"}}));
}

TEST(Helpers, StripHTMLTags) {
  EXPECT_EQ(stripHTMLTags("<p>Fish&amp;chips</p>\n<br>  and&nbsp;more"), "Fish&chips and more");
  EXPECT_EQ(stripHTMLTags("a < b"), "a < b");
  EXPECT_EQ(stripHTMLTags("<style>td{x:y}</style>hi"), "td{x:y} hi");
  EXPECT_EQ(stripHTMLTags(""), "");
}

TEST(Helpers, RecurrenceLabel) {
  // With FREQ given twice the last one wins, and an interval does not alter the label.
  struct Case {
    const char* rule;
    const char* label;
  } cases[] = {
      {"", ""},
      {"  ", ""},
      {"FREQ=DAILY", "Repeats daily"},
      {"freq=weekly;interval=2", "Repeats weekly"},
      {"COUNT=3; FREQ=MONTHLY", "Repeats monthly"},
      {"FREQ=YEARLY", "Repeats yearly"},
      {"FREQ=HOURLY", "Repeats"},
      {"INTERVAL=2", "Repeats"},
      {"FREQ=DAILY;FREQ=WEEKLY", "Repeats weekly"},
  };
  for (const auto& c : cases) EXPECT_EQ(recurrenceLabel(c.rule), c.label) << c.rule;
}

TEST(Helpers, WindowCoverage) {
  std::map<std::string, base::Time> dates{{"a", T("2024-05-03T00:00:00Z")},
                                          {"b", T("2024-05-02T00:00:00Z")},
                                          {"c", T("2024-05-01T00:00:00Z")},
                                          {"e", T("2024-04-01T00:00:00Z")}};
  // In the gap case a is stored and x is not, so coverage reaches back to a's date, 3 May, and the
  // stored c beyond the gap does not extend it. In arrival order the last stored id before the
  // gap, b, is named and no date is given.
  struct Case {
    const char* name;
    std::vector<std::string> window;
    size_t limit;
    bool arrival;
    std::string state;
    base::Time since;
    std::string probe;
  } cases[] = {
      {"empty window", {}, 500, false, "whole", {}, ""},
      {"all stored, short", {"a", "b", "c"}, 500, false, "whole", {}, ""},
      {"full window", {"a", "b", "c"}, 3, false, "since", T("2024-05-01T00:00:00Z"), ""},
      {"first missing", {"x", "a", "b"}, 500, false, "whole", {}, ""},
      {"gap", {"a", "x", "c"}, 500, false, "since", T("2024-05-03T00:00:00Z"), ""},
      {"nothing stored", {"x", "y"}, 500, false, "unknown", {}, ""},
      {"arrival order names the probe", {"a", "b", "x", "e"}, 500, true, "since", {}, "b"},
  };
  for (const auto& c : cases) {
    auto got = windowCoverage(c.window, dates, c.limit, c.arrival);
    EXPECT_EQ(got.State, c.state) << c.name;
    EXPECT_EQ(got.Since, c.since) << c.name;
    EXPECT_EQ(got.ProbeID, c.probe) << c.name;
  }
}

TEST(Helpers, MeetingRequestFromInvitation) {
  ical::Invitation inv;
  inv.UID = "u1";
  inv.Method = "REQUEST";
  inv.Start = T("2024-05-01T07:00:00Z");
  inv.Attendees = {{{"Me", "ME@Example.com"}}, {{"Other", "o@x"}}};
  inv.RRule = "FREQ=WEEKLY";
  auto r = toMeetingRequest("m_1", "me@example.com", inv);
  EXPECT_EQ(r.Method, "request");
  EXPECT_EQ(r.StartsAt, "2024-05-01T07:00:00Z");
  EXPECT_EQ(r.EndsAt, "");
  EXPECT_TRUE(r.IsAttendee);
  EXPECT_EQ(r.Attendees.size(), 2u);
  EXPECT_EQ(r.Recurrence, "Repeats weekly");
  EXPECT_FALSE(toMeetingRequest("m_1", "someone@else", inv).IsAttendee);
}

}  // namespace
}  // namespace varlo::sync
