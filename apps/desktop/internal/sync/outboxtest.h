// Fixture of the outbox tests: the sync test harness with the account's
// folders stored locally (Inbox, Sent, Drafts, Snoozed), helpers to queue
// rows and drafts, and a capture of the log.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/logging/logtest.h"
#include "internal/repo/drafts.h"
#include "internal/repo/meetings.h"
#include "internal/repo/outbox.h"
#include "internal/sync/synctest.h"

namespace varlo::sync::testing {

inline constexpr char kNow[] = "2024-05-02T10:00:00Z";

class OutboxHarness : public Harness {
 public:
  OutboxHarness() {
    p->AddFolder({"Drafts", "Drafts", "", "drafts"});
    p->AddFolder({"Snoozed", "Snoozed", "", "custom"});
    t.Exec(
        "UPDATE accounts SET display_name = 'Me Myself', snoozed_folder_provider_id = "
        "'Snoozed'");
    EXPECT_TRUE(e->InitialSync(Bg(), kAccount, *p));
    p->ClearCalls();
  }

  // Queues a row due at kNow and returns its id.
  std::string Enqueue(std::string_view kind, std::string payload, std::string account = kAccount) {
    repo::OutboxAction row;
    row.AccountID = account;
    row.Kind = std::string(kind);
    row.Payload = std::move(payload);
    row.NextAttemptAt = kNow;
    auto id = repo::Outbox(db()).Enqueue(Bg(), row);
    EXPECT_TRUE(id) << id.error().text();
    return id ? *id : "";
  }
  static std::string Ids(const std::vector<std::string>& ids) {
    repo::folderChangeActionPayload p;
    p.MessageProviderIDs = ids;
    return p.Encode();
  }
  static std::string DraftPayload(const std::string& draft_id) {
    return repo::sendActionPayload{draft_id}.Encode();
  }

  // Every row, oldest first.
  std::vector<repo::OutboxAction> Rows() {
    auto rows = repo::Outbox(db()).ClaimDue(Bg(), kAccount, "9999-01-01T00:00:00Z", 1000);
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<repo::OutboxAction>{};
  }

  // A stored draft with its text set.
  model::Draft MakeDraft(const std::string& id, const std::string& subject = "Plans") {
    model::Draft d;
    d.ID = id;
    d.AccountID = kAccount;
    d.To = {{"Bea", "bea@example.com"}};
    d.Subject = subject;
    d.HTML = "<p>Hi</p>";
    d.Text = "Hi";
    EXPECT_TRUE(repo::Drafts(db()).Create(Bg(), d));
    return *repo::Drafts(db()).Get(Bg(), id);
  }

  // Stores an inbox message carrying an invitation that names this account
  // as an attendee; returns the message's local id.
  std::string AddInvitation(const std::string& pid, const std::string& summary = "Offsite day",
                            model::Address organizer = {"Carla", "carla@example.org"}) {
    p->PutMessage(Msg(pid, {"INBOX"}));
    EXPECT_TRUE(e->FetchAndStore(Bg(), kAccount, *p, {pid}));
    p->ClearCalls();
    std::string id = Text("SELECT id FROM messages WHERE provider_id = '" + pid + "'");
    model::MeetingRequest r;
    r.MessageID = id;
    r.UID = "uid-" + pid;
    r.Method = "request";
    r.Summary = summary;
    r.Organizer = organizer;
    r.Attendees = {{"Me Myself", "me@example.com"}};
    r.IsAttendee = true;
    std::string ics =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nMETHOD:REQUEST\r\n"
        "BEGIN:VEVENT\r\nUID:uid-" +
        pid +
        "\r\nDTSTAMP:20240601T120000Z\r\n"
        "DTSTART:20240610T090000Z\r\nDTEND:20240610T100000Z\r\nSUMMARY:" +
        summary + "\r\nORGANIZER;CN=Carla:mailto:" + organizer.Email +
        "\r\nATTENDEE;CN=Me Myself;PARTSTAT=NEEDS-ACTION:mailto:me@example.com\r\n"
        "END:VEVENT\r\nEND:VCALENDAR\r\n";
    EXPECT_TRUE(repo::Meetings(db()).Upsert(Bg(), kAccount, r, ics));
    return id;
  }

  base::Status Dispatch(const std::string& now = kNow) {
    return e->DispatchOutbox(Bg(), kAccount, *p, now);
  }
};

using LogCapture = logging::testing::LogCapture;

inline int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace varlo::sync::testing
