#include <gtest/gtest.h>

#include <set>

#include "internal/provider/provider.h"
#include "internal/provider/providertest/capability_fakes.h"
#include "internal/repo/outbox.h"
#include "internal/sync/delta_sync.h"
#include "internal/sync/synctest.h"

namespace varlo::sync {
namespace {

using testing::Bg;
using testing::Harness;
using testing::kAccount;
using testing::Minute;
using testing::Msg;

std::vector<std::string> Ids(const std::string& prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

TEST(InitialSync, FillsFoldersInBatchesAndStoresTheTokenLast) {
  Harness h;
  for (int i = 0; i < 120; ++i)
    h.p->PutMessage(Msg("in" + std::to_string(i), {"INBOX"}, Minute(i)));
  h.p->PutMessage(Msg("sent0", {"Sent"}));
  // 20 of the inbox window are stored already: only 100 are fetched.
  ASSERT_TRUE(h.e->FetchAndStore(Bg(), kAccount, *h.p, Ids("in", 20)));
  h.p->ClearCalls();
  h.progress = 0;

  ASSERT_TRUE(h.e->InitialSync(Bg(), kAccount, *h.p));

  EXPECT_EQ(h.Messages(), 121);
  EXPECT_EQ(h.Text("SELECT status FROM accounts"), "ok");
  EXPECT_EQ(h.Token(), "s122");
  EXPECT_EQ(h.stages,
            (std::vector<std::string>{"Connecting...", "Fetching folders...", "Fetching Inbox...",
                                      "Fetching Inbox... 50/100", "Fetching Inbox... 100/100",
                                      "Fetching Sent...", "Fetching Sent... 1/1",
                                      "Fetching Archive...", "Finishing up..."}));
  EXPECT_EQ(h.progress, 4);  // the folder list, then each of the three batches
  auto fetches = h.p->CallsOf("FetchMessages");
  ASSERT_EQ(fetches.size(), 3u);
  EXPECT_EQ(fetches[0].Args.size(), 50u);
  EXPECT_EQ(fetches[0].Args.front(), "in119");  // newest first
  // The token is read before anything else is listed.
  EXPECT_EQ(h.p->Calls()[0].Op, "CurrentState");
  EXPECT_EQ(h.Int("SELECT special_folders_backfilled FROM accounts"), 1);
  EXPECT_EQ(h.Text("SELECT coverage FROM folders WHERE provider_id = 'INBOX'"), "whole");
}

TEST(InitialSync, StoresMessagesThroughThePipelineWithTheirSearchRowsAndContacts) {
  Harness h;
  auto m = Msg("m1", {"INBOX"});
  m.Text = "";
  m.HTML = "<style>p{color:red}</style><p>Hello&nbsp;<b>there</b></p><script>x()</script>";
  m.Cc = {{"Carl", "CARL@example.com"}, {"", "carl@example.com"}};
  h.p->PutMessage(m);
  ASSERT_TRUE(h.e->InitialSync(Bg(), kAccount, *h.p));

  EXPECT_EQ(h.Text("SELECT html FROM message_bodies"), "[clean]" + m.HTML);
  // The search text comes from the HTML as fetched, style text included.
  EXPECT_EQ(h.Text("SELECT body FROM search_index"), "p{color:red} Hello there x()");
  EXPECT_EQ(h.Int("SELECT COUNT(*) FROM contacts"), 3);
  EXPECT_EQ(h.Text("SELECT participants FROM threads"), "Ann Sender");
}

TEST(InitialSync, FailureKeepsWhatWasStoredAndTheOldToken) {
  Harness h;
  h.p->AddFolder({"Work", "Work", "", "custom"});
  h.p->PutMessage(Msg("a", {"INBOX"}));
  h.p->PutMessage(Msg("b", {"Sent"}));
  h.p->OnCall("ListWindow", [](const providertest::Call& c) -> base::Status {
    if (c.Args[0] == "Work") return base::Error::New("listing broke");
    return base::Ok();
  });
  ::testing::internal::CaptureStderr();
  auto st = h.e->InitialSync(Bg(), kAccount, *h.p);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "listing broke");
  EXPECT_EQ(h.Messages(), 2);
  EXPECT_EQ(h.Token(), "");
  // The pass is over: the account no longer shows as syncing.
  EXPECT_EQ(h.Text("SELECT status FROM accounts"), "ok");
  EXPECT_NE(log.find("initial sync failed: class=error"), std::string::npos) << log;
}

TEST(InitialSync, AuthenticationFailureMarksTheAccount) {
  Harness h;
  h.p->FailNext("CurrentState", base::Errorf("fake: %w", provider::ErrAuthenticationFailed));
  ASSERT_FALSE(h.e->InitialSync(Bg(), kAccount, *h.p));
  EXPECT_EQ(h.Text("SELECT status FROM accounts"), "auth-error");
}

TEST(Engine, RunsWithoutAnyCallback) {
  Harness h;
  h.e = New(h.t.db(), testing::FakeSanitize);
  h.p->PutMessage(Msg("m1", {"INBOX"}));
  ASSERT_TRUE(h.Delta(true));
  h.p->PutMessage(Msg("m2", {"INBOX"}));
  ASSERT_TRUE(h.Delta(true));
  EXPECT_EQ(h.Messages(), 2);
  engineReports().activity("Sending message...")(base::Error::New("x"));  // does nothing
  auto [cov, st] = h.e->BackfillFolderCoverage(Bg(), kAccount, *h.p);
  EXPECT_TRUE(st);
  EXPECT_TRUE(h.e->RemoveGraphSearchCopies(Bg(), kAccount));
}

// Created, updated and destroyed messages, with and without a provider
// that can fetch state alone.
TEST(DeltaSync, AppliesCreatedUpdatedAndDestroyed) {
  for (unsigned caps : {providertest::kAllCapabilities, providertest::kNoCapabilities}) {
    SCOPED_TRACE(caps);
    Harness h("imap", caps);
    h.p->PutMessage(Msg("m1", {"INBOX"}));
    h.p->PutMessage(Msg("m2", {"INBOX"}));
    h.p->PutMessage(Msg("m3", {"INBOX"}, Minute(1), false));
    ASSERT_TRUE(h.Delta());
    h.stages.clear();

    auto fresh = Msg("m4", {"INBOX"});
    fresh.From = {{"  Bob  ", "bob@example.com"}};
    h.p->PutMessage(fresh);
    h.p->PutMessage(Msg("m5", {"Sent"}));              // not in the inbox: no notice
    h.p->PutMessage(Msg("m6", {"INBOX"}, "", false));  // read: no notice
    h.p->SetUnread("m1", false);
    h.p->SetFolders("m3", {"Sent"});
    h.p->RemoveMessage("m2");
    ASSERT_TRUE(h.Delta());

    EXPECT_EQ(h.Messages(), 5);
    EXPECT_EQ(h.Unread("m1"), 0);
    EXPECT_EQ(h.FoldersOf("m3"), "Sent");
    EXPECT_EQ(h.Int("SELECT COUNT(*) FROM messages WHERE provider_id = 'm2'"), 0);
    EXPECT_EQ(h.Int("SELECT COUNT(*) FROM search_index"), 5);
    EXPECT_EQ(h.Int("SELECT COUNT(*) FROM threads WHERE provider_id = 'th-m2'"), 0);
    EXPECT_EQ(h.Pending(), 0);
    ASSERT_EQ(h.announced.size(), 1u);
    EXPECT_EQ(h.announced[0], (std::vector<NewMessage>{{"Bob", "Subject m4"}}));
    std::string update_stage = caps ? "Updating messages..." : "Fetching messages...";
    EXPECT_EQ(h.stages, (std::vector<std::string>{"Checking for changes...", "Fetching messages...",
                                                  update_stage, "Removing deleted messages..."}));
  }
}

using providertest::PartialFake;

// A message that cannot be fetched fails the pass by name while the others
// arrive; it stays in the backlog and arrives once it can be fetched.
TEST(DeltaSync, AnUnfetchableMessageFailsThePassButNotTheOthers) {
  Harness h;
  auto fake = std::make_shared<PartialFake>();
  fake->AddFolder({"INBOX", "Inbox", "", "inbox"});
  fake->AddFolder({"Sent", "Sent", "", "sent"});
  h.p = fake;
  ASSERT_TRUE(h.Delta());
  for (const char* id : {"m1", "m2", "m3"}) h.p->PutMessage(Msg(id, {"INBOX"}));
  fake->unfetchable.emplace(
      "m2", base::Errorf("jmap fetch m2: part 1: %w", base::Error::New("response too large")));
  auto st = h.Delta();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("message m2: jmap fetch m2"), std::string::npos)
      << st.error().text();
  EXPECT_EQ(h.Messages(), 2);
  EXPECT_EQ(h.Pending(), 1);
  EXPECT_FALSE(h.Delta());  // still failing: still named, still pending
  EXPECT_EQ(h.Pending(), 1);
  fake->unfetchable.clear();
  ASSERT_TRUE(h.Delta());
  EXPECT_EQ(h.Messages(), 3);
  EXPECT_EQ(h.Pending(), 0);
}

// A harness on a provider without optional capabilities but the partial
// fetch, where `unfetchable` names the messages it cannot deliver.
std::shared_ptr<PartialFake> WithPartialFake(Harness& h) {
  auto fake = std::make_shared<PartialFake>();
  fake->AddFolder({"INBOX", "Inbox", "", "inbox"});
  fake->AddFolder({"Sent", "Sent", "", "sent"});
  h.p = fake;
  return fake;
}

base::Error TooLarge(const std::string& id) {
  return base::Errorf("jmap fetch %s: part 1: %w", id, base::Error::New("response too large"));
}

std::string BacklogRows(Harness& h) {
  return h.Text(
      "SELECT COALESCE(group_concat(provider_id || ':' || change, ','), '') FROM "
      "(SELECT provider_id, change FROM sync_backlog ORDER BY seq)");
}

// A first fill stores what it can, names what it cannot, and records the
// token together with the failed message, so the passes after it fetch that
// message until it arrives instead of skipping it for good.
TEST(InitialSync, AnUnfetchableMessageIsNamedAndFetchedByALaterPass) {
  Harness h;
  auto fake = WithPartialFake(h);
  for (const char* id : {"m1", "m2", "m3"}) h.p->PutMessage(Msg(id, {"INBOX"}));
  h.p->PutMessage(Msg("s1", {"Sent"}));
  fake->unfetchable.emplace("m2", TooLarge("m2"));

  auto st = h.Delta(true);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find(
                "initial sync: 1 messages could not be fetched: message m2: jmap fetch m2"),
            std::string::npos)
      << st.error().text();
  EXPECT_EQ(h.Text("SELECT group_concat(provider_id) FROM (SELECT provider_id FROM messages "
                   "ORDER BY 1)"),
            "m1,m3,s1");
  EXPECT_EQ(h.Token(), h.p->CurrentState(Bg()).value());
  EXPECT_EQ(BacklogRows(h), "m2:created");
  EXPECT_EQ(h.Text("SELECT status FROM accounts"), "syncing") << "the copy is not complete";

  h.p->ClearCalls();
  st = h.Delta();  // still failing: named again, still pending
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("delta sync: 1 messages could not be fetched: message m2"),
            std::string::npos)
      << st.error().text();
  EXPECT_EQ(h.Pending(), 1);
  EXPECT_EQ(h.p->CallCount("ListWindow"), 0u);  // a delta pass, not a second fill

  EXPECT_EQ(h.Text("SELECT status FROM accounts"), "syncing");

  fake->unfetchable.clear();
  ASSERT_TRUE(h.Delta());
  EXPECT_EQ(h.Messages(), 4);
  EXPECT_EQ(h.Pending(), 0);
  EXPECT_EQ(h.Text("SELECT status FROM accounts"), "ok");
}

// A fill cut short after a message failed leaves neither token nor backlog:
// the next pass is a fill again, which fetches only what is still missing,
// the failed message included.
TEST(InitialSync, AFillCutShortAfterAFailureIsCompletedByTheNext) {
  Harness h;
  auto fake = WithPartialFake(h);
  for (const char* id : {"m1", "m2"}) h.p->PutMessage(Msg(id, {"INBOX"}));
  h.p->PutMessage(Msg("s1", {"Sent"}));
  fake->unfetchable.emplace("m2", TooLarge("m2"));
  h.p->OnCall("ListWindow", [](const providertest::Call& c) -> base::Status {
    if (c.Window->FolderProviderID == "Sent") return base::Error::New("connection reset");
    return base::Ok();
  });
  auto st = h.Delta();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("connection reset"), std::string::npos) << st.error().text();
  EXPECT_EQ(h.Token(), "");
  EXPECT_EQ(h.Pending(), 0);
  EXPECT_EQ(h.Messages(), 1);

  h.Reopen();
  h.p->OnCall("ListWindow", nullptr);
  fake->unfetchable.clear();
  h.p->ClearCalls();
  ASSERT_TRUE(h.Delta());
  EXPECT_EQ(h.Messages(), 3);
  EXPECT_EQ(h.Pending(), 0);
  EXPECT_NE(h.Token(), "");
  std::vector<std::string> fetched;
  for (const auto& c : h.p->CallsOf("FetchMessages"))
    fetched.insert(fetched.end(), c.Args.begin(), c.Args.end());
  EXPECT_EQ(fetched, (std::vector<std::string>{"m2", "s1"}));
}

// After an expired token, a stored message whose refresh cannot be fetched
// is still on the server: it stays stored and is refreshed by a later pass,
// never deleted as gone.
TEST(InitialSync, ARefillKeepsAStoredMessageItCannotFetch) {
  Harness h;
  auto fake = WithPartialFake(h);
  for (const char* id : {"m1", "m2"}) h.p->PutMessage(Msg(id, {"INBOX"}));
  ASSERT_TRUE(h.Delta());
  h.p->SetUnread("m2", false);
  h.p->ExpireStateTokens();
  fake->unfetchable.emplace("m2", TooLarge("m2"));

  auto st = h.Delta();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("message m2"), std::string::npos) << st.error().text();
  EXPECT_EQ(h.Messages(), 2);
  EXPECT_EQ(BacklogRows(h), "m2:updated");

  fake->unfetchable.clear();
  ASSERT_TRUE(h.Delta());
  EXPECT_EQ(h.Unread("m2"), 0);
  EXPECT_EQ(h.Pending(), 0);
}

// FetchAndStore stores what came, names what did not, and leaves it to the
// next pass without moving the token.
TEST(FetchAndStore, AnUnfetchableMessageIsNamedAndLeftToTheNextPass) {
  Harness h;
  auto fake = WithPartialFake(h);
  ASSERT_TRUE(h.Delta());
  for (const char* id : {"m1", "m2"}) h.p->PutMessage(Msg(id, {"INBOX"}));
  std::string token = h.Token();
  fake->unfetchable.emplace("m2", TooLarge("m2"));

  auto st = h.e->FetchAndStore(Bg(), kAccount, *h.p, {"m1", "m2"});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("fetch: 1 messages could not be fetched: message m2"),
            std::string::npos)
      << st.error().text();
  EXPECT_EQ(h.Text("SELECT group_concat(provider_id) FROM messages"), "m1");
  EXPECT_EQ(BacklogRows(h), "m2:created");
  EXPECT_EQ(h.Token(), token);

  fake->unfetchable.clear();
  ASSERT_TRUE(h.Delta());
  EXPECT_EQ(h.Messages(), 2);
  EXPECT_EQ(h.Pending(), 0);
}

// With state fetches, an update of a message not stored locally imports it
// only when it is in the inbox.
TEST(DeltaSync, UpdatesOfUnknownMessages) {
  Harness h;
  h.p->PutMessage(Msg("in", {"INBOX"}));
  h.p->PutMessage(Msg("out", {"Sent"}));
  ASSERT_TRUE(h.Delta());
  h.t.Exec("DELETE FROM messages");
  h.p->SetFlagged("in", true);
  h.p->SetFlagged("out", true);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(h.Delta());
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("delta sync: applied fetched=0 states=0 imported=1 skipped=1 destroyed=0 "
                     "blocked=0 duration="),
            std::string::npos)
      << log;
  EXPECT_EQ(h.Text("SELECT group_concat(provider_id) FROM messages"), "in");
  EXPECT_EQ(h.Pending(), 0);
  EXPECT_TRUE(h.announced.empty());  // imports are not new mail
}

TEST(DeltaSync, EmptyChangeSetStoresTheTokenOnly) {
  Harness h;
  ASSERT_TRUE(h.Delta());
  std::string before = h.Token();
  h.p->AddFolder({"X", "X", "", "custom"});  // changes the state, not the mail
  h.p->PutMessage(Msg("m1", {"INBOX"}));
  h.p->RemoveMessage("m1");  // created then destroyed: nothing to store
  h.p->ClearCalls();
  ASSERT_TRUE(h.Delta());
  EXPECT_NE(h.Token(), before);
  EXPECT_EQ(h.p->CallCount("FetchMessages"), 0u);
  EXPECT_EQ(h.Messages(), 0);
}

TEST(DeltaSync, ChunksOfTwoHundredReportTheirProgress) {
  Harness h;
  ASSERT_TRUE(h.Delta());
  for (int i = 0; i < 201; ++i) h.p->PutMessage(Msg("n" + std::to_string(i), {"INBOX"}, "", false));
  h.stages.clear();
  ASSERT_TRUE(h.Delta());
  EXPECT_EQ(h.stages,
            (std::vector<std::string>{"Checking for changes...", "Fetching messages... 200/201",
                                      "Fetching messages... 201/201"}));
  EXPECT_EQ(h.Messages(), 201);
}

TEST(DeltaSync, WhereUpdatesAddNoFoldersOnlyStoredMessagesAreAskedForTheirState) {
  Harness h;
  h.p->SetUpdatesAddFolders(false);
  for (auto id : {"kept", "old1", "old2"}) h.p->PutMessage(Msg(id, {"INBOX"}));
  ASSERT_TRUE(h.Delta());
  // Only the newest is kept here; the others lie outside the local window.
  h.t.Exec("DELETE FROM messages WHERE provider_id IN ('old1', 'old2')");
  ASSERT_EQ(h.Messages(), 1);

  h.p->ClearCalls();
  for (auto id : {"kept", "old1", "old2"}) h.p->SetFlagged(id, true);
  ASSERT_TRUE(h.Delta());
  auto asked = h.p->CallsOf("FetchStates");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Args, std::vector<std::string>{"kept"});
  EXPECT_EQ(h.Int("SELECT flagged FROM messages WHERE provider_id = 'kept'"), 1);
  EXPECT_EQ(h.Messages(), 1);
  EXPECT_EQ(h.Pending(), 0);

  // A batch of changes with nothing stored asks the server nothing.
  h.p->ClearCalls();
  h.p->SetFlagged("old1", false);
  ASSERT_TRUE(h.Delta());
  EXPECT_TRUE(h.p->CallsOf("FetchStates").empty());
  EXPECT_EQ(h.Messages(), 1);
  EXPECT_EQ(h.Pending(), 0);
}

TEST(DeltaSync, PendingAndRecentlySettledLocalChangesSurvive) {
  Harness h;
  h.p->AddFolder({"Archive", "Archive", "", "archive"});
  for (auto id : {"r1", "r2", "f1", "f2"}) h.p->PutMessage(Msg(id, {"INBOX"}));
  ASSERT_TRUE(h.Delta());

  // The user read r1 and archived f1 locally; both actions are queued.
  h.t.Exec("UPDATE messages SET unread = 0 WHERE provider_id = 'r1'");
  h.t.Exec(
      "DELETE FROM message_folders WHERE message_id = (SELECT id FROM messages WHERE provider_id "
      "= 'f1')");
  h.t.Exec(
      "INSERT INTO message_folders SELECT m.id, f.id FROM messages m, folders f WHERE "
      "m.provider_id = 'f1' AND f.provider_id = 'Archive'");
  repo::Outbox outbox(h.t.db());
  ASSERT_TRUE(outbox.Enqueue(Bg(), {"", kAccount, "mark_read", R"({"message_provider_ids":["r1"]})",
                                    0, "2099-01-01T00:00:00Z", ""}));
  ASSERT_TRUE(outbox.Enqueue(
      Bg(),
      {"", kAccount, "archive",
       R"({"message_provider_ids":["f1"],"add_folder_provider_id":"Archive","remove_folder_provider_ids":["INBOX"]})",
       0, "2099-01-01T00:00:00Z", ""}));
  // r2 and f2 were changed by actions that settle while the state fetch
  // runs, after it began.
  h.p->OnCall("FetchStates", [&](const providertest::Call&) -> base::Status {
    auto st = h.t.db().Exec(Bg(), "UPDATE messages SET unread = 0 WHERE provider_id = 'r2'");
    if (!st) return st.error();
    h.e->noteActionSettled({"x", kAccount, "mark_read", R"({"message_provider_ids":["r2"]})"});
    h.e->noteActionSettled({"y", kAccount, "move",
                            R"({"message_provider_ids":["f2"],"add_folder_provider_id":"Sent"})"});
    st = h.t.db().Exec(
        Bg(),
        "UPDATE message_folders SET folder_id = (SELECT id FROM folders WHERE provider_id = "
        "'Sent') WHERE message_id = (SELECT id FROM messages WHERE provider_id = 'f2')");
    if (!st) return st.error();
    return base::Ok();
  });

  // The server has not caught up: it reports every message unread in the inbox.
  for (auto id : {"r1", "r2", "f1", "f2"}) {
    h.p->SetFlagged(id, true);
  }
  ASSERT_TRUE(h.Delta());
  EXPECT_EQ(h.Unread("r1"), 0);
  EXPECT_EQ(h.Unread("r2"), 0);
  EXPECT_EQ(h.FoldersOf("f1"), "Archive");
  EXPECT_EQ(h.FoldersOf("f2"), "Sent");
  EXPECT_EQ(h.Unread("f1"), 1);

  // A settlement older than the fetch protects nothing.
  Harness late;
  late.p->PutMessage(Msg("r3", {"INBOX"}));
  ASSERT_TRUE(late.Delta());
  late.e->SetClock(base::FixedClock(base::Now() - std::chrono::hours(2)));
  late.e->noteActionSettled({"z", kAccount, "mark_read", R"({"message_provider_ids":["r3"]})"});
  late.e->SetClock(base::SystemClock());
  late.t.Exec("UPDATE messages SET unread = 0 WHERE provider_id = 'r3'");
  late.p->SetFlagged("r3", true);
  ASSERT_TRUE(late.Delta());
  EXPECT_EQ(late.Unread("r3"), 1);
}

// A pass interrupted after the backlog was recorded: the reopened database
// still holds every change, and running again applies each exactly once.
TEST(DeltaSync, ResumesAfterACrashAtEachStep) {
  struct Crash {
    const char* name;
    std::function<void(Harness&)> arm;
    std::function<void(Harness&)> disarm;
  };
  std::vector<Crash> crashes = {
      {"fetch fails after the backlog is recorded",
       [](Harness& h) { h.p->FailNext("FetchMessages", base::Error::New("network down")); },
       [](Harness&) {}},
      {"stops after storing a chunk, before clearing it",
       [](Harness& h) {
         h.t.Exec(
             "CREATE TRIGGER crash BEFORE DELETE ON sync_backlog BEGIN "
             "SELECT RAISE(ABORT, 'crash'); END");
       },
       [](Harness& h) { ASSERT_TRUE(h.db().Exec(Bg(), "DROP TRIGGER crash")); }},
      {"cancelled while deleting",
       [](Harness& h) {
         h.t.Exec(
             "CREATE TRIGGER crash BEFORE DELETE ON messages BEGIN "
             "SELECT RAISE(ABORT, 'crash'); END");
       },
       [](Harness& h) { ASSERT_TRUE(h.db().Exec(Bg(), "DROP TRIGGER crash")); }},
  };
  for (const auto& c : crashes) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.p->PutMessage(Msg("old", {"INBOX"}));
    h.p->PutMessage(Msg("gone", {"INBOX"}));
    ASSERT_TRUE(h.Delta());
    h.announced.clear();
    h.p->PutMessage(Msg("new1", {"INBOX"}));
    h.p->PutMessage(Msg("new2", {"INBOX"}));
    h.p->SetUnread("old", false);
    h.p->RemoveMessage("gone");
    std::string token = h.p->CurrentState(Bg()).value();

    c.arm(h);
    ASSERT_FALSE(h.Delta());
    // The token moved on only together with the recorded changes.
    EXPECT_EQ(h.Token(), token);
    EXPECT_GT(h.Pending(), 0);

    h.Reopen();
    c.disarm(h);
    ASSERT_TRUE(h.Delta());
    EXPECT_EQ(h.Pending(), 0);
    EXPECT_EQ(h.Messages(), 3);
    EXPECT_EQ(h.Unread("old"), 0);
    EXPECT_EQ(h.Int("SELECT COUNT(*) FROM messages WHERE provider_id = 'gone'"), 0);
    EXPECT_EQ(h.Int("SELECT COUNT(*) FROM search_index"), 3);
    // Contacts are counted once per message, however often it was stored.
    EXPECT_EQ(h.Int("SELECT seen_count FROM contacts WHERE email = 'ann@example.com'"), 4);
    // Announced at least once: a chunk announces before it leaves the
    // backlog, so a stop in between announces it again.
    std::set<std::string> subjects;
    for (const auto& a : h.announced) {
      for (const auto& m : a) subjects.insert(m.Subject);
    }
    EXPECT_EQ(subjects, (std::set<std::string>{"Subject new1", "Subject new2"}));
  }
}

// After a long absence the server no longer knows the token: the fill runs
// again, and also brings stored mail up to date and drops what is gone.
TEST(DeltaSync, ExpiredTokenRefillsAndRefreshesStoredMail) {
  for (unsigned caps : {providertest::kAllCapabilities, providertest::kNoCapabilities}) {
    SCOPED_TRACE(caps);
    Harness h("imap", caps);
    h.p->AddFolder({"Work", "Work", "", "custom"});
    h.p->PutMessage(Msg("keep", {"INBOX"}));
    h.p->PutMessage(Msg("moved", {"INBOX"}));
    h.p->PutMessage(Msg("deleted", {"INBOX"}));
    h.p->PutMessage(Msg("deleted2", {"Work"}));
    ASSERT_TRUE(h.Delta());

    h.p->SetUnread("keep", false);
    h.p->SetFolders("moved", {"Work"});
    h.p->RemoveMessage("deleted");
    h.p->RemoveMessage("deleted2");
    h.p->PutMessage(Msg("arrived", {"INBOX"}));
    h.p->ExpireStateTokens();

    ::testing::internal::CaptureStderr();
    auto [result, st] = h.e->DeltaSyncWithFolderRefresh(Bg(), kAccount, *h.p, true);
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_TRUE(result.FolderRefresh.Succeeded());
    EXPECT_NE(log.find("delta sync: token expired, falling back to initial sync"),
              std::string::npos);
    EXPECT_EQ(h.Unread("keep"), 0);
    EXPECT_EQ(h.FoldersOf("moved"), "Work");
    EXPECT_EQ(h.Int("SELECT COUNT(*) FROM messages WHERE provider_id LIKE 'deleted%'"), 0);
    EXPECT_EQ(h.Int("SELECT COUNT(*) FROM search_index"), 3);
    EXPECT_EQ(h.Messages(), 3);
    ASSERT_TRUE(h.Delta());  // the new token works
  }
}

TEST(DeltaSync, UnknownFolders) {
  // A folder made on the server since the last refresh: found by the retry.
  {
    Harness h;
    ASSERT_TRUE(h.Delta());
    h.p->AddFolder({"Work", "Work", "", "custom"});
    h.p->PutMessage(Msg("w1", {"Work"}));
    auto [result, st] = h.e->DeltaSyncWithFolderRefresh(Bg(), kAccount, *h.p, false);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_TRUE(result.FolderRefresh.Succeeded());
    EXPECT_EQ(h.FoldersOf("w1"), "Work");
    EXPECT_EQ(h.Pending(), 0);
  }
  // A folder the refreshed list still lacks: stored with the folders that
  // resolve instead of being held back for ever.
  {
    Harness h;
    ASSERT_TRUE(h.Delta());
    h.p->PutMessage(Msg("g1", {"INBOX", "Ghost"}));
    ASSERT_TRUE(h.Delta());
    EXPECT_EQ(h.FoldersOf("g1"), "INBOX");
    EXPECT_EQ(h.Pending(), 0);
  }
  // The list cannot be read: the message waits and the pass says why.
  {
    Harness h;
    ASSERT_TRUE(h.Delta());
    h.p->AddFolder({"Work", "Work", "", "custom"});
    h.p->PutMessage(Msg("w1", {"Work"}));
    h.p->PutMessage(Msg("i1", {"INBOX"}));
    h.p->FailNext("ListFolders", base::Error::New("folders unavailable"));
    auto [result, st] = h.e->DeltaSyncWithFolderRefresh(Bg(), kAccount, *h.p, false);
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), ErrUnknownProviderFolder));
    EXPECT_EQ(st.error().text(),
              "delta sync: changed message references an unknown provider folder\n"
              "folders unavailable");
    EXPECT_EQ(result.FolderRefresh.Failure()->text(), "folders unavailable");
    EXPECT_EQ(h.Messages(), 1);
    EXPECT_EQ(h.Pending(), 1);
    ASSERT_TRUE(h.Delta());
    EXPECT_EQ(h.FoldersOf("w1"), "Work");
    EXPECT_EQ(h.Pending(), 0);
  }
}

TEST(DeltaSync, FolderRefreshOutcomes) {
  Harness h;
  ASSERT_TRUE(h.Delta());
  auto [ok, st] = h.e->DeltaSyncWithFolderRefresh(Bg(), kAccount, *h.p, true);
  ASSERT_TRUE(st);
  EXPECT_TRUE(ok.FolderRefresh.Succeeded());
  EXPECT_EQ(h.p->CallCount("InvalidateFolderDeltaCache"), 1u);

  h.p->FailNext("ListFolders", base::Error::New("throttled"));
  auto [failed, st2] = h.e->DeltaSyncWithFolderRefresh(Bg(), kAccount, *h.p, true);
  ASSERT_TRUE(st2);  // the pass goes on with the stored folders
  ASSERT_TRUE(failed.FolderRefresh.Failure());
  EXPECT_EQ(failed.FolderRefresh.Failure()->text(), "throttled");

  h.p->FailNext("ListFolders", base::Errorf("x: %w", provider::ErrAuthenticationFailed));
  auto [auth, st3] = h.e->DeltaSyncWithFolderRefresh(Bg(), kAccount, *h.p, true);
  ASSERT_FALSE(st3);
  EXPECT_TRUE(base::Is(st3.error(), provider::ErrAuthenticationFailed));

  auto [none, st4] = h.e->DeltaSyncWithFolderRefresh(Bg(), kAccount, *h.p, false);
  ASSERT_TRUE(st4);
  EXPECT_EQ(none.FolderRefresh.State(), folderRefreshState::kNotAttempted);
}

TEST(GmailArchive, HoldsMailWithoutAMailboxLabel) {
  Harness h("gmail");
  h.p->AddFolder({"Label_1", "Receipts", "", "custom"});
  h.p->AddFolder({"TRASH", "Trash", "", "trash"});
  h.p->AddFolder({"Label_9", "snoozed", "", "custom"});
  h.p->PutMessage(Msg("nolabel", {}));
  h.p->PutMessage(Msg("custom", {"Label_1"}));
  h.p->PutMessage(Msg("trash", {"TRASH"}));
  h.p->PutMessage(Msg("inbox", {"INBOX"}));
  h.p->PutMessage(Msg("snoozed", {"Label_9"}));
  h.p->PutMessage(Msg("archived", {"__varlo_archive__"}));
  ASSERT_TRUE(h.Delta());

  EXPECT_EQ(h.Text("SELECT name || '/' || role FROM folders WHERE provider_id = "
                   "'__varlo_archive__'"),
            "Archive/archive");
  EXPECT_EQ(h.Text("SELECT snoozed_folder_provider_id FROM accounts"), "Label_9");
  EXPECT_EQ(h.FoldersOf("nolabel"), "__varlo_archive__");
  EXPECT_EQ(h.FoldersOf("archived"), "__varlo_archive__");
  EXPECT_EQ(h.FoldersOf("custom"), "Label_1");
  EXPECT_EQ(h.FoldersOf("trash"), "TRASH");
  EXPECT_EQ(h.FoldersOf("snoozed"), "Label_9");

  // A state change that takes the inbox label away files the mail under
  // Archive; one that adds a label takes it out.
  h.p->SetFolders("inbox", {});
  h.p->SetFolders("nolabel", {"Label_1"});
  ASSERT_TRUE(h.Delta());
  EXPECT_EQ(h.FoldersOf("inbox"), "__varlo_archive__");
  EXPECT_EQ(h.FoldersOf("nolabel"), "Label_1");
}

TEST(GmailArchive, SpecialFoldersAreFilledOnceForOlderAccounts) {
  Harness h("gmail");
  h.p->AddFolder({"TRASH", "Trash", "", "trash"});
  h.p->PutMessage(Msg("t1", {"TRASH"}));
  ASSERT_TRUE(h.Delta());
  // An account whose first fill predates the flag.
  h.t.Exec("UPDATE accounts SET special_folders_backfilled = 0");
  h.t.Exec("DELETE FROM messages");
  h.p->ClearCalls();
  ASSERT_TRUE(h.Delta());
  std::vector<std::string> listed;
  for (const auto& c : h.p->CallsOf("ListWindow")) listed.push_back(c.Args[0]);
  EXPECT_EQ(listed, (std::vector<std::string>{"__varlo_archive__", "TRASH"}));
  EXPECT_EQ(h.Messages(), 1);
  EXPECT_EQ(h.Int("SELECT special_folders_backfilled FROM accounts"), 1);
}

TEST(Folders, RefreshFollowsTheServerAndRetriesAFailedDiscovery) {
  Harness h;
  h.p->AddFolder({"Work", "Work", "", "custom"});
  h.p->PutMessage(Msg("w1", {"Work"}));
  ASSERT_TRUE(h.Delta());
  std::string work_id = h.Text("SELECT id FROM folders WHERE provider_id = 'Work'");

  h.p->AddFolder({"Work", "Projects", "", "custom"});  // renamed
  h.p->RemoveFolder("Sent");
  h.p->AddFolder({"A", "A", "", "custom"});
  h.p->AddFolder({"B", "B", "", "custom"});
  h.p->PutMessage(Msg("b1", {"B"}));
  h.p->OnCall("ListWindow", [](const providertest::Call& c) -> base::Status {
    if (c.Args[0] == "B") return base::Error::New("window of B");
    return base::Ok();
  });
  auto [result, st] = h.e->DeltaSyncWithFolderRefresh(Bg(), kAccount, *h.p, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "window of B");
  // B stays, still marked, so its window is filled by a later pass.
  EXPECT_EQ(h.Int("SELECT COUNT(*) FROM folders WHERE provider_id IN ('A', 'B')"), 2);
  EXPECT_EQ(h.Int("SELECT needs_window FROM folders WHERE provider_id = 'B'"), 1);

  h.p->OnCall("ListWindow", nullptr);
  ASSERT_TRUE(h.Delta(true));
  EXPECT_EQ(h.Int("SELECT SUM(needs_window) FROM folders"), 0);
  EXPECT_EQ(h.FoldersOf("b1"), "B");
  EXPECT_EQ(h.Text("SELECT id || ' ' || name FROM folders WHERE provider_id = 'Work'"),
            work_id + " Projects");
  EXPECT_EQ(h.Int("SELECT COUNT(*) FROM folders WHERE provider_id = 'Sent'"), 0);
  EXPECT_EQ(h.FoldersOf("w1"), "Work");
}

TEST(Folders, ServerArchiveIsMadeOnceAndItsFailureIsNoFailure) {
  Harness h;
  ASSERT_TRUE(h.Delta());  // the fill made the archive mailbox
  EXPECT_EQ(h.p->CallCount("EnsureArchive"), 1u);
  EXPECT_EQ(h.Int("SELECT COUNT(*) FROM folders WHERE role = 'archive'"), 1);
  ASSERT_TRUE(h.Delta());
  EXPECT_EQ(h.p->CallCount("EnsureArchive"), 1u);  // the account has one now

  Harness f;
  f.p->FailAlways("EnsureArchive", base::Error::New("no rights"));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(f.Delta());
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("sync: create archive mailbox: no rights"), std::string::npos);
}

}  // namespace
}  // namespace varlo::sync
