/*
 * Exercises the meeting store on a fresh database with one account, thread and message prepared by
 * the fixture. The tests store an invitation, change it or its stored JSON, and read it back
 * joined with the answer. Because every sample invitation has the same event UID, an answer set
 * once applies to later versions and to other messages of the account.
 */
#include "internal/repo/meetings.h"

#include <gtest/gtest.h>

#include "internal/repo/testdb.h"

namespace varlo::repo {
namespace {

using testing::Bg;
using testing::TestDB;

class MeetingsTest : public ::testing::Test {
 protected:
  // The rows go in from parent to child, account, thread, then message, because each one refers to
  // those before it.
  void SetUp() override {
    ASSERT_TRUE(t_.ok());
    t_.AddAccount("a_1", "me@example.com");
    t_.Exec(
        "INSERT INTO threads (id, account_id, provider_id, last_message_at) "
        "VALUES ('t_1', 'a_1', 'pt', 'x')");
    AddMessage("m_1");
  }
  // The provider id is derived from the id, "m_1" giving "pm_1", so messages added under different
  // ids do not collide.
  void AddMessage(const std::string& id) {
    t_.Exec(
        "INSERT INTO messages (id, account_id, thread_id, provider_id, date) "
        "VALUES (?, 'a_1', 't_1', ?, 'x')",
        id, "p" + id);
  }
  // MyResponse and NeedsResponse stay at their defaults, so comparing a whole request with a
  // read-back one works only while the event has no answer.
  static model::MeetingRequest Invite(std::string message_id, int64_t sequence) {
    return {.MessageID = std::move(message_id),
            .UID = "evt-1@example.com",
            .Method = "request",
            .Sequence = sequence,
            .Summary = "Planning",
            .Description = "Quarterly",
            .Location = "Room 4",
            .StartsAt = "2024-06-01T09:00:00Z",
            .EndsAt = "2024-06-01T10:00:00Z",
            .AllDay = false,
            .TZLabel = "Europe/Berlin",
            .Organizer = {"Boss", "boss@example.com"},
            .Attendees = {{"Me", "me@example.com"}, {"", "x@example.com"}},
            .Recurrence = "",
            .Status = "CONFIRMED",
            .IsAttendee = true};
  }
  TestDB t_;
  // Must be declared after t_, since members are initialized in declaration order and this one
  // takes its querier from t_.
  Meetings meetings_ = NewMeetings(t_.db());
};

TEST_F(MeetingsTest, UpsertAndGetByMessage) {
  auto none = meetings_.GetByMessage(Bg(), "m_1");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_EQ(meetings_.AccountID(Bg(), "m_1").value(), std::nullopt);

  constexpr char kICS[] = "BEGIN:VCALENDAR\r\n\0END";  // bytes, a NUL included
  // The explicit length keeps the inner NUL, where a string built from the pointer alone would
  // end; the minus one drops the terminator of the literal.
  const std::string ics(kICS, sizeof(kICS) - 1);
  ASSERT_TRUE(meetings_.Upsert(Bg(), "a_1", Invite("m_1", 0), ics));
  auto got = meetings_.GetByMessage(Bg(), "m_1").value();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->request, Invite("m_1", 0));
  EXPECT_EQ(got->raw_ics, ics);
  EXPECT_EQ(meetings_.AccountID(Bg(), "m_1").value(), "a_1");

  // A second store replaces every column but the message and account.
  t_.AddAccount("a_2", "two@example.com");
  model::MeetingRequest changed = Invite("m_1", 2);
  changed.Method = "cancel";
  changed.Attendees.clear();
  changed.Organizer = {};
  changed.AllDay = true;
  // The call succeeds although it names a_2, yet the checks below find the row still under a_1.
  ASSERT_TRUE(meetings_.Upsert(Bg(), "a_2", changed, "v2"));
  EXPECT_EQ(t_.Int("SELECT COUNT(*) FROM meeting_requests"), 1);
  EXPECT_EQ(t_.Text("SELECT account_id FROM meeting_requests"), "a_1");
  // Empty values have a fixed stored form: no attendees is an empty array and not null, and an
  // empty organizer is an object with empty fields.
  EXPECT_EQ(t_.Text("SELECT attendees_json FROM meeting_requests"), "[]");
  EXPECT_EQ(t_.Text("SELECT organizer_json FROM meeting_requests"), R"({"name":"","email":""})");
  got = meetings_.GetByMessage(Bg(), "m_1").value();
  EXPECT_EQ(got->request, changed);
  EXPECT_EQ(got->raw_ics, "v2");
}

TEST_F(MeetingsTest, UndecodableStoredJSONReadsEmpty) {
  ASSERT_TRUE(meetings_.Upsert(Bg(), "a_1", Invite("m_1", 0), "ics"));
  // Covers two kinds of failure: the attendees text does not parse at all, while the organizer
  // parses but is an array where an object is expected.
  t_.Exec("UPDATE meeting_requests SET attendees_json = 'not json', organizer_json = '[1]'");
  auto got = meetings_.GetByMessage(Bg(), "m_1");
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_TRUE(*got);
  EXPECT_TRUE((*got)->request.Attendees.empty());
  EXPECT_EQ((*got)->request.Organizer, model::Address{});
  EXPECT_EQ((*got)->request.Summary, "Planning");
}

TEST_F(MeetingsTest, AnswerFollowsTheEventAcrossUpdatesAndRecreatedMessages) {
  ASSERT_TRUE(meetings_.Upsert(Bg(), "a_1", Invite("m_1", 0), "ics"));
  EXPECT_EQ(meetings_.GetByMessage(Bg(), "m_1").value()->request.MyResponse, "");
  // Nothing was answered yet, and NeedsResponse is still false: it marks an outdated answer, not a
  // missing one.
  EXPECT_FALSE(meetings_.GetByMessage(Bg(), "m_1").value()->request.NeedsResponse);

  ASSERT_TRUE(meetings_.SetResponse(Bg(), "a_1", "evt-1@example.com", "accepted", 0, "t0"));
  auto answered = meetings_.GetByMessage(Bg(), "m_1").value()->request;
  EXPECT_EQ(answered.MyResponse, "accepted");
  EXPECT_FALSE(answered.NeedsResponse);

  // The organizer changes the event: the old answer shows, but needs renewing.
  ASSERT_TRUE(meetings_.Upsert(Bg(), "a_1", Invite("m_1", 1), "ics"));
  auto updated = meetings_.GetByMessage(Bg(), "m_1").value()->request;
  EXPECT_EQ(updated.MyResponse, "accepted");
  EXPECT_TRUE(updated.NeedsResponse);
  ASSERT_TRUE(meetings_.SetResponse(Bg(), "a_1", "evt-1@example.com", "tentative", 1, "t1"));
  EXPECT_FALSE(meetings_.GetByMessage(Bg(), "m_1").value()->request.NeedsResponse);
  // The second answer replaced the first, as there is one row per account and event.
  EXPECT_EQ(t_.Int("SELECT COUNT(*) FROM meeting_responses"), 1);

  // A sync deletes the message and stores it again under a new row.
  t_.Exec("DELETE FROM messages WHERE id = 'm_1'");
  // The invitation goes with its message, while the answer row, keyed by account and UID, stays
  // behind.
  EXPECT_EQ(meetings_.GetByMessage(Bg(), "m_1").value(), std::nullopt);
  AddMessage("m_2");
  ASSERT_TRUE(meetings_.Upsert(Bg(), "a_1", Invite("m_2", 1), "ics"));
  // The invitation now hangs on m_2, but its UID is the same, so the join finds the earlier
  // answer.
  EXPECT_EQ(meetings_.GetByMessage(Bg(), "m_2").value()->request.MyResponse, "tentative");

  // Not one of the accepted answers, so the table's check refuses it.
  EXPECT_FALSE(meetings_.SetResponse(Bg(), "a_1", "evt-1@example.com", "maybe", 1, "t2"));
}

}  // namespace
}  // namespace varlo::repo
