/*
 * Runs the actions service on a real store with a fake mail server, a clock the test sets and
 * timers it fires, and compares stored folder memberships, unread flags and outbox rows with
 * literal expectations. The table test pairs an account shape with a starting thread and one
 * action, and reads the outbox before dispatch can drain it. The other tests cover refused calls,
 * the log lines, and one archive followed from the local write through the timer to the server
 * call. Accounts, folders and threads go into the store first, then Build creates the runner and
 * the service over it.
 */
#include "internal/service/actions/actions.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/db/rows.h"
#include "internal/service/actions/actionstest.h"

namespace varlo::service {
namespace {

using namespace testing;

// Must equal the time the ActionsWorld constructor sets, because the expected due times are
// compared as text.
constexpr char kNow[] = "2026-12-16T10:00:00Z";
// Six seconds after kNow, the length of the undo window.
constexpr char kDue[] = "2026-12-16T10:00:06Z";

// Folders of the three account shapes the cases use. Local ids are
// "f-<account>-<name>".
std::shared_ptr<providertest::FakeProvider> Imap(ActionsWorld& w) {
  // The key serves as both role and local id suffix, the value is the provider id: "archive" gives
  // f-a-archive locally and "Archive" in payloads. Account adds the inbox itself.
  auto fake = w.Account("a", "imap", {{"archive", "Archive"}, {"trash", "Trash"}});
  w.Folder("a", "work", "Work", "custom");
  w.Folder("a", "personal", "Personal", "custom");
  return fake;
}
// With no folder of the archive role there is no target, so the archive row is expected to add ""
// and only remove INBOX.
void ImapWithoutArchive(ActionsWorld& w) {
  w.Account("a", "imap", {{"trash", "Trash"}});
  w.Folder("a", "work", "Work", "custom");
}
void Gmail(ActionsWorld& w) {
  // The archive's provider id here exists only locally: the Gmail cases expect "" as the added
  // folder where the local store shows f-a-archive.
  w.Account("a", "gmail", {{"archive", "__varlo_archive__"}, {"trash", "[Gmail]/Trash"}});
  w.Folder("a", "work", "Work", "custom");
}

// Each action's local change and outbox rows. Immediate rows are due at
// kNow, undoable ones at the end of the undo window.
TEST(Actions, EachActionChangesTheStoreAndQueuesItsRows) {
  using Act = std::function<base::Result<std::string>(Actions&, const std::string& thread)>;
  // Rows are compared in full and in order, but the two maps check only the messages they list, so
  // a case that leaves `unread` out asserts nothing about read state.
  struct Case {
    std::string name;
    std::function<void(ActionsWorld&)> account;
    std::vector<LocalMsg> msgs;
    Act act;
    std::vector<Row> rows;
    std::map<std::string, Ids> folders;  // message -> local folders after
    std::map<std::string, int> unread;   // message -> unread after
  };
  // Payloads name folders by provider id, the `folders` maps by local id. INBOX stands in the
  // removal list even when no message is in it, as in the trash view case, where m1 is only in
  // Trash.
  const std::vector<Case> cases = {
      {"archive from the inbox view",
       Imap,
       {{"m1", {kInbox}}, {"m2", {kInbox}}},
       [](Actions& a, const std::string& t) { return a.Archive(t, kInbox); },
       {{"archive", Payload({"m1", "m2"}, "Archive", Ids{"INBOX"}), kDue}},
       {{"m1", {kArchive}}, {"m2", {kArchive}}}},
      {"archive from a label view drops the label too",
       Imap,
       {{"m1", {kInbox, kWork}}, {"m2", {kWork}}},
       [](Actions& a, const std::string& t) { return a.Archive(t, kWork); },
       {{"archive", Payload({"m1", "m2"}, "Archive", Ids{"INBOX", "Work"}), kDue}},
       {{"m1", {kArchive}}, {"m2", {kArchive}}}},
      {"archive from the archive view drops only the inbox",
       Imap,
       {{"m1", {kInbox, kWork}}},
       [](Actions& a, const std::string& t) { return a.Archive(t, kArchive); },
       {{"archive", Payload({"m1"}, "Archive", Ids{"INBOX"}), kDue}},
       {{"m1", {kArchive, kWork}}}},
      {"archive of unread mail adds a mark_read row for the unread messages",
       Imap,
       {{"m1", {kInbox}, true}, {"m2", {kInbox}}, {"m3", {kInbox}, true}},
       [](Actions& a, const std::string& t) { return a.Archive(t, kInbox); },
       {{"archive", Payload({"m1", "m2", "m3"}, "Archive", Ids{"INBOX"}), kDue},
        {"mark_read", Payload({"m1", "m3"}, "", std::nullopt), kDue}},
       {{"m1", {kArchive}}, {"m2", {kArchive}}, {"m3", {kArchive}}},
       {{"m1", 0}, {"m2", 0}, {"m3", 0}}},
      {"archive without an archive folder only leaves the inbox",
       ImapWithoutArchive,
       {{"m1", {kInbox, kWork}}},
       [](Actions& a, const std::string& t) { return a.Archive(t, ""); },
       {{"archive", Payload({"m1"}, "", Ids{"INBOX"}), kDue}},
       {{"m1", {kWork}}}},
      {"gmail archive: the virtual archive takes only unlabelled mail",
       Gmail,
       {{"m1", {kInbox}}, {"m2", {kInbox, kWork}}},
       [](Actions& a, const std::string& t) { return a.Archive(t, kInbox); },
       {{"archive", Payload({"m1", "m2"}, "", Ids{"INBOX"}), kDue}},
       {{"m1", {kArchive}}, {"m2", {kWork}}}},
      {"gmail trash from the archive view leaves the virtual archive",
       Gmail,
       {{"m1", {kArchive}}, {"m2", {kArchive, kWork}}},
       [](Actions& a, const std::string& t) { return a.Trash(t, kArchive); },
       {{"trash", Payload({"m1", "m2"}, "[Gmail]/Trash", Ids{"INBOX"}), kDue}},
       {{"m1", {kTrash}}, {"m2", {kTrash, kWork}}}},
      {"trash from the trash view drops only the inbox",
       Imap,
       {{"m1", {kTrash}}},
       [](Actions& a, const std::string& t) { return a.Trash(t, kTrash); },
       {{"trash", Payload({"m1"}, "Trash", Ids{"INBOX"}), kDue}},
       {{"m1", {kTrash}}}},
      {"move leaves every other folder, labels included",
       Imap,
       {{"m1", {kInbox, kWork}}, {"m2", {kInbox}}},
       [](Actions& a, const std::string& t) {
         // One row serves both messages, so its removal list is the union of their folders: m2 is
         // not in Work, yet Work is listed because m1 is.
         return a.Move({t, kPersonal});
       },
       {{"move", Payload({"m1", "m2"}, "Personal", Ids{"INBOX", "Work"}), kDue}},
       {{"m1", {kPersonal}}, {"m2", {kPersonal}}}},
      {"gmail move to the virtual archive adds nothing on the server",
       Gmail,
       {{"m1", {kInbox, kWork}}},
       [](Actions& a, const std::string& t) {
         return a.Move({t, kArchive});
       },
       {{"move", Payload({"m1"}, "", Ids{"INBOX", "Work"}), kDue}},
       {{"m1", {kArchive}}}},
      {"mark unread is delayed",
       Imap,
       {{"m1", {kInbox}}, {"m2", {kInbox}}},
       [](Actions& a, const std::string& t) { return a.MarkUnread(t); },
       {{"mark_unread", Payload({"m1", "m2"}, "", std::nullopt), kDue}},
       {{"m1", {kInbox}}},
       {{"m1", 1}, {"m2", 1}}},
      {"mark read is immediate and has no token",
       Imap,
       {{"m1", {kInbox}, true}, {"m2", {kInbox}, true}},
       [](Actions& a, const std::string& t) -> base::Result<std::string> {
         // MarkRead gives only a status, so a made-up token with the "ob_" prefix lets this case
         // pass the token check shared by the loop.
         TRY(a.MarkRead(t));
         return std::string("ob_none");
       },
       {{"mark_read", Payload({"m1", "m2"}, "", std::nullopt), kNow}},
       {{"m1", {kInbox}}},
       {{"m1", 0}, {"m2", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world per case keeps the reused ids ("a", "th1", "m1") and the outbox rows of one case
    // out of the next.
    ActionsWorld w;
    c.account(w);
    std::string t = w.Thread("a", "th1", c.msgs);
    Actions& a = w.Build();
    {
      // Holding the dispatch lock keeps immediate rows in place to be read.
      std::lock_guard hold(w.h.runner->dispatchLockFor("a"));
      auto token = c.act(a, t);
      ASSERT_TRUE(token) << token.error().text();
      EXPECT_TRUE(token->starts_with("ob_")) << *token;
      // Rows come back in insertion order, so the archive of unread mail must write its archive
      // row before the mark_read row.
      EXPECT_EQ(w.Rows(), c.rows);
    }
    // Read after the lock is released, when an immediate row may already be dispatched; the local
    // result must hold either way. FoldersOf sorts by id, so the expected lists must be in
    // ascending order too.
    for (const auto& [m, folders] : c.folders) EXPECT_EQ(w.FoldersOf("a", m), folders) << m;
    for (const auto& [m, unread] : c.unread) EXPECT_EQ(w.Unread("a", m), unread) << m;
  }
}

TEST(Actions, ArchiveDeletesTheSnoozeAndFailuresWriteNothing) {
  ActionsWorld w;
  Imap(w);
  // Makes f-b-archive a real folder, so the failed move below is due to the wrong account and not
  // to an unknown id.
  w.Account("b", "imap", {{"archive", "Archive"}});
  std::string t = w.Thread("a", "th1", {{"m1", {kInbox}}});
  // Snoozes are keyed by the thread's provider id, th1, not by its local id t-th1.
  w.h.t.Exec(
      "INSERT INTO snoozes (account_id, thread_provider_id, wake_at, created_at) "
      "VALUES ('a', 'th1', '2026-12-17T08:00:00Z', '2026-12-16T09:00:00Z')");
  Actions& a = w.Build();

  // The failing calls come before the successful archive, so the empty outbox check covers them
  // alone.
  auto missing = a.Archive("t-nope", "");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), db::ErrNoRows));
  // A folder of another account is not found either.
  auto other = a.Move({t, "f-b-archive"});
  ASSERT_FALSE(other);
  EXPECT_TRUE(base::Is(other.error(), db::ErrNoRows));
  EXPECT_TRUE(w.Rows().empty());

  ASSERT_TRUE(a.Archive(t, kInbox));
  EXPECT_EQ(w.h.t.Int("SELECT COUNT(*) FROM snoozes"), 0);
}

TEST(Actions, AnAccountBeingRemovedIsRefused) {
  ActionsWorld w;
  Imap(w);
  std::string t = w.Thread("a", "th1", {{"m1", {kInbox}}});
  Actions& a = w.Build();
  // Must come before the action: once the account is stopped, Trash is refused before it writes a
  // row or changes a folder.
  EXPECT_TRUE(w.h.runner->stopAndWait("a"));
  auto r = a.Trash(t, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "account removal is already in progress");
  EXPECT_TRUE(w.Rows().empty());
  EXPECT_EQ(w.FoldersOf("a", "m1"), Ids{kInbox});
}

// A batch of the page's lines: each stands in the log with the prefix,
// however it is cut.
TEST(Actions, DebugLogWritesEachLineOfABatch) {
  ActionsWorld w;
  Actions& a = w.Build();
  LogCapture log;
  // Three newlines make four lines, the empty one included, and the empty text below adds a fifth.
  a.DebugLog("edit #1 begin\nrow click thread=t1\n\nlast");
  a.DebugLog("");
  std::string text = log.Take();
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string line = text.substr(at, end - at);
    // Drops whatever the logger puts before the prefix. A line without the prefix is marked, so it
    // fails the comparison visibly instead of being skipped.
    size_t from = line.find("frontend:");
    lines.push_back(from == std::string::npos ? "UNPREFIXED " + line : line.substr(from));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"frontend: edit #1 begin", "frontend: row click thread=t1",
                                             "frontend: ", "frontend: last", "frontend: "}));
}

// The window passes: the runner's timer dispatches the account and the
// fake server receives the archive exactly as queued.
TEST(Actions, TheActionReachesTheServerAfterTheWindow) {
  ActionsWorld w;
  auto fake = Imap(w);
  std::string t = w.Thread("a", "th1", {{"m1", {kInbox}}, {"m2", {kInbox}}});
  Actions& a = w.Build();
  LogCapture log;
  ASSERT_TRUE(a.Archive(t, kInbox));
  // The timer is set for 7s, one second beyond the row's due time of 10:00:06.
  EXPECT_EQ(w.h.timers.Pending(), (std::vector<std::chrono::steady_clock::duration>{7s}));
  EXPECT_EQ(fake->CallCount("ApplyAction"), 0u);

  // The clock and the timers are separate fakes, so the clock has to pass the due time before the
  // timers fire, or the row would not yet be due.
  w.h.SetNow("2026-12-16T10:00:07Z");
  w.h.timers.FireAll();
  // Dispatch runs in the background; the emptied outbox is the sign that the row was carried out.
  ASSERT_TRUE(WaitUntil([&] { return w.Rows().empty(); }));
  auto calls = fake->CallsOf("ApplyAction");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(*calls[0].Action, (provider::Action{"archive", {"m1", "m2"}, "Archive", {"INBOX"}}));
  std::string out = log.Take();
  EXPECT_NE(out.find("thread action archive started: thread=t-th1"), std::string::npos) << out;
  EXPECT_NE(out.find("undoable action delayed: kind=archive thread=t-th1"), std::string::npos);
  EXPECT_NE(out.find("thread action archive completed: thread=t-th1"), std::string::npos);
}

}  // namespace
}  // namespace varlo::service
