/*
 * Runs the Threads service against a store file filled by small fixtures and, for body downloads,
 * against a runner with a fake provider. Fixtures write through the read-write handle while List
 * reads through a second, read-only handle on the same file. Tests of List, Get and MarkRead pass
 * null for the runner and the image fetcher, which those methods do not use. Besides the returned
 * values, the tests check side effects: captured log text, outbox rows, the tracker's snapshot and
 * the calls the fake received.
 */
#include "internal/service/reading/threads.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/repo/cursor.h"
#include "internal/repo/mailworld_testutil.h"
#include "internal/repo/meetings.h"
#include "internal/repo/outbox.h"
#include "internal/repo/remote_image_permissions.h"
#include "internal/repo/search.h"
#include "internal/repo/snoozes.h"
#include "internal/service/runner/runnertest.h"

namespace varlo::service {
namespace {

using repo::testing::Bg;
using repo::testing::MailWorld;
using testing::LogCapture;

// A failed open is recorded as a test failure and gives null, so callers may dereference the
// result only when the open worked.
std::unique_ptr<db::DB> ReadOnly(const std::string& path) {
  auto ro = db::OpenReadOnly(path);
  EXPECT_TRUE(ro) << ro.error().text();
  return ro ? std::move(*ro) : nullptr;
}

// `n` one-message threads in the inbox "in1" of a1, whose times take only
// three values, so most neighbours tie on time. Returns the ids in list
// order (newest first, ties by id).
std::vector<std::string> TiedInbox(MailWorld& w, int n) {
  w.Folder("in1", "inbox");
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) {
    std::string t = base::Sprintf("t%03d", i);
    w.Thread(t);
    const char* times[] = {"09:00", "10:00", "11:00"};
    w.Message(
        {.id = base::Sprintf("m%03d", i), .thread = t, .date = times[i % 3], .folders = {"in1"}});
    EXPECT_TRUE(repo::Threads(w.db()).Recompute(Bg(), t));
  }
  // Slot 2 is 11:00, the newest time, so its threads come first. With n = 105 the order is t002,
  // t005 up to t104, then t001 up to t103, then t000 up to t102: three groups of 35 ties.
  for (int slot : {2, 1, 0}) {
    for (int i = 0; i < n; ++i) {
      if (i % 3 == slot) ids.push_back(base::Sprintf("t%03d", i));
    }
  }
  return ids;
}

std::vector<std::string> IDs(const std::vector<repo::ThreadListItem>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.ID);
  return out;
}

// Follows the cursors to the end and compares the joined pages with the full order. Limit 7 gives
// 15 full pages and an empty one, with most page breaks inside a group of 35 equal times, where a
// cursor holding only the time would skip or repeat rows. Limit 0 gives the store's 100 rows, then
// 5, then none, and its break also falls among ties.
TEST(ThreadsService, ListPagesAcrossTiesWithoutSkippingOrRepeating) {
  MailWorld w;
  const std::vector<std::string> want = TiedInbox(w, 105);
  auto ro = ReadOnly(w.path());
  Threads threads(w.db(), *ro, nullptr, nullptr, nullptr);

  for (int64_t limit : {int64_t{7}, int64_t{0}}) {
    std::vector<std::string> got;
    std::string after;
    // The bound ends the test if a cursor fails to advance; the longest expected run is 16 calls.
    for (int page = 0; page < 30; ++page) {
      LogCapture log;
      auto rows = threads.List({.FolderID = "in1", .Limit = limit, .After = after});
      ASSERT_TRUE(rows) << rows.error().text();
      // The text stops before the duration, which differs from run to run. The window is the limit
      // as requested, so the second round logs 0, not 100.
      EXPECT_NE(log.Take().find(base::Sprintf("thread list: window %d, after %t, %d rows in ",
                                              limit, !after.empty(), rows->size())),
                std::string::npos);
      EXPECT_LE(rows->size(), limit > 0 ? size_t(limit) : size_t(100));
      if (rows->empty()) break;
      for (const auto& r : *rows) EXPECT_FALSE(r.Cursor.empty());
      std::vector<std::string> ids = IDs(*rows);
      got.insert(got.end(), ids.begin(), ids.end());
      after = rows->back().Cursor;
    }
    EXPECT_EQ(got, want) << "limit " << limit;
  }

  // A limit beyond any page is cut, not handed to the store.
  auto all = threads.List({.FolderID = "in1", .Limit = std::numeric_limits<int64_t>::max()});
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(IDs(*all), want);

  // Rows keep the store's JSON form, cursor included.
  nlohmann::ordered_json j = (*all)[0];
  // The first row is t002, the lowest id among the threads at 11:00.
  EXPECT_EQ(j["id"], want[0]);
  EXPECT_EQ(j["account_email"], "one@example.com");
  EXPECT_EQ(j["cursor"], (*all)[0].Cursor);
}

TEST(ThreadsService, ListCutsAHugeLimitInABigFolder) {
  // Big enough for the store's walk of the list index, whose budget grows
  // with the limit.
  MailWorld w;
  w.Folder("in1", "inbox");
  // Makes 2500 threads, i running from 0 to 2499, one minute apart. The hour wraps after 1440
  // rows, so i = 0 and i = 1440 both get 00:00 and later rows tie with earlier ones.
  w.Exec(R"(WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2499)
            INSERT INTO threads (id, account_id, provider_id, last_message_at)
            SELECT printf('t%04d', i), 'a1', printf('p-t%04d', i),
                   printf('2026-03-01T%02d:%02d:00Z', i / 60 % 24, i % 60) FROM n)");
  // Derives each message from its thread: t0007 gets message m0007 with provider id p-m0007 and
  // the thread's own time.
  w.Exec(R"(INSERT INTO messages (id, account_id, thread_id, provider_id, date)
            SELECT 'm' || substr(id, 2), 'a1', id, 'p-m' || substr(id, 2), last_message_at
            FROM threads)");
  w.Exec("INSERT INTO message_folders (message_id, folder_id) SELECT id, 'in1' FROM messages");
  auto ro = ReadOnly(w.path());
  Threads threads(w.db(), *ro, nullptr, nullptr, nullptr);
  auto all = threads.List({.FolderID = "in1", .Limit = std::numeric_limits<int64_t>::max()});
  ASSERT_TRUE(all) << all.error().text();
  // The cut limit of 10000 still exceeds the folder, so the whole folder must come back in one
  // page.
  EXPECT_EQ(all->size(), 2500u);
}

// Tries a plain word, a bare JSON array and a well-formed cursor of the search list. The last one
// shows that a cursor from another kind of list is refused too, not just unreadable text.
TEST(ThreadsService, ListRefusesACursorItCannotReadBeforeReadingOrLogging) {
  MailWorld w;
  TiedInbox(w, 3);
  auto ro = ReadOnly(w.path());
  Threads threads(w.db(), *ro, nullptr, nullptr, nullptr);
  for (std::string after : {std::string("garbage"), std::string(R"(["l","x"])"),
                            repo::SearchCursor{false, "2026-03-01T09:00:00Z", "t000"}.Encode()}) {
    LogCapture log;
    auto rows = threads.List({.FolderID = "in1", .After = after});
    ASSERT_FALSE(rows) << after;
    EXPECT_TRUE(base::Is(rows.error(), repo::ErrInvalidListCursor));
    EXPECT_EQ(rows.error().text(), "invalid list cursor");
    // List decodes the cursor before it queries or logs, so even the failure line for store errors
    // must be absent.
    EXPECT_EQ(log.Take(), "") << after;
  }
}

// The unknown key "x" is ignored, but a value of the wrong type, such as text for "limit", fails
// the whole decode.
TEST(ThreadsService, ListInputReadsItsJSONKeys) {
  auto input = base::DecodeJSON<ThreadListInput>(
      R"({"folder_id":"f_1","all_inboxes":true,"unread_only":true,"limit":25,"after":"c","x":1})");
  ASSERT_TRUE(input) << input.error().text();
  EXPECT_EQ(input->FolderID, "f_1");
  EXPECT_TRUE(input->AllInboxes);
  EXPECT_TRUE(input->UnreadOnly);
  EXPECT_EQ(input->Limit, 25);
  EXPECT_EQ(input->After, "c");
  EXPECT_FALSE(base::DecodeJSON<ThreadListInput>(R"({"limit":"many"})"));
}

// A thread of a1 with an allowed sender's message carrying a body, an
// attachment and an invitation, and a draft without a stored body.
struct DetailWorld : MailWorld {
  DetailWorld() {
    Folder("in1", "inbox");
    Folder("dr1", "drafts");
    Thread("t1");
    Message({.id = "m1",
             .thread = "t1",
             .date = "09:00",
             .folders = {"in1"},
             .unread = true,
             .from_json = R"([{"name":"Ann","email":" Ann@Example.COM "}])"});
    Message({.id = "m2", .thread = "t1", .date = "10:00", .folders = {"dr1"}});
    EXPECT_TRUE(repo::Threads(db()).Recompute(Bg(), "t1"));
    repo::Messages messages(db());
    EXPECT_TRUE(messages.SetBody(Bg(), {"m1", "<p>Hi</p>", "Hi"}));
    EXPECT_TRUE(messages.ReplaceAttachments(
        Bg(), "m1", {{.ID = "at_1", .ProviderPartID = "2", .Filename = "a.pdf", .Size = 3}}));
    model::MeetingRequest invite;
    invite.MessageID = "m1";
    invite.UID = "uid-1";
    invite.Summary = "Offsite";
    EXPECT_TRUE(repo::Meetings(db()).Upsert(Bg(), "a1", invite, "BEGIN:VCALENDAR"));
    // Stored as the settings service stores it: trimmed and lower case.
    EXPECT_TRUE(repo::RemoteImagePermissions(db()).Allow(Bg(), "a1", "ann@example.com"));
  }
};

TEST(ThreadsService, GetGivesEveryMessageInFull) {
  DetailWorld w;
  // The snooze is stored under p-t1, the thread's provider id, because Get looks it up by that and
  // not by t1.
  ASSERT_TRUE(repo::Snoozes(w.db()).Upsert(Bg(), {"a1", "p-t1", "2026-03-02T08:00:00Z"}));
  auto ro = ReadOnly(w.path());
  Threads threads(w.db(), *ro, nullptr, nullptr, nullptr);

  auto detail = threads.Get("t1");
  ASSERT_TRUE(detail) << detail.error().text();
  EXPECT_EQ(detail->Thread.ID, "t1");
  ASSERT_EQ(detail->Messages.size(), 2u);
  const MessageDetail& m1 = detail->Messages[0];
  const MessageDetail& m2 = detail->Messages[1];
  EXPECT_EQ(m1.Message.ID, "m1");
  EXPECT_EQ(m1.Message.FolderIDs, (std::vector<std::string>{"in1"}));
  EXPECT_EQ(m1.Body, (model::MessageBody{"m1", "<p>Hi</p>", "Hi"}));
  ASSERT_EQ(m1.Attachments.size(), 1u);
  EXPECT_EQ(m1.Attachments[0].Filename, "a.pdf");
  EXPECT_TRUE(m1.SenderAllowed);
  ASSERT_TRUE(m1.MeetingRequest);
  EXPECT_EQ(m1.MeetingRequest->Summary, "Offsite");
  EXPECT_FALSE(m1.IsDraft);
  // No body stored yet: empty texts, no failure; no sender: never allowed.
  EXPECT_EQ(m2.Body, (model::MessageBody{"m2", "", ""}));
  EXPECT_FALSE(m2.SenderAllowed);
  EXPECT_TRUE(m2.IsDraft);
  ASSERT_TRUE(detail->Snooze);
  EXPECT_EQ(detail->Snooze->WakeAt, "2026-03-02T08:00:00Z");

  nlohmann::ordered_json j = *detail;
  EXPECT_EQ(j["snooze"], nlohmann::ordered_json({{"wake_at", "2026-03-02T08:00:00Z"}}));
  EXPECT_EQ(j["messages"][0]["meeting_request"]["uid"], "uid-1");
  EXPECT_FALSE(j["messages"][1].contains("meeting_request"));
  EXPECT_EQ(j["messages"][1]["attachments"], nlohmann::ordered_json::array());
  // Pins the order of the keys as well as their names; ordered_json keeps them as they were
  // written.
  std::vector<std::string> keys;
  for (auto& [k, v] : j["messages"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"message", "body", "attachments", "sender_allowed",
                                            "meeting_request", "is_draft"}));

  // A woken snooze is no snooze.
  ASSERT_TRUE(repo::Snoozes(w.db()).MarkWoken(Bg(), "a1", "p-t1", "2026-03-02T08:00:01Z"));
  // This replaces the result that m1 and m2 refer into, so neither may be read from here on.
  detail = threads.Get("t1");
  ASSERT_TRUE(detail) << detail.error().text();
  EXPECT_FALSE(detail->Snooze);
  EXPECT_FALSE(nlohmann::ordered_json(*detail).contains("snooze"));
}

// Account a2 has no drafts folder, so the lookup by role gives an empty id. Get must treat that as
// "no drafts" and not as an error, whereas an unknown thread does end the call.
TEST(ThreadsService, GetWithoutDraftsFolderOrThread) {
  MailWorld w;
  w.Folder("in2", "inbox", "a2");
  w.Thread("t2", "a2");
  w.Message({.id = "m3", .thread = "t2", .date = "09:00", .folders = {"in2"}, .account = "a2"});
  ASSERT_TRUE(repo::Threads(w.db()).Recompute(Bg(), "t2"));
  auto ro = ReadOnly(w.path());
  Threads threads(w.db(), *ro, nullptr, nullptr, nullptr);
  auto detail = threads.Get("t2");
  ASSERT_TRUE(detail) << detail.error().text();
  ASSERT_EQ(detail->Messages.size(), 1u);
  EXPECT_FALSE(detail->Messages[0].IsDraft);

  auto missing = threads.Get("t_nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), db::ErrNoRows));
}

// m1 starts unread, so the zero counts show a real change on both the messages and the thread row.
// The empty outbox shows that nothing was queued for the server.
TEST(ThreadsService, MarkReadChangesOnlyTheLocalStore) {
  DetailWorld w;
  auto ro = ReadOnly(w.path());
  Threads threads(w.db(), *ro, nullptr, nullptr, nullptr);
  ASSERT_TRUE(threads.MarkRead("t1"));
  EXPECT_EQ(w.Int("SELECT COUNT(*) FROM messages WHERE thread_id = 't1' AND unread <> 0"), 0);
  EXPECT_EQ(w.Int("SELECT unread FROM threads WHERE id = 't1'"), 0);
  EXPECT_EQ(w.Int("SELECT COUNT(*) FROM outbox_actions"), 0);
}

// An inbox message of a_1 stored without its body; the server has it whole.
struct BodyHarness : testing::Harness {
  BodyHarness() {
    fake = AddAccount("a_1");
    t.Exec(
        "INSERT INTO folders (id, account_id, provider_id, name, role) "
        "VALUES ('f_in', 'a_1', 'INBOX', 'Inbox', 'inbox')");
    t.Exec(
        "INSERT INTO threads (id, account_id, provider_id, last_message_at) "
        "VALUES ('t_1', 'a_1', 'th-m1', '')");
    t.Exec(
        "INSERT INTO messages (id, account_id, thread_id, provider_id, date) "
        "VALUES ('m_1', 'a_1', 't_1', 'm1', '2024-05-01T10:00:00Z')");
    // Has the same provider id, m1, as the stored row m_1; that id is what links the local message
    // to the server's copy.
    fake->PutMessage(testing::Msg("m1"));
    ro = ReadOnly(t.path());
  }
  std::shared_ptr<providertest::FakeProvider> fake;
  // Declared in the derived struct, so it is closed before the base harness and its database are
  // destroyed.
  std::unique_ptr<db::DB> ro;
};

// The call takes the local id m_1, and the service translates it to provider id m1 before
// fetching, hence the text "body of m1". The first call leaves no running operation, because the
// activity is finished once the fetch returns.
TEST(ThreadsService, FetchMessageBodyStoresTheServersCopyUnderAnActivity) {
  BodyHarness h;
  auto& runner = h.Build();
  Threads threads(h.t.db(), *h.ro, nullptr, &runner, nullptr);

  ASSERT_TRUE(threads.FetchMessageBody("m_1"));
  EXPECT_EQ(h.Text("SELECT text FROM message_bodies WHERE message_id = 'm_1'"), "body of m1");
  EXPECT_TRUE(h.tracker->Snapshot().Operations.empty());

  // A failure comes back unchanged and is a recent error of the activity.
  h.fake->FailNext("FetchMessages", base::Error::New("imap: fetch: connection reset"));
  auto st = threads.FetchMessageBody("m_1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "imap: fetch: connection reset");
  auto snap = h.tracker->Snapshot();
  // Exactly one error: the earlier successful call left none behind.
  ASSERT_EQ(snap.Errors.size(), 1u);
  EXPECT_EQ(snap.Errors[0].Label, "Loading message...");

  // An unknown id already fails at the lookup of its provider id and account, ahead of the gate
  // and the activity.
  auto missing = threads.FetchMessageBody("m_nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), db::ErrNoRows));
}

// FetchMessageBody has no check of its own for local ids: the message passes the gate and reaches
// the engine. The call must still succeed, with no fetch at the fake.
TEST(ThreadsService, FetchMessageBodyOfALocalOnlyMessageNeverReachesTheServer) {
  BodyHarness h;
  h.t.Exec("UPDATE messages SET provider_id = 'varlo-local:draft:d_1' WHERE id = 'm_1'");
  auto& runner = h.Build();
  Threads threads(h.t.db(), *h.ro, nullptr, &runner, nullptr);
  ASSERT_TRUE(threads.FetchMessageBody("m_1"));
  EXPECT_TRUE(h.fake->CallsOf("FetchMessages").empty());
}

TEST(ThreadsService, FetchMessageBodyOfAnAccountBeingRemovedFailsAtTheGate) {
  BodyHarness h;
  auto& runner = h.Build();
  // Closes the account's gate, so the next operation on a_1 is refused when it tries to enter.
  EXPECT_TRUE(runner.stopAndWait("a_1"));
  Threads threads(h.t.db(), *h.ro, nullptr, &runner, nullptr);
  auto st = threads.FetchMessageBody("m_1");
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), errAccountRemovalInProgress));
  // Stopped before the provider, so before any activity entry.
  EXPECT_EQ(h.Builds("a_1"), 0);
  EXPECT_TRUE(h.tracker->Snapshot().Errors.empty());
}

}  // namespace
}  // namespace varlo::service
