#include "internal/service/actions/meetings.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/service/runner/runnertest.h"

namespace varlo::service {
namespace {

using testing::Bg;
using testing::Harness;
using testing::WaitUntil;

// An account with a fake provider, the real runner and engine, and the
// service; invitations arrive through the engine as a sync stores them.
class MeetingsTest : public ::testing::Test {
 protected:
  MeetingsTest() {
    p = h.AddAccount("a1");
    h.Build();
    svc = std::make_unique<Meetings>(h.t.db(), *h.runner, CtxFn{}, [this] { return h.clockNow(); });
  }

  // Delivers message `pid` carrying an invitation and returns its local id.
  std::string Invite(const std::string& pid, const std::string& method = "REQUEST",
                     const std::string& attendee = "a1@example.com") {
    provider::Message m = testing::Msg(pid);
    std::string ics = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nMETHOD:" + method +
                      "\r\nBEGIN:VEVENT\r\nUID:uid-" + pid +
                      "\r\nSEQUENCE:2\r\nDTSTAMP:20240601T120000Z\r\n"
                      "DTSTART:20240610T090000Z\r\nDTEND:20240610T100000Z\r\nSUMMARY:Offsite\r\n"
                      "ORGANIZER;CN=Carla:mailto:carla@example.org\r\n"
                      "ATTENDEE;CN=Me;PARTSTAT=NEEDS-ACTION:mailto:" +
                      attendee + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    m.Calendar = provider::CalendarPart{method, ics, "p2"};
    p->PutMessage(m);
    EXPECT_TRUE(h.engine->FetchAndStore(Bg(), "a1", *p, {pid}));
    return h.Text("SELECT id FROM messages WHERE provider_id = '" + pid + "'");
  }

  base::Result<model::MeetingRequest> Respond(const std::string& message_id,
                                              const std::string& word) {
    return svc->Respond({message_id, word});
  }
  // The queued replies as "message_id response", oldest first.
  std::vector<std::string> Queued() {
    std::vector<std::string> out;
    auto rows = repo::Outbox(h.t.db()).ListByKind(Bg(), "meeting_reply");
    EXPECT_TRUE(rows);
    for (const auto& r : *rows) {
      auto payload = repo::meetingReplyActionPayload::Decode(r.Payload);
      out.push_back(payload ? payload->MessageID + " " + payload->Response : "?");
    }
    return out;
  }
  std::string Stored(const std::string& pid) {
    return h.Text("SELECT response FROM meeting_responses WHERE uid = 'uid-" + pid + "'");
  }
  bool SentCount(size_t n) {
    return WaitUntil([&] { return p->Sent().size() == n && Queued().empty(); });
  }
  std::string PartstatOf(const provider::OutgoingMessage& m) {
    if (!m.Calendar) return "<none>";
    size_t at = m.Calendar->Content.find("PARTSTAT=");
    if (at == std::string::npos) return "<none>";
    size_t end = m.Calendar->Content.find_first_of(";:", at);
    return m.Calendar->Content.substr(at + 9, end - at - 9);
  }

  Harness h;
  std::shared_ptr<providertest::FakeProvider> p;
  std::unique_ptr<Meetings> svc;
};

TEST_F(MeetingsTest, EveryAnswerWordIsStoredAndSentThroughTheOutbox) {
  struct Case {
    const char* word;
    const char* stored;
    const char* partstat;
    const char* subject;
  } cases[] = {
      {"accept", "accepted", "ACCEPTED", "Accepted: Offsite"},
      {"accepted", "accepted", "ACCEPTED", "Accepted: Offsite"},
      {"decline", "declined", "DECLINED", "Declined: Offsite"},
      {"declined", "declined", "DECLINED", "Declined: Offsite"},
      {"maybe", "tentative", "TENTATIVE", "Tentative: Offsite"},
      {"tentative", "tentative", "TENTATIVE", "Tentative: Offsite"},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    std::string pid = std::string("inv-") + c.word;
    std::string mid = Invite(pid);
    {
      // Held, the dispatch waits, so the queued row can be read as written.
      std::lock_guard hold(h.runner->dispatchLockFor("a1"));
      auto got = Respond(mid, c.word);
      ASSERT_TRUE(got) << c.word << ": " << got.error().text();
      EXPECT_EQ(got->MessageID, mid);
      EXPECT_EQ(got->MyResponse, c.stored) << c.word;
      EXPECT_FALSE(got->NeedsResponse);
      EXPECT_EQ(Queued(), std::vector<std::string>{mid + " " + c.word});
      EXPECT_EQ(Stored(pid), c.stored);
    }
    ASSERT_TRUE(SentCount(++n)) << c.word;
    auto sent = p->Sent().back();
    EXPECT_EQ(PartstatOf(sent), c.partstat) << c.word;
    EXPECT_EQ(sent.Subject, c.subject);
    EXPECT_EQ(sent.To, (std::vector<model::Address>{{"Carla", "carla@example.org"}}));
  }
  EXPECT_EQ(h.Int("SELECT COUNT(*) FROM meeting_responses WHERE sequence = 2"), 6);
}

TEST_F(MeetingsTest, RepeatsAndChangesWhileTheFirstReplyWaits) {
  std::string mid = Invite("inv");
  {
    std::lock_guard hold(h.runner->dispatchLockFor("a1"));
    ASSERT_TRUE(Respond(mid, "accept"));
    ASSERT_TRUE(Respond(mid, "accept"));
    EXPECT_EQ(Queued(), std::vector<std::string>{mid + " accept"});
    // Another word is another reply, even when it stores the same answer.
    ASSERT_TRUE(Respond(mid, "decline"));
    EXPECT_EQ(Queued(), (std::vector<std::string>{mid + " accept", mid + " decline"}));
    EXPECT_EQ(Stored("inv"), "declined");
  }
  ASSERT_TRUE(SentCount(2));
  auto sent = p->Sent();
  EXPECT_EQ(PartstatOf(sent[0]), "ACCEPTED");
  EXPECT_EQ(PartstatOf(sent[1]), "DECLINED");

  // Once sent, the same answer again is a new reply.
  auto again = Respond(mid, "decline");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->MyResponse, "declined");
  ASSERT_TRUE(SentCount(3));
  EXPECT_EQ(PartstatOf(p->Sent()[2]), "DECLINED");
}

TEST_F(MeetingsTest, RefusalsWriteNothing) {
  p->PutMessage(testing::Msg("plain"));
  ASSERT_TRUE(h.engine->FetchAndStore(Bg(), "a1", *p, {"plain"}));
  std::string plain = h.Text("SELECT id FROM messages WHERE provider_id = 'plain'");
  std::string invite = Invite("inv");
  std::string cancelled = Invite("gone", "CANCEL");
  std::string other = Invite("other", "REQUEST", "someone@example.net");
  struct Case {
    std::string message_id;
    std::string word;
    std::string error;
  } cases[] = {
      {plain, "accept", "meetings: message " + plain + " has no invite"},
      {"m_unknown", "accept", "meetings: message m_unknown has no invite"},
      {cancelled, "accept", "meetings: this meeting was cancelled"},
      {other, "accept", "meetings: you are not an attendee of this invitation"},
      {invite, "Accept", "meetings: invalid response \"Accept\""},
      {invite, "yes", "meetings: invalid response \"yes\""},
      {invite, "", "meetings: invalid response \"\""},
  };
  for (const Case& c : cases) {
    auto got = Respond(c.message_id, c.word);
    ASSERT_FALSE(got) << c.message_id << " " << c.word;
    EXPECT_EQ(got.error().text(), c.error);
  }
  // An account on its way out takes no answers.
  EXPECT_TRUE(h.runner->stopAndWait("a1"));
  auto blocked = Respond(invite, "accept");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text(), "account removal is already in progress");

  EXPECT_TRUE(Queued().empty());
  EXPECT_EQ(h.Int("SELECT COUNT(*) FROM meeting_responses"), 0);
  EXPECT_EQ(p->CallCount("SendMessage"), 0u);
}

TEST(MeetingsJSON, RespondInputKeys) {
  auto in = base::DecodeJSON<RespondInput>(R"({"message_id":"m_1","response":"maybe","x":1})");
  ASSERT_TRUE(in) << in.error().text();
  EXPECT_EQ(in->MessageID, "m_1");
  EXPECT_EQ(in->Response, "maybe");
}

}  // namespace
}  // namespace varlo::service
