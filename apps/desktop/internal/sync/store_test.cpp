/*
 * Runs the engine against a fake provider and a real SQLite file, then checks the outcome mostly
 * by querying the tables. Messages are put on the fake server, pulled in by FetchAndStore or a
 * delta pass, and changed and pulled again to see what is replaced, kept or removed. Later tests
 * cover what hangs on stored mail: invitations, the memory of settled actions, folder coverage,
 * snoozes and drafts. Where the outcome is partly a log line, stderr is captured around the call.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/model/draft.h"
#include "internal/repo/drafts.h"
#include "internal/repo/meetings.h"
#include "internal/repo/outbox.h"
#include "internal/repo/snoozes.h"
#include "internal/sync/synctest.h"

namespace varlo::sync {
namespace {

using testing::Bg;
using testing::Harness;
using testing::kAccount;
using testing::Minute;
using testing::Msg;

// Several details are deliberate: there is no DTEND, the attendee address has an upper-case ME,
// and the recurrence rule is in lower case. The start, 09:00 in Berlin in May, is two hours ahead
// of UTC and must be stored as 07:00Z.
constexpr char kInvite[] =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:ev1\r\n"
    "DTSTART;TZID=Europe/Berlin:20240501T090000\r\nSUMMARY:Planning\r\n"
    "ORGANIZER;CN=Boss:mailto:boss@example.com\r\nATTENDEE;CN=Me:mailto:ME@example.com\r\n"
    "RRULE:freq=daily\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

// Swaps the first REQUEST, which is the METHOD value, for another method; 7 is the length of that
// word. The text is taken by value, so the shared invitation stays intact. Text without REQUEST
// would make replace throw.
std::string WithMethod(std::string ics, const std::string& method) {
  return ics.replace(ics.find("REQUEST"), 7, method);
}

TEST(StoreMessages, RefetchReplacesWithoutCountingContactsAgain) {
  Harness h;
  auto m = Msg("m1", {"INBOX"});
  m.Attachments = {{"p1", "<logo>", "", "image/png", 10}};
  m.HTML = "<img src=\"cid:logo\">";
  h.p->PutMessage(m);
  ASSERT_TRUE(h.e->FetchAndStore(Bg(), kAccount, *h.p, {"m1"}));
  // The only part is an image the HTML shows: no paperclip.
  EXPECT_EQ(h.Int("SELECT has_attachments FROM messages"), 0);
  std::string id = h.Text("SELECT id FROM messages");

  m.Subject = "Edited";
  m.Attachments.push_back({"p2", "", "report.pdf", "application/pdf", 99});
  h.p->PutMessage(m);
  ASSERT_TRUE(h.e->FetchAndStore(Bg(), kAccount, *h.p, {"m1"}));
  // Storing makes a fresh id for each fetched message, but the upsert keeps the existing row's id
  // and storeMessageRow reads it back. Bodies, attachments and search rows hang on that id, so a
  // refetch must not change it.
  EXPECT_EQ(h.Text("SELECT id FROM messages"), id);
  EXPECT_EQ(h.Int("SELECT has_attachments FROM messages"), 1);
  // The refetch brings p1 and p2 and replaces the old list. Appending would leave three rows, with
  // p1 twice.
  EXPECT_EQ(h.Int("SELECT COUNT(*) FROM attachments"), 2);
  EXPECT_EQ(h.Text("SELECT subject FROM search_index"), "Edited");
  // Contacts are observed only for messages that were not stored before the batch, so fetching m1
  // twice still counts its sender once.
  EXPECT_EQ(h.Int("SELECT seen_count FROM contacts WHERE email = 'ann@example.com'"), 1);
  EXPECT_EQ(h.Text("SELECT subject FROM threads"), "Edited");
}

TEST(StoreMessages, TwoMessagesOfOneThreadAndLocalIdsOnly) {
  Harness h;
  auto a = Msg("a", {"INBOX"}, Minute(1));
  // localFolderIDs keeps each resolved folder once, so the repeated INBOX gives one membership and
  // the batch is stored.
  auto b = Msg("b", {"INBOX", "INBOX"}, Minute(2));  // a folder named twice
  b.ThreadProviderID = a.ThreadProviderID;
  b.Text = "";
  b.Subject = "Only subject";
  h.p->PutMessage(a);
  h.p->PutMessage(b);
  ASSERT_TRUE(h.e->FetchAndStore(Bg(), kAccount, *h.p, {"a", "b", "varlo-local:draft:d_1"}));
  EXPECT_EQ(h.Int("SELECT COUNT(*) FROM threads"), 1);
  EXPECT_EQ(h.Int("SELECT message_count FROM threads"), 2);
  // The search body falls back from the plain text to the HTML without its tags, and then to the
  // subject, so a message with no text can still be found.
  EXPECT_EQ(h.Text("SELECT body FROM search_index WHERE subject = 'Only subject'"), "Only subject");
  // Ids made locally are filtered out before the provider is asked, since the server knows nothing
  // of them.
  EXPECT_EQ(h.p->CallsOf("FetchMessages")[0].Args, (std::vector<std::string>{"a", "b"}));

  h.p->ClearCalls();
  ASSERT_TRUE(h.e->FetchAndStore(Bg(), kAccount, *h.p, {"varlo-local:draft:d_1"}));
  ASSERT_TRUE(h.e->FetchAndStore(Bg(), kAccount, *h.p, {}));
  // When filtering leaves nothing to fetch, FetchAndStore succeeds without a provider call.
  EXPECT_EQ(h.p->CallCount("FetchMessages"), 0u);
}

TEST(StoreMessages, TheProgramsPipelineCleansFetchedHTML) {
  Harness h;
  // Replaces the harness's engine with one built with the default arguments, so that the program's
  // own HTML pipeline runs.
  h.e = New(h.t.db());
  auto m = Msg("m1", {"INBOX"});
  m.HTML =
      "<style>p { color: red }</style><p onclick=\"x()\">Hi</p><script>alert(1)</script>"
      "<a href=\" https://example.com/a b\">link</a>";
  h.p->PutMessage(m);
  ASSERT_TRUE(h.e->FetchAndStore(Bg(), kAccount, *h.p, {"m1"}));
  std::string html = h.Text("SELECT html FROM message_bodies");
  EXPECT_EQ(html.find("script"), std::string::npos) << html;
  EXPECT_EQ(html.find("onclick"), std::string::npos) << html;
  // Cleaning is selective: the style rule survives while the script element and the click handler
  // go, and the space inside the link's address is stored as %20.
  EXPECT_NE(html.find("color: red"), std::string::npos) << html;
  EXPECT_NE(html.find("https://example.com/a%20b"), std::string::npos) << html;
}

TEST(StoreMessages, NoPipelineStoresNoHTML) {
  Harness h;
  // With no sanitiser, prepareBody leaves the HTML empty, yet the body row is still written
  // because the message has HTML and text. The joined query shows both columns at once; a NULL in
  // html would make the whole result NULL.
  h.e = New(h.t.db(), nullptr);
  auto m = Msg("m1", {"INBOX"});
  m.HTML = "<script>alert(1)</script>";
  h.p->PutMessage(m);
  ASSERT_TRUE(h.e->FetchAndStore(Bg(), kAccount, *h.p, {"m1"}));
  EXPECT_EQ(h.Text("SELECT html || '|' || text FROM message_bodies"), "|body of m1");
}

// Requests and cancellations are stored; replies, published events and text that is no calendar
// leave no meeting. In every case the message itself must be stored, so a bad calendar part can't
// hold up mail.
TEST(Invitations, RequestsAndCancellationsAreStored) {
  struct Case {
    std::string ics;
    std::string method;  // "" when nothing is stored
  } cases[] = {
      {kInvite, "request"},
      {WithMethod(kInvite, "CANCEL"), "cancel"},
      {WithMethod(kInvite, "REPLY"), ""},
      {WithMethod(kInvite, "PUBLISH"), ""},
      {"not a calendar", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ics);
    Harness h;
    auto m = Msg("m1", {"INBOX"});
    m.Calendar = provider::CalendarPart{"", c.ics, "p9"};
    h.p->PutMessage(m);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(h.e->FetchAndStore(Bg(), kAccount, *h.p, {"m1"}));
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(h.Messages(), 1);
    repo::Meetings meetings(h.t.db());
    auto got = meetings.GetByMessage(Bg(), h.Text("SELECT id FROM messages"));
    // Two layers to check: the lookup itself must succeed, and the optional inside it says whether
    // a meeting exists. Finding none is not an error.
    ASSERT_TRUE(got);
    if (c.method.empty()) {
      EXPECT_FALSE(got->has_value());
      continue;
    }
    ASSERT_TRUE(got->has_value());
    const auto& r = (*got)->request;
    EXPECT_EQ(r.Method, c.method);
    EXPECT_EQ(r.StartsAt, "2024-05-01T07:00:00Z");
    // The invitation names no end, and none is made up from the start.
    EXPECT_EQ(r.EndsAt, "");
    EXPECT_EQ(r.TZLabel, "Europe/Berlin");
    // The attendee is written with an upper-case ME, so the match with the account's address must
    // ignore case.
    EXPECT_TRUE(r.IsAttendee);
    EXPECT_EQ(r.Recurrence, "Repeats daily");
  }
}

TEST(Invitations, UnreadableCalendarIsLogged) {
  Harness h;
  auto m = Msg("m1", {"INBOX"});
  // A calendar that opens and closes properly but holds no event counts as a parse failure. It is
  // logged by error class and the fetch still succeeds.
  m.Calendar = provider::CalendarPart{"", "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n", "p9"};
  h.p->PutMessage(m);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(h.e->FetchAndStore(Bg(), kAccount, *h.p, {"m1"}));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("parse calendar part during sync failed: class=error"), std::string::npos);
  EXPECT_EQ(h.Messages(), 1);
}

// The store asks this memory whether an action settled at or after a fetch began. If so, the
// fetched copy may predate the action and the local state is kept.
TEST(SettledActions, MemoryRules) {
  settledActions s;
  auto at = [](const char* t) { return base::ParseRFC3339(t).value(); };
  s.note("A", {"m1", "m2"}, at("2024-05-01T10:00:00Z"));
  EXPECT_TRUE(s.since("A", "m1", at("2024-05-01T09:59:58Z")));
  // A fetch that began in the very second the action settled is still covered; one that began a
  // second later is not.
  EXPECT_TRUE(s.since("A", "m2", at("2024-05-01T10:00:00Z")));
  EXPECT_FALSE(s.since("A", "m1", at("2024-05-01T10:00:01Z")));
  EXPECT_FALSE(s.since("B", "m1", at("2024-05-01T09:00:00Z")));
  // Noting an action for B also prunes A's entries, measured from the time passed in. At 11:00:00
  // the entry from 10:00:00 is 3600 seconds old and stays; at 11:00:01 it is 3601 and goes.
  s.note("B", {"x"}, at("2024-05-01T11:00:00Z"));  // exactly an hour: kept
  EXPECT_TRUE(s.since("A", "m1", at("2024-05-01T09:00:00Z")));
  s.note("B", {"x"}, at("2024-05-01T11:00:01Z"));  // pruned now
  EXPECT_FALSE(s.since("A", "m1", at("2024-05-01T09:00:00Z")));
}

TEST(SettledActions, KindsDecideTheMemory) {
  Harness h;
  // Stands for a fetch that began a second ago, so an action settled during the test falls after
  // it.
  auto t0 = base::Now() - std::chrono::seconds(1);
  struct Case {
    // Read-state kinds protect the flags and folder kinds protect the memberships. A move that
    // names no folder to add or remove protects nothing, nor does an action without message ids or
    // with a payload that can't be parsed.
    const char* kind;
    const char* payload;
    bool read, folders;
  } cases[] = {
      {"mark_unread", R"({"message_provider_ids":["m"]})", true, false},
      {"move", R"({"message_provider_ids":["m"],"add_folder_provider_id":"X"})", false, true},
      {"trash", R"({"message_provider_ids":["m"],"remove_folder_provider_ids":["INBOX"]})", false,
       true},
      {"move", R"({"message_provider_ids":["m"]})", false, false},
      {"send", R"({"draft_id":"d_1"})", false, false},
      {"mark_read", "not json", false, false},
  };
  for (const auto& c : cases) {
    // A new engine for each case: they all use message m, so an entry left by an earlier case
    // would turn a later expected false into true.
    Harness fresh;
    fresh.e->noteActionSettled({"ob_1", kAccount, c.kind, c.payload});
    EXPECT_EQ(fresh.e->readStateSettledSince(kAccount, "m", t0), c.read) << c.kind << c.payload;
    EXPECT_EQ(fresh.e->folderChangeSettledSince(kAccount, "m", t0), c.folders)
        << c.kind << c.payload;
  }
}

TEST(SearchCopies, OutlookCopiesGoAfterAFetch) {
  Harness h("outlook");
  auto m = Msg("msg1", {"INBOX"});
  auto copy = Msg("AQMkCopy", {"INBOX"});
  // The copy shares its Message-ID and thread with the original; only the provider id differs.
  copy.MessageID = m.MessageID;
  copy.ThreadProviderID = m.ThreadProviderID;
  h.p->PutMessage(m);
  h.p->PutMessage(copy);
  ASSERT_TRUE(h.e->FetchAndStore(Bg(), kAccount, *h.p, {"AQMkCopy"}));
  // A copy standing alone is kept, as removing it would lose the only stored version of that
  // message. It goes once the fetch of msg1 has stored the original.
  EXPECT_EQ(h.e->RemoveGraphSearchCopies(Bg(), kAccount).value(), 0);  // no original yet
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(h.e->FetchAndStore(Bg(), kAccount, *h.p, {"msg1"}));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(h.Text("SELECT group_concat(provider_id) FROM messages"), "msg1");
  // Removing the copy must also take its search row and lower the thread's message count, or
  // search and the thread list would still show it.
  EXPECT_EQ(h.Int("SELECT COUNT(*) FROM search_index"), 1);
  EXPECT_EQ(h.Int("SELECT message_count FROM threads"), 1);
  EXPECT_NE(log.find("removed outlook search copies: messages=1 threads=1"), std::string::npos);
}

TEST(Coverage, BackfillCountsOutcomes) {
  Harness h;
  for (auto f : {"A", "B", "C", "D"}) h.p->AddFolder({f, f, "", "custom"});
  h.p->PutMessage(Msg("a1", {"A"}));
  ASSERT_TRUE(h.Delta());
  // Puts each folder back to unknown after the delta pass, so that the backfill has work to do.
  h.t.Exec("UPDATE folders SET coverage = 'unknown', complete_since = NULL");
  h.p->OnCall("ListWindow", [](const providertest::Call& c) -> base::Status {
    // Only C fails. The backfill goes on with the other folders and returns the error along with
    // its counts.
    if (c.Args[0] == "C") return base::Error::New("C is broken");
    return base::Ok();
  });
  ::testing::internal::CaptureStderr();
  auto [result, st] = h.e->BackfillFolderCoverage(Bg(), kAccount, *h.p);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "C is broken");
  // Empty windows are whole; the failed folder keeps "unknown".
  EXPECT_EQ(result, (CoverageBackfillResult{7, 6, 0, 0, 1}));
  EXPECT_NE(log.find("folder coverage backfill: outcome=partial folders=7 whole=6 since=0 "
                     "unknown=0 failed=1 duration="),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" class=error"), std::string::npos);
  // Staying unknown keeps C among the folders a later backfill will try again.
  EXPECT_EQ(h.Text("SELECT coverage FROM folders WHERE provider_id = 'C'"), "unknown");

  // Nothing left to do: no log line.
  h.t.Exec("UPDATE folders SET coverage = 'whole' WHERE provider_id = 'C'");
  ::testing::internal::CaptureStderr();
  // The provider would still fail for C, so success here also shows that a folder already marked
  // whole is not listed again.
  EXPECT_TRUE(h.e->BackfillFolderCoverage(Bg(), kAccount, *h.p).second);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  h.t.Exec("UPDATE folders SET coverage = 'unknown', complete_since = NULL");
  // The context is cancelled before the call, with folders waiting again, so the run must end as
  // canceled and not as a failure of the folders.
  auto [ctx, cancel] = base::Context::WithCancel(Bg());
  cancel();
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(h.e->BackfillFolderCoverage(ctx, kAccount, *h.p).second);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("outcome=canceled"), std::string::npos);
}

TEST(Coverage, ArrivalOrderAsksTheServer) {
  // An IMAP window with a gap is cut at the arrival date of the last
  // message before the gap; the stored dates say nothing in arrival order.
  for (unsigned caps : {providertest::kAllCapabilities, providertest::kNoCapabilities}) {
    SCOPED_TRACE(caps);
    Harness h("imap", caps);
    // Midnight at +02:00 is 22:00 UTC the day before, so the expected 2022-12-31T22:00:00Z also
    // checks the conversion to UTC. It lies far from the date m2 carries, which shows which of the
    // two was used.
    base::Time arrival = base::ParseRFC3339("2023-01-01T00:00:00+02:00").value();
    h.p->PutMessage(Msg("m0", {"INBOX"}, Minute(0)));
    h.p->PutMessage(Msg("m1", {"INBOX"}, Minute(1)));
    h.p->PutMessage(Msg("m2", {"INBOX"}, Minute(2)), arrival);
    ASSERT_TRUE(h.Delta());
    // Deleting m1 locally leaves a gap between m2 and m0. Counting back from the newest, m2 is the
    // last message before the gap, so its arrival date is the one asked for.
    h.t.Exec("DELETE FROM messages WHERE provider_id = 'm1'");
    h.t.Exec("UPDATE folders SET coverage = 'unknown', complete_since = NULL");
    ::testing::internal::CaptureStderr();
    auto [result, st] = h.e->BackfillFolderCoverage(Bg(), kAccount, *h.p);
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(st);
    if (caps) {
      EXPECT_EQ(h.p->CallsOf("ArrivalDate").back().Args[0], "m2");
      EXPECT_EQ(h.Text("SELECT coverage || ' ' || complete_since FROM folders WHERE provider_id "
                       "= 'INBOX'"),
                "since 2022-12-31T22:00:00Z");
    } else {
      // A provider that can't give arrival dates leaves the folder unknown with a logged reason.
      // The backfill as a whole still succeeds.
      EXPECT_EQ(h.Text("SELECT coverage FROM folders WHERE provider_id = 'INBOX'"), "unknown");
      EXPECT_NE(log.find("folder coverage: outcome=skipped reason=no_arrival_dates"),
                std::string::npos);
    }
  }
}

TEST(SnoozeState, ServerChangesEndSnoozes) {
  Harness h;
  h.p->AddFolder({"Snz", "Snoozed", "", "custom"});
  h.p->PutMessage(Msg("s1", {"Snz"}, Minute(1)));
  h.p->PutMessage(Msg("s2", {"Snz"}, Minute(1)));
  h.p->PutMessage(Msg("s3", {"Snz"}, Minute(1)));
  ASSERT_TRUE(h.Delta());
  // The delta pass found the folder called Snoozed and recorded its provider id on the account;
  // the unsnooze payload below names it as the folder to leave.
  EXPECT_EQ(h.Text("SELECT snoozed_folder_provider_id FROM accounts"), "Snz");
  repo::Snoozes snoozes(h.t.db());
  // The wake time lies far ahead, so only server changes can end these snoozes. No message belongs
  // to th-s4; it is the control that must survive the pass.
  for (auto t : {"th-s1", "th-s2", "th-s3", "th-s4"}) {
    ASSERT_TRUE(snoozes.Upsert(Bg(), {kAccount, t, "2099-01-01T00:00:00Z"}));
  }
  // New inbox mail in s1's thread; s2 put back in the inbox elsewhere; s3
  // moved to the archive elsewhere.
  auto reply = Msg("s1b", {"INBOX"}, Minute(2));
  reply.ThreadProviderID = "th-s1";
  h.p->PutMessage(reply);
  h.p->SetFolders("s2", {"INBOX"});
  h.p->SetFolders("s3", {"Sent"});
  ASSERT_TRUE(h.Delta());

  for (auto t : {"th-s1", "th-s2", "th-s3"}) EXPECT_FALSE(snoozes.Get(Bg(), kAccount, t).value());
  EXPECT_TRUE(snoozes.Get(Bg(), kAccount, "th-s4").value());
  EXPECT_EQ(h.FoldersOf("s1"), "INBOX");
  repo::Outbox outbox(h.t.db());
  auto rows = outbox.ListByKind(Bg(), "unsnooze").value();
  // Only s1's thread needs the server told, as s2 and s3 were moved there already. The payload
  // names the whole thread, including the reply that is in the inbox anyway.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Payload,
            R"({"message_provider_ids":["s1","s1b"],"add_folder_provider_id":"INBOX",)"
            R"("remove_folder_provider_ids":["Snz"]})");
}

TEST(DraftCleanup, DestroyedServerDraftsGoUnlessEdited) {
  Harness h;
  auto dir = std::filesystem::path(h.t.path()).parent_path() / "draft_attachments";
  std::filesystem::create_directories(dir / "d_clean");
  std::ofstream(dir / "d_clean" / "a.txt") << "x";
  auto outside = std::filesystem::path(h.t.path()).parent_path() / "precious.txt";
  std::ofstream(outside) << "keep";
  h.e->SetDraftAttachmentsDir(dir.string());

  h.p->PutMessage(Msg("dm1", {"INBOX"}));
  h.p->PutMessage(Msg("dm2", {"INBOX"}));
  ASSERT_TRUE(h.Delta());
  repo::Drafts drafts(h.t.db());
  model::Draft clean;
  clean.ID = "d_clean";
  clean.AccountID = kAccount;
  clean.ProviderMessageID = "dm1";
  ASSERT_TRUE(drafts.Create(Bg(), clean));
  ASSERT_TRUE(drafts.AddAttachment(
      Bg(), {"da_1", "d_clean", "a.txt", "text/plain", 1, (dir / "d_clean" / "a.txt").string()}));
  // One draft gets two attachments, one stored inside the attachments directory and one whose
  // recorded path points beside it, to show which files the cleanup deletes.
  ASSERT_TRUE(
      drafts.AddAttachment(Bg(), {"da_2", "d_clean", "p.txt", "text/plain", 1, outside.string()}));
  // Only d_clean is marked as pushed, with a time no edit can be later than. Its twin d_dirty
  // never is, so it counts as holding changes the server lacks.
  ASSERT_TRUE(drafts.MarkPushed(Bg(), "d_clean", "pd1", "dm1", "2999-01-01T00:00:00Z"));
  model::Draft dirty = clean;
  dirty.ID = "d_dirty";
  dirty.ProviderMessageID = "dm2";
  ASSERT_TRUE(drafts.Create(Bg(), dirty));

  h.p->RemoveMessage("dm1");
  h.p->RemoveMessage("dm2");
  // This pass learns that both server messages are gone. The pushed draft goes with its directory,
  // while the edited one stays because the local copy is the only one left.
  ASSERT_TRUE(h.Delta());
  EXPECT_FALSE(drafts.Get(Bg(), "d_clean"));
  EXPECT_TRUE(drafts.Get(Bg(), "d_dirty"));
  EXPECT_FALSE(std::filesystem::exists(dir / "d_clean"));
  EXPECT_TRUE(std::filesystem::exists(outside));  // a stored path outside is never followed
}

}  // namespace
}  // namespace varlo::sync
