/*
 * Covers meeting replies from the wording up to the message handed to the provider. The first test
 * calls the word functions directly; the others store an invitation in an OutboxHarness, queue a
 * meeting_reply row that names it, dispatch, and then look at the rows left and the provider's
 * recorded calls. An empty outbox alone does not prove a reply was sent, since rows that cannot be
 * answered are removed too, so the tests read both.
 */
#include "internal/sync/meeting_reply.h"

#include <gtest/gtest.h>

#include "internal/base/format.h"
#include "internal/provider/provider.h"
#include "internal/sync/outboxtest.h"

namespace varlo::sync {
namespace {

using testing::Bg;
using testing::Count;
using testing::kAccount;
using testing::LogCapture;
using testing::OutboxHarness;

TEST(MeetingReplyWords, StatusSubjectAndText) {
  struct Case {
    const char* word;
    const char* partstat;
    const char* subject;
    const char* text;
  } cases[] = {
      {"Accepted", "ACCEPTED", "Accepted: Offsite", "Me has accepted the invitation: Offsite"},
      {"ACCEPT", "ACCEPTED", "Accepted: Offsite", "Me has accepted the invitation: Offsite"},
      {"maybe", "TENTATIVE", "Tentative: Offsite",
       "Me has tentatively accepted the invitation: Offsite"},
      {"declined", "DECLINED", "Declined: Offsite", "Me has declined the invitation: Offsite"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(partstatFor(c.word), std::make_pair(std::string(c.partstat), true)) << c.word;
    EXPECT_EQ(responseSubject(c.word, "Offsite"), c.subject);
    EXPECT_EQ(responseText(c.word, "Me", "me@example.com", "Offsite"), c.text);
  }
  EXPECT_FALSE(partstatFor("yes").second);
  // Without a summary the colon goes as well, and the text below says "this invitation" instead of
  // naming it.
  EXPECT_EQ(responseSubject("decline", ""), "Declined");
  EXPECT_EQ(responseText("decline", "", "me@example.com", ""),
            "me@example.com has declined this invitation.");
}

TEST(MeetingReply, SendsTheReplyToTheOrganizer) {
  OutboxHarness h;
  std::string mid = h.AddInvitation("inv");
  // The mixed-case "Maybe" passes through the whole dispatch and still has to come out as
  // TENTATIVE.
  h.Enqueue("meeting_reply", repo::meetingReplyActionPayload{mid, "Maybe"}.Encode());
  ASSERT_TRUE(h.Dispatch());
  EXPECT_TRUE(h.Rows().empty());
  auto sent = h.p->Sent();
  ASSERT_EQ(sent.size(), 1u);
  const auto& m = sent[0];
  EXPECT_EQ(m.From, (model::Address{"Me Myself", "me@example.com"}));
  EXPECT_EQ(m.To, (std::vector<model::Address>{{"Carla", "carla@example.org"}}));
  EXPECT_EQ(m.Subject, "Tentative: Offsite day");
  EXPECT_EQ(m.Text, "Me Myself has tentatively accepted the invitation: Offsite day");
  EXPECT_EQ(m.InReplyToMessageID, "<inv@example.com>");
  EXPECT_EQ(m.References, std::vector<std::string>{"<inv@example.com>"});
  EXPECT_TRUE(m.HTML.empty());
  // Stops the test here if there is no calendar part, because the lines below dereference it.
  ASSERT_TRUE(m.Calendar);
  EXPECT_EQ(m.Calendar->Method, "REPLY");
  EXPECT_NE(m.Calendar->Content.find("PARTSTAT=TENTATIVE"), std::string::npos)
      << m.Calendar->Content;
  EXPECT_NE(m.Calendar->Content.find("UID:uid-inv"), std::string::npos);
}

TEST(MeetingReply, NoMessageIDAndNoDisplayName) {
  OutboxHarness h;
  // The empty second argument is the summary, which is why the subject below is the bare word.
  std::string mid = h.AddInvitation("inv", "");
  // Cleared after the invitation is stored, so the dispatch finds the message but no id to thread
  // the reply on.
  ASSERT_TRUE(h.db().Exec(Bg(), "UPDATE messages SET message_id = ''"));
  ASSERT_TRUE(h.db().Exec(Bg(), "UPDATE accounts SET display_name = ''"));
  h.Enqueue("meeting_reply", repo::meetingReplyActionPayload{mid, "decline"}.Encode());
  ASSERT_TRUE(h.Dispatch());
  auto sent = h.p->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Subject, "Declined");
  EXPECT_EQ(sent[0].Text, "me@example.com has declined this invitation.");
  EXPECT_EQ(sent[0].InReplyToMessageID, "");
  EXPECT_TRUE(sent[0].References.empty());
  // The leading line break ties the match to the start of a line, and PARTSTAT directly after
  // ATTENDEE shows that an empty display name adds no name parameter.
  EXPECT_NE(sent[0].Calendar->Content.find("\r\nATTENDEE;PARTSTAT=DECLINED:mailto:me@example.com"),
            std::string::npos)
      << sent[0].Calendar->Content;
}

TEST(MeetingReply, RowsThatCanNeverBeAnsweredAreDropped) {
  OutboxHarness h;
  std::string mid = h.AddInvitation("inv");
  // The three rows stop at different checks: a word AnswerFor does not know, a payload that does
  // not decode, and a message with no stored invitation.
  h.Enqueue("meeting_reply", repo::meetingReplyActionPayload{mid, "yes"}.Encode());
  h.Enqueue("meeting_reply", "[1]");
  h.Enqueue("meeting_reply", repo::meetingReplyActionPayload{"m-unknown", "accept"}.Encode());
  ASSERT_TRUE(h.Dispatch());
  EXPECT_TRUE(h.Rows().empty());
  // Tells a dropped row from an answered one, as both leave the outbox empty.
  EXPECT_EQ(h.p->CallCount("SendMessage"), 0u);

  // Not an attendee (any more).
  ASSERT_TRUE(h.db().Exec(Bg(), "UPDATE meeting_requests SET is_attendee = 0"));
  h.Enqueue("meeting_reply", repo::meetingReplyActionPayload{mid, "accept"}.Encode());
  ASSERT_TRUE(h.Dispatch());
  EXPECT_TRUE(h.Rows().empty());
  EXPECT_EQ(h.p->CallCount("SendMessage"), 0u);
}

TEST(MeetingReply, AnOrganizerTheMessageWriterRefusesIsNotRetried) {
  OutboxHarness h;
  std::string mid = h.AddInvitation("inv", "Offsite day", {"Carla", ""});
  h.Enqueue("meeting_reply", repo::meetingReplyActionPayload{mid, "accept"}.Encode());
  // What the MIME writer answers for a recipient without an address.
  h.p->FailNext("SendMessage",
                base::Errorf("compose: %w: To header", provider::ErrMessageRejected));
  LogCapture log;
  ASSERT_TRUE(h.Dispatch());
  std::string out = log.Take();
  EXPECT_TRUE(h.Rows().empty());
  // The handler logs the drop itself and returns true. dispatchOutbox therefore sees no error, and
  // its own "dispatch outbox" line must be absent.
  EXPECT_EQ(Count(out, "drop rejected meeting reply failed: "), 1) << out;
  EXPECT_EQ(Count(out, "dispatch outbox"), 0) << out;
}

TEST(MeetingReply, AFailedSendBuildsAFreshReplyNextTime) {
  OutboxHarness h;
  std::string mid = h.AddInvitation("inv");
  h.Enqueue("meeting_reply", repo::meetingReplyActionPayload{mid, "accept"}.Encode());
  // The engine's clock dates the reply, while the time given to Dispatch decides which rows are
  // due. The two are set apart here, in June and May, so neither can pass for the other.
  h.e->SetClock(base::FixedClock(*base::ParseRFC3339("2024-06-01T08:00:00Z")));
  h.p->FailNext("SendMessage", base::Error::New("dial tcp: connection refused"));
  LogCapture log;
  ASSERT_TRUE(h.Dispatch());
  ASSERT_EQ(h.Rows().size(), 1u);
  h.e->SetClock(base::FixedClock(*base::ParseRFC3339("2024-06-01T09:00:00Z")));
  // The first failure put the row off by one minute, so 10:01 is the earliest time at which it is
  // claimed again.
  ASSERT_TRUE(h.Dispatch("2024-05-02T10:01:00Z"));
  auto calls = h.p->CallsOf("SendMessage");
  ASSERT_EQ(calls.size(), 2u);
  // The failed call is recorded too, so both replies can be compared: 08:00 on the first, 09:00 on
  // the second, which shows that the calendar was built again and not kept from the failed
  // attempt.
  EXPECT_NE(calls[0].Message->Calendar->Content.find("DTSTAMP:20240601T080000Z"),
            std::string::npos);
  EXPECT_NE(calls[1].Message->Calendar->Content.find("DTSTAMP:20240601T090000Z"),
            std::string::npos);
  EXPECT_TRUE(h.Rows().empty());
}

}  // namespace
}  // namespace varlo::sync
