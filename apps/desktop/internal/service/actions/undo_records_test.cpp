#include "internal/service/actions/undo_records.h"

#include <gtest/gtest.h>

#include "internal/service/actions/actions.h"
#include "internal/service/actions/actionstest.h"

namespace varlo::service {
namespace {

using namespace testing;


std::shared_ptr<providertest::FakeProvider> Imap(ActionsWorld& w) {
  return w.Account("a", "imap", {{"archive", "Archive"}, {"trash", "Trash"}});
}

// An archive of unread mail undone in the window: both rows go, the inbox
// and the unread flags come back, and the thread's unread state with them.
TEST(Undo, WithinTheWindowRestoresEverythingOnceOnly) {
  ActionsWorld w;
  Imap(w);
  std::string t = w.Thread("a", "th1", {{"m1", {kInbox}, true}, {"m2", {kInbox}}});
  Actions& a = w.Build();
  auto token = a.Archive(t, kInbox);
  ASSERT_TRUE(token);
  ASSERT_EQ(w.Rows().size(), 2u);
  EXPECT_EQ(w.ThreadUnread(t), 0);

  w.h.SetNow("2026-12-16T10:00:05Z");
  LogCapture log;
  auto undone = a.Undo(*token);
  ASSERT_TRUE(undone) << undone.error().text();
  EXPECT_TRUE(*undone);
  EXPECT_TRUE(w.Rows().empty());
  EXPECT_EQ(w.FoldersOf("a", "m1"), Ids{kInbox});
  EXPECT_EQ(w.FoldersOf("a", "m2"), Ids{kInbox});
  EXPECT_EQ(w.Unread("a", "m1"), 1);
  EXPECT_EQ(w.Unread("a", "m2"), 0);
  EXPECT_EQ(w.ThreadUnread(t), 1);

  auto again = a.Undo(*token);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  std::string out = log.Take();
  EXPECT_NE(out.find("undo completed: kind=archive thread=t-th1"), std::string::npos) << out;
  EXPECT_NE(out.find("undo too late: reason=no_record"), std::string::npos) << out;
}

TEST(Undo, AfterTheWindowIsTooLateAndKeepsTheAction) {
  ActionsWorld w;
  Imap(w);
  std::string t = w.Thread("a", "th1", {{"m1", {kInbox}}});
  Actions& a = w.Build();
  auto token = a.Archive(t, kInbox);
  ASSERT_TRUE(token);
  w.h.SetNow("2026-12-16T10:00:07Z");  // the timer has not dispatched yet
  LogCapture log;
  auto undone = a.Undo(*token);
  ASSERT_TRUE(undone);
  EXPECT_FALSE(*undone);
  EXPECT_NE(log.Take().find("undo too late: kind=archive thread=t-th1 reason=dispatched"),
            std::string::npos);
  EXPECT_EQ(w.Rows().size(), 1u);
  EXPECT_EQ(w.FoldersOf("a", "m1"), Ids{kArchive});
}

// The undo races the end of the window: one of the action's two rows is
// already due (on its way to the server). The undo must then change
// nothing at all: neither row is cancelled and the local state stays.
TEST(Undo, APartlyDueActionIsTooLateAndNothingIsRestored) {
  ActionsWorld w;
  Imap(w);
  std::string t = w.Thread("a", "th1", {{"m1", {kInbox}, true}});
  Actions& a = w.Build();
  auto token = a.Archive(t, kInbox);
  ASSERT_TRUE(token);
  w.h.t.Exec("UPDATE outbox_actions SET next_attempt_at = '2026-12-16T10:00:00Z' WHERE id = ?",
             *token);
  auto undone = a.Undo(*token);
  ASSERT_TRUE(undone);
  EXPECT_FALSE(*undone);
  EXPECT_EQ(w.Rows().size(), 2u);
  EXPECT_EQ(w.FoldersOf("a", "m1"), Ids{kArchive});
  EXPECT_EQ(w.Unread("a", "m1"), 0);
}

// Writing the snapshot back fails: the cancellation is rolled back with
// it, so the action still reaches the server and the store shows it done.
TEST(Undo, AFailedRestoreKeepsTheRowsQueued) {
  ActionsWorld w;
  Imap(w);
  std::string t = w.Thread("a", "th1", {{"m1", {kInbox}}});
  w.h.t.Exec(
      "INSERT INTO snoozes (account_id, thread_provider_id, wake_at, created_at) "
      "VALUES ('a', 'th1', '2026-12-17T08:00:00Z', '2026-12-16T09:00:00Z')");
  Actions& a = w.Build();
  auto token = a.Archive(t, kInbox);
  ASSERT_TRUE(token);
  w.h.t.Exec(
      "CREATE TRIGGER fail_restore BEFORE INSERT ON snoozes "
      "BEGIN SELECT RAISE(ABORT, 'restore refused'); END");
  LogCapture log;
  auto undone = a.Undo(*token);
  ASSERT_FALSE(undone);
  EXPECT_NE(undone.error().text().find("restore refused"), std::string::npos);
  EXPECT_NE(log.Take().find("undo failed: kind=archive thread=t-th1 stage=restore class=error"),
            std::string::npos);
  EXPECT_EQ(w.Rows().size(), 1u);
  EXPECT_EQ(w.FoldersOf("a", "m1"), Ids{kArchive});
  EXPECT_EQ(w.h.t.Int("SELECT COUNT(*) FROM snoozes"), 0);
}

// A second action on the thread inside the first one's window commits the
// first one's rows at once; its token can no longer be undone.
TEST(Undo, ALaterActionCommitsTheEarlierOne) {
  ActionsWorld w;
  auto fake = Imap(w);
  std::string t = w.Thread("a", "th1", {{"m1", {kInbox}}});
  Actions& a = w.Build();
  auto archived = a.Archive(t, kInbox);
  ASSERT_TRUE(archived);
  w.h.SetNow("2026-12-16T10:00:02Z");
  ASSERT_TRUE(a.MarkUnread(t));
  ASSERT_TRUE(WaitUntil([&] { return fake->CallCount("ApplyAction") == 1; }));
  EXPECT_EQ(fake->CallsOf("ApplyAction")[0].Action->Kind, "archive");
  auto undone = a.Undo(*archived);
  ASSERT_TRUE(undone);
  EXPECT_FALSE(*undone);
  EXPECT_EQ(w.FoldersOf("a", "m1"), Ids{kArchive});
}

TEST(Undo, SnoozeUndoPutsBackTheEarlierSnoozeOrNone) {
  for (bool had_snooze : {false, true}) {
    SCOPED_TRACE(had_snooze);
    ActionsWorld w;
    auto fake = Imap(w);
    std::string t = w.Thread("a", "th1", {{"m1", {kInbox}}});
    if (had_snooze) {
      w.h.t.Exec(
          "INSERT INTO snoozes (account_id, thread_provider_id, wake_at, created_at, woke_at) "
          "VALUES ('a', 'th1', '2026-12-16T08:00:00Z', '2026-12-15T09:00:00Z', "
          "'2026-12-16T08:00:01Z')");
    }
    Actions& a = w.Build();
    auto token = a.Snooze(t, "2026-12-18T09:00:00Z");
    ASSERT_TRUE(token) << token.error().text();
    ASSERT_TRUE(a.Undo(*token).value_or(false));
    if (had_snooze) {
      EXPECT_EQ(w.h.t.Text("SELECT wake_at || ' ' || created_at || ' ' || woke_at FROM snoozes"),
                "2026-12-16T08:00:00Z 2026-12-15T09:00:00Z 2026-12-16T08:00:01Z");
    } else {
      EXPECT_EQ(w.h.t.Int("SELECT COUNT(*) FROM snoozes"), 0);
    }
    EXPECT_EQ(w.FoldersOf("a", "m1"), Ids{kInbox});
  }
}

// The program stops inside the window: the shutdown flush commits and
// dispatches the delayed rows, and after the restart the token is unknown.
TEST(Undo, AfterARestartTheActionIsCommitted) {
  ActionsWorld w;
  auto fake = Imap(w);
  std::string t = w.Thread("a", "th1", {{"m1", {kInbox}}});
  Actions& a = w.Build();
  auto token = a.Trash(t, kInbox);
  ASSERT_TRUE(token);
  w.h.runner->FlushDelayed(30s);
  ASSERT_TRUE(w.h.runner->Close(30s));
  w.actions.reset();
  w.h.runner.reset();

  Actions& restarted = w.Build();
  LogCapture log;
  auto undone = restarted.Undo(*token);
  ASSERT_TRUE(undone);
  EXPECT_FALSE(*undone);
  EXPECT_NE(log.Take().find("undo too late: reason=no_record"), std::string::npos);
  EXPECT_TRUE(w.Rows().empty());
  ASSERT_EQ(fake->CallCount("ApplyAction"), 1u);
  EXPECT_EQ(fake->CallsOf("ApplyAction")[0].Action->Kind, "trash");
  EXPECT_EQ(w.FoldersOf("a", "m1"), Ids{"f-a-trash"});
}

TEST(UndoRecords, OldRecordsArePurgedWhenAnotherIsStored) {
  undoRecords store;
  base::Time t0 = *base::ParseRFC3339("2026-12-16T10:00:00Z");
  undoRecord old;
  old.actionID = "ob_old";
  old.createdAt = t0;
  store.put(old, t0);
  undoRecord fresh;
  fresh.actionID = "ob_new";
  fresh.createdAt = t0 + 61s;
  store.put(fresh, t0 + 61s);
  EXPECT_FALSE(store.take("ob_old"));
  EXPECT_TRUE(store.take("ob_new"));
}

}  // namespace
}  // namespace varlo::service
