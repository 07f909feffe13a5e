#include "internal/service/actions/remote_actions.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/service/actions/actions.h"
#include "internal/service/actions/actionstest.h"

namespace varlo::service {
namespace {

using namespace testing;


// A world with one IMAP account and a local inbox thread "t-th1" of one
// message, as a take-local leaves it.
struct Deferred {
  Deferred() {
    w.Account("a", "imap", {{"archive", "Archive"}, {"trash", "Trash"}});
    w.Folder("a", "work", "Work", "custom");
    thread = w.Thread("a", "th1", {{"m1", {kInbox}, true}});
    actions = &w.Build();
  }
  Actions::SaveStep Saved() {
    return [this]() -> base::Result<std::string> { return thread; };
  }
  Actions::ActStep Act(deferredArgs in) {
    return [this, in](const std::string& t) { return actions->actOnThread(t, in); };
  }

  ActionsWorld w;
  std::string thread;
  Actions* actions;
};

deferredArgs Input(std::string action) {
  deferredArgs in;
  in.action = std::move(action);
  in.viewedFolderID = kInbox;
  return in;
}

// Each action name reaches its thread action with the right arguments; the
// snooze's wake time is stored in UTC like a direct snooze's.
TEST(RemoteActions, EachNameRunsItsThreadAction) {
  struct Case {
    std::string action;
    std::string folder, wake;
    std::string rowKind;  // first outbox row
    bool token;
  };
  const std::vector<Case> cases = {
      {"archive", "", "", "archive", true},
      {"trash", "", "", "trash", true},
      {"move", kWork, "", "move", true},
      {"snooze", "", "2026-12-17T09:00:00+02:00", "snooze", true},
      {"mark_read", "", "", "mark_read", false},
      {"mark_unread", "", "", "mark_unread", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    Deferred d;
    // A row that is not held for undo is dispatched at once; holding the
    // account's dispatch keeps it in the outbox for the check below.
    std::lock_guard hold(d.w.h.runner->dispatchLockFor("a"));
    deferredArgs in = Input(c.action);
    in.folderID = c.folder;
    in.wakeAt = c.wake;
    auto token = d.actions->actOnThread(d.thread, in);
    ASSERT_TRUE(token) << token.error().text();
    EXPECT_EQ(token->starts_with("ob_"), c.token) << *token;
    if (!c.token) {
      EXPECT_EQ(*token, "");
    }
    auto rows = d.w.Rows();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0].kind, c.rowKind);
    if (c.action == "snooze") {
      EXPECT_EQ(d.w.h.Text("SELECT wake_at FROM snoozes"), "2026-12-17T07:00:00Z");
    }
  }

  Deferred d;
  auto bad = d.actions->actOnThread(d.thread, Input("delete"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "remote action: unknown action \"delete\"");
  EXPECT_TRUE(d.w.Rows().empty());
}

// The outcome of a run as the waiting page reads it.
struct Outcome {
  std::string threadID;
  bool cancelled, ran;
  std::string err;
};
Outcome Read(deferredAction& a) {
  EXPECT_TRUE(a.done.Done());
  std::lock_guard l(a.mu);
  return {a.threadID, a.cancelled, a.ran, a.err ? a.err->text() : ""};
}

// An undo while the thread is still being taken local answers at once; the
// thread becomes local, the action never runs, and a second undo is false.
TEST(RemoteActions, UndoBeforeTheSaveLandsCancelsTheAction) {
  Deferred d;
  auto [token, action] = d.actions->deferred().begin("archive");
  ASSERT_TRUE(token.starts_with("ra_"));
  ASSERT_EQ(token.size(), 19u);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  LogCapture log;
  std::thread run([&, action = action] {
    d.actions->runDeferred(
        *action,
        [&]() -> base::Result<std::string> {
          released.wait();
          return d.thread;
        },
        d.Act(Input("archive")));
  });

  auto first = d.actions->Undo(token);
  auto second = d.actions->Undo(token);
  release.set_value();
  run.join();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(*first);
  EXPECT_FALSE(*second);

  Outcome o = Read(*action);
  EXPECT_EQ(o.threadID, d.thread);
  EXPECT_TRUE(o.cancelled);
  EXPECT_FALSE(o.ran);
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(d.w.Rows().empty());
  EXPECT_EQ(d.w.FoldersOf("a", "m1"), Ids{kInbox});
  std::string out = log.Take();
  EXPECT_EQ(Count(out, "undo completed: kind=archive stage=before_save"), 1) << out;
  EXPECT_NE(out.find("remote action archive cancelled: undone before the save landed"),
            std::string::npos)
      << out;
}

// An undo that arrives while the action runs waits for it, then takes it
// back through the action's own token.
TEST(RemoteActions, UndoDuringTheActionWaitsAndUndoesIt) {
  Deferred d;
  auto [token, action] = d.actions->deferred().begin("archive");
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::thread run([&, action = action] {
    d.actions->runDeferred(*action, d.Saved(), [&](const std::string& t) {
      entered.set_value();
      released.wait();
      return d.actions->actOnThread(t, Input("archive"));
    });
  });
  entered.get_future().wait();
  std::atomic<bool> returned = false;
  base::Result<bool> undone;
  std::thread undo([&, token = token] {
    undone = d.actions->Undo(token);
    returned = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load());
  release.set_value();
  run.join();
  undo.join();
  ASSERT_TRUE(undone) << undone.error().text();
  EXPECT_TRUE(*undone);
  EXPECT_TRUE(d.w.Rows().empty());
  EXPECT_EQ(d.w.FoldersOf("a", "m1"), Ids{kInbox});
  EXPECT_EQ(d.w.Unread("a", "m1"), 1);
  EXPECT_FALSE(Read(*action).cancelled);
}

// Undo after the run has finished, by how the run ended.
TEST(RemoteActions, UndoAfterTheRun) {
  struct Case {
    std::string name;
    std::string action;
    bool saveFails;
    std::string later;  // the clock at the undo, "" for unchanged
    std::vector<bool> undos;
    std::string log;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"archive in its window, twice",
       "archive",
       false,
       "2026-12-16T10:00:05Z",
       {true, false},
       "undo too late: kind=archive reason=nothing_to_undo"},
      {"archive after its window",
       "archive",
       false,
       "2026-12-16T10:00:07Z",
       {false},
       "reason=dispatched"},
      {"mark_read has no token",
       "mark_read",
       false,
       "",
       {false},
       "undo too late: kind=mark_read reason=nothing_to_undo"},
      {"failed take-local",
       "trash",
       true,
       "",
       {false},
       "undo too late: kind=trash reason=nothing_to_undo",
       "remote_gone"},
      {"failed action",
       "delete",
       false,
       "",
       {false},
       "undo too late: kind=delete reason=nothing_to_undo",
       "remote action: unknown action \"delete\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Deferred d;
    auto [token, action] = d.actions->deferred().begin(c.action);
    LogCapture log;
    Actions::SaveStep save = d.Saved();
    if (c.saveFails) {
      save = []() -> base::Result<std::string> { return base::Error::New("remote_gone"); };
    }
    d.actions->runDeferred(*action, save, d.Act(Input(c.action)));
    if (!c.later.empty()) d.w.h.SetNow(c.later);
    for (bool want : c.undos) {
      auto undone = d.actions->Undo(token);
      ASSERT_TRUE(undone) << undone.error().text();
      EXPECT_EQ(*undone, want);
    }
    Outcome o = Read(*action);
    EXPECT_EQ(o.err, c.err);
    EXPECT_FALSE(o.cancelled);
    std::string out = log.Take();
    EXPECT_NE(out.find(c.log), std::string::npos) << out;
    if (!c.err.empty()) {
      EXPECT_NE(out.find("remote action " + c.action + " failed: stage="), std::string::npos)
          << out;
    }
  }
}

// A record answers for 60 seconds after it finished; the next begin after
// that drops it. A running record is never dropped.
TEST(RemoteActions, FinishedRecordsArePurgedByALaterBegin) {
  Deferred d;
  deferredActions& store = d.actions->deferred();
  LogCapture log;
  auto never = d.actions->Undo("ra_0123456789abcdef");
  ASSERT_TRUE(never);
  EXPECT_FALSE(*never);
  EXPECT_NE(log.Take().find("undo too late: reason=no_record"), std::string::npos);

  auto [finished, a] = store.begin("mark_read");
  auto [running, b] = store.begin("archive");
  d.actions->runDeferred(*a, d.Saved(), d.Act(Input("mark_read")));
  d.w.h.SetNow("2026-12-16T10:01:00Z");
  store.begin("trash");
  EXPECT_NE(store.get(finished), nullptr);
  d.w.h.SetNow("2026-12-16T10:01:01Z");
  store.begin("trash");
  EXPECT_EQ(store.get(finished), nullptr);
  EXPECT_NE(store.get(running), nullptr);
}

}  // namespace
}  // namespace varlo::service
