/*
 * Runs the snooze, unsnooze and empty-spam actions against a test world with a fake provider and a
 * real SQL store, then checks three things: the outbox rows, the local folder tags and the calls
 * made to the provider. Each test adds accounts and threads first, calls Build to get the Actions
 * object, and acts through that. Due times tell delayed rows from committed ones: a row still in
 * its undo window is due at 10:00:06Z, one committed early or queued without undo at 10:00:00Z.
 * Tests that need rows to stay in the outbox hold the account's dispatch lock.
 */
#include <gtest/gtest.h>

#include "internal/db/rows.h"
#include "internal/service/actions/actions.h"
#include "internal/service/actions/actionstest.h"

namespace varlo::service {
namespace {

using namespace testing;


// Finds the folder through the id recorded on the account, so a match also proves that the id was
// recorded and that the local row has role "custom".
std::string SnoozedLocalID(ActionsWorld& w) {
  return w.h.t.Text(
      "SELECT f.id FROM folders f JOIN accounts a ON a.id = f.account_id "
      "WHERE f.provider_id = a.snoozed_folder_provider_id AND f.role = 'custom'");
}

// Wake times reach the store in the one UTC form the runner compares with;
// text that is not RFC 3339 is refused before anything happens.
TEST(Snooze, TheWakeTimeIsStoredInUTCOrRefused) {
  // An empty error means the snooze must succeed and store the given text. Otherwise error is the
  // expected start of the message.
  struct Case {
    std::string wake, stored, error;
  };
  const std::vector<Case> cases = {
      {"2026-12-18T10:00:00+02:00", "2026-12-18T08:00:00Z", ""},
      {"2026-12-17T20:30:00-05:00", "2026-12-18T01:30:00Z", ""},
      {"2026-12-18T08:00:00.250Z", "2026-12-18T08:00:00Z", ""},
      {"2026-12-18T08:00:00Z", "2026-12-18T08:00:00Z", ""},
      {"tomorrow morning", "", "snooze: wake time \"tomorrow morning\" is not RFC3339: "},
      {"2026-12-18 08:00:00", "", "snooze: wake time \"2026-12-18 08:00:00\" is not RFC3339: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wake);
    // A fresh world for each case keeps the single-row query on snoozes and the call count free of
    // earlier cases.
    ActionsWorld w;
    auto fake = w.Account("a", "imap", {});
    std::string t = w.Thread("a", "th1", {{"m1", {kInbox}}});
    Actions& a = w.Build();
    auto token = a.Snooze(t, c.wake);
    if (!c.error.empty()) {
      ASSERT_FALSE(token);
      // Only the prefix is compared, since the parser's own error text follows it.
      EXPECT_TRUE(token.error().text().starts_with(c.error)) << token.error().text();
      // A refused time must leave no trace: no outbox row, no folder on the server, and the
      // message still in the inbox.
      EXPECT_TRUE(w.Rows().empty());
      EXPECT_EQ(fake->CallCount("CreateFolder"), 0u);
      EXPECT_EQ(w.FoldersOf("a", "m1"), Ids{kInbox});
      continue;
    }
    ASSERT_TRUE(token) << token.error().text();
    EXPECT_EQ(w.h.t.Text("SELECT wake_at FROM snoozes"), c.stored);
  }
}

// The first snooze creates the folder on the server (the one inline call)
// and stores it locally; later snoozes reuse it; a recorded folder that is
// gone locally is created anew; one the server already has (created before
// a crash, then synced) is adopted without a call.
TEST(Snooze, TheSnoozedFolderIsCreatedOnceAndReused) {
  ActionsWorld w;
  auto fake = w.Account("a", "imap", {{"archive", "Archive"}});
  // Only m2 is in the archive, which is enough to make the whole thread count as archived.
  std::string t1 = w.Thread("a", "th1", {{"m1", {kInbox}}, {"m2", {kInbox, kArchive}}});
  std::string t2 = w.Thread("a", "th2", {{"m3", {kInbox}}});
  std::string t3 = w.Thread("a", "th3", {{"m4", {kInbox}}});
  Actions& a = w.Build();

  ASSERT_TRUE(a.Snooze(t1, "2026-12-18T08:00:00Z"));
  ASSERT_EQ(fake->CallCount("CreateFolder"), 1u);
  EXPECT_EQ(fake->CallsOf("CreateFolder")[0].Args, Ids{"Snoozed"});
  std::string pid = w.h.t.Text("SELECT snoozed_folder_provider_id FROM accounts WHERE id = 'a'");
  ASSERT_FALSE(pid.empty());
  std::string local = SnoozedLocalID(w);
  EXPECT_EQ(w.h.t.Text("SELECT name FROM folders WHERE id = ?", local), "Snoozed");
  // One row covers both messages. Archive is among the removals for m1 too, although only m2 was
  // there, because removals are decided per thread.
  EXPECT_EQ(w.Rows(),
            (std::vector<Row>{{"snooze", Payload({"m1", "m2"}, pid, Ids{"INBOX", "Archive"}),
                               "2026-12-16T10:00:06Z"}}));
  EXPECT_EQ(w.FoldersOf("a", "m1"), Ids{local});
  EXPECT_EQ(w.FoldersOf("a", "m2"), Ids{local});

  ASSERT_TRUE(a.Snooze(t2, "2026-12-18T08:00:00Z"));
  // The count stays at one, since the second thread finds the recorded id among the local folders.
  EXPECT_EQ(fake->CallCount("CreateFolder"), 1u);

  // Dropping the folder both locally and on the fake server leaves the account with a recorded id
  // that resolves to nothing, which forces a second creation.
  w.h.t.Exec("DELETE FROM folders WHERE id = ?", local);
  fake->RemoveFolder(pid);
  ASSERT_TRUE(a.Snooze(t3, "2026-12-18T08:00:00Z"));
  EXPECT_EQ(fake->CallCount("CreateFolder"), 2u);
  // The helper follows the account's recorded id, so this also checks that the new folder replaced
  // the old one in the record.
  EXPECT_EQ(w.FoldersOf("a", "m4"), Ids{SnoozedLocalID(w)});

  ActionsWorld crashed;
  auto fake2 = crashed.Account("a", "imap", {});
  // The local row exists while the account has no recorded id, which is the state left when the
  // program stops between creating the folder and recording it.
  std::string synced = crashed.Folder("a", "Snoozed", "Snoozed", "custom");
  std::string t = crashed.Thread("a", "th1", {{"m1", {kInbox}}});
  ASSERT_TRUE(crashed.Build().Snooze(t, "2026-12-18T08:00:00Z"));
  EXPECT_EQ(fake2->CallCount("CreateFolder"), 0u);
  EXPECT_EQ(crashed.FoldersOf("a", "m1"), Ids{synced});
}

// Gmail's archive is virtual: the server row names only the inbox, while
// the thread leaves the local archive view.
TEST(Snooze, AnArchivedGmailThreadLeavesTheVirtualArchiveLocally) {
  ActionsWorld w;
  w.Account("a", "gmail", {{"archive", "__varlo_archive__"}});
  std::string t = w.Thread("a", "th1", {{"m1", {kArchive}}});
  Actions& a = w.Build();
  ASSERT_TRUE(a.Snooze(t, "2026-12-18T08:00:00Z"));
  std::string pid = w.h.t.Text("SELECT snoozed_folder_provider_id FROM accounts");
  // INBOX is removed even though m1 was only in the archive, because the inbox is listed whenever
  // the account has one.
  EXPECT_EQ(
      w.Rows(),
      (std::vector<Row>{{"snooze", Payload({"m1"}, pid, Ids{"INBOX"}), "2026-12-16T10:00:06Z"}}));
  EXPECT_EQ(w.FoldersOf("a", "m1"), Ids{SnoozedLocalID(w)});
}

// With no Snoozed folder recorded, the action still queues a row and puts the message in the
// inbox. The removal list is present but empty.
TEST(Snooze, UnsnoozeOnAnAccountThatNeverSnoozed) {
  ActionsWorld w;
  w.Account("a", "imap", {});
  std::string t = w.Thread("a", "th1", {{"m1", {}}});
  Actions& a = w.Build();
  auto token = a.Unsnooze(t);
  ASSERT_TRUE(token);
  EXPECT_EQ(
      w.Rows(),
      (std::vector<Row>{{"unsnooze", Payload({"m1"}, "INBOX", Ids{}), "2026-12-16T10:00:06Z"}}));
  EXPECT_EQ(w.FoldersOf("a", "m1"), Ids{kInbox});
}

TEST(EmptySpam, OnlyASpamFolderAndAnEmptyOneCommitsPendingActions) {
  ActionsWorld w;
  w.Account("a", "imap", {{"archive", "Archive"}, {"spam", "Junk"}});
  std::string t = w.Thread("a", "th1", {{"m1", {kInbox}}});
  Actions& a = w.Build();
  auto st = a.EmptySpam(kInbox);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "empty spam: folder f-a-inbox is not a spam folder");
  // An unknown folder id fails in the lookup, before the role check, and keeps its no-rows cause.
  EXPECT_TRUE(base::Is(a.EmptySpam("f-nope").error(), db::ErrNoRows));

  // Holding the dispatch lock keeps the committed row in the outbox, where the checks below can
  // read it.
  std::lock_guard hold(w.h.runner->dispatchLockFor("a"));
  auto token = a.Archive(t, kInbox);
  ASSERT_TRUE(token);
  ASSERT_TRUE(a.EmptySpam("f-a-spam"));
  // The one row belongs to the archive action. Emptying an empty spam folder queues nothing of its
  // own.
  EXPECT_EQ(w.Rows().size(), 1u);
  // Committing moved the due time to the current clock, so the undo window no longer applies.
  EXPECT_EQ(w.Rows()[0].due, "2026-12-16T10:00:00Z");
  // Falling back to true makes an error fail this check as well: Undo has to return a plain false.
  EXPECT_FALSE(a.Undo(*token).value_or(true));
}

// IMAP and the other kinds delete at once and queue "delete" rows of at most
// 500 ids; Gmail moves the mail to its trash and queues "trash" rows.
TEST(EmptySpam, DeletesOrTrashesByAccountKind) {
  {
    ActionsWorld w;
    w.Account("a", "imap", {{"spam", "Junk"}});
    // 1001 messages are two full runs of 500 and one left over, so this covers both the limit and
    // the remainder.
    for (int i = 0; i < 1001; ++i) {
      w.Thread("a", base::Sprintf("th%04d", i), {{base::Sprintf("m%04d", i), {"f-a-spam"}}});
    }
    Actions& a = w.Build();
    std::lock_guard hold(w.h.runner->dispatchLockFor("a"));
    ASSERT_TRUE(a.EmptySpam("f-a-spam"));
    EXPECT_EQ(w.h.t.Int("SELECT COUNT(*) FROM messages"), 0);
    EXPECT_EQ(w.h.t.Int("SELECT COUNT(*) FROM threads"), 0);
    auto rows = w.Rows();
    ASSERT_EQ(rows.size(), 3u);
    std::vector<size_t> sizes;
    for (const auto& r : rows) {
      EXPECT_EQ(r.kind, "delete");
      auto p = repo::folderChangeActionPayload::Decode(r.payload);
      ASSERT_TRUE(p);
      EXPECT_EQ(p->AddFolderProviderID, "");
      // A delete names no folders, so the removal list is absent here, unlike the empty list in
      // the unsnooze row.
      EXPECT_FALSE(p->RemoveFolderProviderIDs);
      sizes.push_back(p->MessageProviderIDs->size());
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{500, 500, 1}));
  }
  {
    ActionsWorld w;
    w.Account("a", "gmail", {{"spam", "[Gmail]/Spam"}, {"trash", "[Gmail]/Trash"}});
    // m2 shares a thread with spam but sits in the inbox, so it must appear neither in the row nor
    // in the trash.
    w.Thread("a", "th1", {{"m1", {"f-a-spam"}}, {"m2", {"f-a-inbox"}}});
    w.Thread("a", "th2", {{"m3", {"f-a-spam"}}});
    Actions& a = w.Build();
    std::lock_guard hold(w.h.runner->dispatchLockFor("a"));
    ASSERT_TRUE(a.EmptySpam("f-a-spam"));
    EXPECT_EQ(
        w.Rows(),
        (std::vector<Row>{{"trash", Payload({"m1", "m3"}, "[Gmail]/Trash", Ids{"[Gmail]/Spam"}),
                           "2026-12-16T10:00:00Z"}}));
    EXPECT_EQ(w.FoldersOf("a", "m1"), Ids{"f-a-trash"});
    EXPECT_EQ(w.FoldersOf("a", "m3"), Ids{"f-a-trash"});
    EXPECT_EQ(w.FoldersOf("a", "m2"), Ids{"f-a-inbox"});
  }
  {
    ActionsWorld w;
    // Without a trash folder the call must fail before the local move, leaving m1 in spam and the
    // outbox empty.
    w.Account("a", "gmail", {{"spam", "[Gmail]/Spam"}});
    w.Thread("a", "th1", {{"m1", {"f-a-spam"}}});
    auto st = w.Build().EmptySpam("f-a-spam");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "empty spam: account a has no trash folder");
    EXPECT_EQ(w.FoldersOf("a", "m1"), Ids{"f-a-spam"});
    EXPECT_TRUE(w.Rows().empty());
  }
}

}  // namespace
}  // namespace varlo::service
