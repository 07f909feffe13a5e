/*
 * Drives the runner's outbox dispatch, undo timers, shutdown flush and background tasks through a
 * harness with a settable clock, hand-fired timers, fake providers and a recording shell. Work
 * started by the runner ends on other threads, so the tests poll with WaitUntil or join with Close
 * before they read results. Expectations are set on the harness before the runner is used, and
 * time moves only when a test sets it.
 */
#include <gtest/gtest.h>

#include <future>

#include "internal/service/runner/runnertest.h"
#include "internal/service/runner/sync_runner.h"

namespace varlo::service {
namespace {

using namespace testing;

TEST(Dispatch, UndoableAtDropsTheFractionAndAddsSixSeconds) {
  Harness h;
  auto& r = h.Build();
  // 10:00:00.700 plus six seconds is 10:00:06.700, and the text form cuts the .700 instead of
  // rounding up to 07.
  h.now = base::ParseRFC3339("2024-05-02T10:00:00.700Z")->time_since_epoch().count();
  EXPECT_EQ(r.undoableAt(), "2024-05-02T10:00:06Z");
}

TEST(Dispatch, UndoWindowDispatchesOnlyWhatWasNotUndone) {
  Harness h;
  auto fake = h.AddAccount("a_1");
  auto& r = h.Build();
  h.SetNow("2024-05-02T10:00:00Z");
  std::string kept = h.Enqueue("a_1", {"m-kept"}, r.undoableAt());
  std::string undone = h.Enqueue("a_1", {"m-undone"}, r.undoableAt());
  r.dispatchAfterUndoWindow("a_1");
  // Six seconds of undo plus the one second of margin. One call arms one timer, which serves both
  // rows because a dispatch covers the whole account.
  EXPECT_EQ(h.timers.Pending(), (std::vector<std::chrono::steady_clock::duration>{7s}));

  // The user undoes one; the window passes.
  h.t.Exec("DELETE FROM outbox_actions WHERE id = ?", undone);
  h.SetNow("2024-05-02T10:00:07Z");
  // Firing only starts a task, so the outcome has to be polled for.
  h.timers.FireAll();
  ASSERT_TRUE(WaitUntil([&] { return h.Int("SELECT COUNT(*) FROM outbox_actions") == 0; }));
  // The event follows the outbox work, so an empty table does not yet prove that it was sent.
  ASSERT_TRUE(
      WaitUntil([&] { return h.shell->Count(R"(sync:updated {"account_id":"a_1"})") == 1; }));
  auto calls = fake->CallsOf("ApplyAction");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Action->MessageProviderIDs, (std::vector<std::string>{"m-kept"}));
  (void)kept;
}

TEST(Dispatch, DispatchesOfOneAccountNeverOverlap) {
  Harness h;
  auto fake = h.AddAccount("a_1");
  auto& r = h.Build();
  h.SetNow("2024-05-02T10:00:00Z");
  std::atomic<int> inside = 0, most = 0, calls = 0;
  // The callback holds references to the locals above, and counts how many calls are inside the
  // provider at the same moment.
  fake->OnCall("ApplyAction", [&](const providertest::Call&) -> base::Status {
    int n = ++inside;
    most = std::max(most.load(), n);
    std::this_thread::sleep_for(20ms);  // widen the window an overlap would need
    --inside;
    ++calls;
    return {};
  });
  h.Enqueue("a_1", {"m1"}, "2024-05-02T10:00:00Z");
  r.DispatchNow("a_1");
  // The second action may arrive while the first is still in its 20 ms sleep, which is when an
  // unlocked dispatch would overlap.
  h.Enqueue("a_1", {"m2"}, "2024-05-02T10:00:00Z");
  r.DispatchNow("a_1");
  ASSERT_TRUE(WaitUntil([&] { return h.Int("SELECT COUNT(*) FROM outbox_actions") == 0; }));
  // The table can be empty before the second task has ended; closing joins both, so the counters
  // are final.
  ASSERT_TRUE(r.Close(30s));
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(calls.load(), 2);
}

TEST(Dispatch, FlushWithNothingDelayedReturnsSilently) {
  Harness h;
  h.AddAccount("a_1");
  auto& r = h.Build();
  LogCapture log;
  r.FlushDelayed(3s);
  // The started, completed and timed out lines share this prefix, so one search rules out all
  // three.
  EXPECT_EQ(log.Take().find("delayed outbox flush"), std::string::npos);
}

TEST(Dispatch, FlushCommitsDelayedActionsAndWaitsForTheirDispatch) {
  Harness h;
  auto fake = h.AddAccount("a_1");
  h.AddAccount("a_2");
  auto& r = h.Build();
  h.SetNow("2024-05-02T10:00:00Z");
  // Due at 10:00:06 while the clock stays at 10:00:00, so these rows go out only because the flush
  // commits them early.
  h.Enqueue("a_1", {"m1"}, r.undoableAt());
  h.Enqueue("a_2", {"m2"}, r.undoableAt());
  LogCapture log;
  r.FlushDelayed(30s);
  std::string out = log.Take();
  EXPECT_NE(out.find("delayed outbox flush started: accounts=2"), std::string::npos) << out;
  EXPECT_NE(out.find("delayed outbox flush completed: accounts=2"), std::string::npos) << out;
  // Read without polling on purpose: the flush must already have waited for both dispatches.
  EXPECT_EQ(h.Int("SELECT COUNT(*) FROM outbox_actions"), 0);
  // This fake belongs to a_1 alone, so the action of a_2 is not counted.
  EXPECT_EQ(fake->CallCount("ApplyAction"), 1u);
}

// The server never answers: the flush gives up after its timeout, and
// closing the runner cancels the stuck dispatch and joins it, so nothing
// is left running when the database closes.
TEST(Dispatch, FlushTimesOutOnAStuckServerAndCloseJoinsTheDispatch) {
  Harness h;
  auto fake = h.AddAccount("a_1");
  auto& r = h.Build();
  h.SetNow("2024-05-02T10:00:00Z");
  std::atomic<bool> cancelled = false;
  std::promise<void> entered;
  // Blocks inside the provider until the dispatch's context ends.
  fake->OnCall("ApplyAction", [&](const providertest::Call&) -> base::Status {
    // A promise can be set only once, so a second call into the provider would throw here.
    entered.set_value();
    r.contextFor("a_1").Wait();
    cancelled = true;
    return base::ErrCanceled;
  });
  h.Enqueue("a_1", {"m1"}, r.undoableAt());
  LogCapture log;
  r.FlushDelayed(300ms);
  std::string out = log.Take();
  EXPECT_NE(out.find("delayed outbox flush timed out: accounts=1 timeout_ms=300"),
            std::string::npos)
      << out;
  // Shows that the dispatch really was inside the provider before Close is asked to cancel it.
  ASSERT_EQ(entered.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(r.Close(30s));
  // The flag is set only after the context's wait returns, so it proves the cancellation reached
  // the blocked call.
  EXPECT_TRUE(cancelled.load());
  // The action was not lost: it waits for the next run.
  EXPECT_EQ(h.Int("SELECT COUNT(*) FROM outbox_actions"), 1);
}

TEST(Dispatch, CloseCancelsPendingUndoTimers) {
  Harness h;
  h.AddAccount("a_1");
  auto& r = h.Build();
  r.dispatchAfterUndoWindow("a_1");
  ASSERT_EQ(h.timers.Pending().size(), 1u);
  ASSERT_TRUE(r.Close(30s));
  EXPECT_TRUE(h.timers.Pending().empty());
  // Once closed, the runner must not arm a new timer either.
  r.dispatchAfterUndoWindow("a_1");
  EXPECT_TRUE(h.timers.Pending().empty());
}

TEST(Dispatch, EmitNeedsAWindow) {
  Harness h;
  h.window_open = false;
  auto& r = h.Build();
  // emit runs on the calling thread, so the events can be checked at once.
  r.emit("a_1");
  EXPECT_TRUE(h.shell->events.empty());
  h.window_open = true;
  r.NotifyChanged("a_1");
  EXPECT_EQ(h.shell->events, (std::vector<std::string>{R"(sync:updated {"account_id":"a_1"})"}));
}

TEST(RunTask, ClosesTheActivityWithTheOutcomeAndEmits) {
  Harness h;
  h.AddAccount("a_1");
  auto& r = h.Build();
  r.RunTask("a_1", "Fetching message", [](const base::Context&, provider::Provider& p) {
    EXPECT_EQ(p.AccountEmail(), "a_1@example.com");
    return base::Status(base::Error::New("fetch failed"));
  });
  // The activity is closed before the event is sent, so the event's arrival means the outcome is
  // recorded. It comes although the operation failed.
  ASSERT_TRUE(
      WaitUntil([&] { return h.shell->Count(R"(sync:updated {"account_id":"a_1"})") == 1; }));
  ASSERT_TRUE(r.Close(30s));
  auto snap = h.tracker->Snapshot();
  ASSERT_EQ(snap.Errors.size(), 1u);
  EXPECT_EQ(snap.Errors[0].Label, "Fetching message");
  EXPECT_EQ(snap.Errors[0].Message, "fetch failed");
}

TEST(RunTask, BlockedAccountRunsNothing) {
  Harness h;
  h.AddAccount("a_1");
  auto& r = h.Build();
  // Blocks the account for good; both calls below are then turned away before a task starts.
  EXPECT_TRUE(r.stopAndWait("a_1"));
  bool ran = false;
  r.RunTask("a_1", "x", [&](const base::Context&, provider::Provider&) {
    ran = true;
    return base::Status();
  });
  r.DispatchNow("a_1");
  // Joins whatever might have started, so a wrongly accepted task would show in the flag or the
  // events.
  ASSERT_TRUE(r.Close(30s));
  EXPECT_FALSE(ran);
  EXPECT_TRUE(h.shell->events.empty());
}

}  // namespace
}  // namespace varlo::service
