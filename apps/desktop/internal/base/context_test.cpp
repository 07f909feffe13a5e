/*
 * Exercises contexts, the timer service and the task set with real threads and short real delays.
 * Waits that should succeed have generous limits of seconds, so a slow machine doesn't fail them,
 * and they return as soon as the event comes. Order and counts are checked rather than elapsed
 * time.
 */
#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/base/tasks.h"
#include "internal/base/timer.h"

namespace varlo::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelFromAnotherThreadWakesWaitersAndChildren) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  // Waits on the child although the thread cancels the parent, so it returns only if the
  // cancellation travels down the tree.
  child.Wait();
  t.join();
  ASSERT_TRUE(child.Err());
  EXPECT_TRUE(Is(*child.Err(), ErrCanceled));
  EXPECT_TRUE(Is(*parent.Err(), ErrCanceled));
  cancel_child();  // harmless after the fact
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30ms);
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded));
  auto [child, c2] = Context::WithCancel(ctx);
  EXPECT_TRUE(child.Done());  // derived from a finished context
  // The child takes over the parent's own error, not ErrCanceled.
  EXPECT_TRUE(Is(*child.Err(), ErrDeadlineExceeded));
}

TEST(Context, ChildDeadlineNeverOutlivesParent) {
  auto [parent, cancel] = Context::WithTimeout(Context::Background(), 1h);
  auto [child, c2] = Context::WithTimeout(parent, 2h);
  // The later deadline of 2h is ignored, and the child keeps the value copied from its parent.
  EXPECT_EQ(child.Deadline(), parent.Deadline());
}

TEST(Context, CancelCauseAndAfterFunc) {
  Error reason = Error::New("account removal");
  auto [ctx, cancel] = Context::WithCancelCause(Context::Background());
  std::atomic<int> calls = 0;
  auto kept = ctx.AfterFunc([&] { calls++; });
  auto stopped = ctx.AfterFunc([&] { calls += 100; });
  EXPECT_TRUE(stopped.Stop());
  cancel(reason);
  // Callbacks run inside cancel(), on this thread, so the count can be read at once without
  // waiting. The stopped callback would have made it 101.
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(kept.Stop());  // already ran
  EXPECT_TRUE(Is(*ctx.Err(), ErrCanceled));
  EXPECT_TRUE(Is(*ctx.Cause(), reason));
  ctx.AfterFunc([&] { calls += 10; });  // runs at once on a done context
  EXPECT_EQ(calls.load(), 11);
  EXPECT_FALSE(ctx.Check().has_value());
}

TEST(Timer, RunsInOrderAndCancels) {
  TimerService timers;
  std::mutex mu;
  std::vector<int> order;
  auto add = [&](int v) {
    std::lock_guard l(mu);
    order.push_back(v);
  };
  std::condition_variable last_ran;
  // Added latest first, so the expected order 1, 2 shows sorting by time and not by insertion.
  timers.After(30ms, [&] {
    add(2);
    last_ran.notify_all();
  });
  auto id = timers.After(10ms, [&] { add(99); });
  timers.After(5ms, [&] { add(1); });
  EXPECT_TRUE(timers.Cancel(id));
  // The second Cancel finds nothing left to remove.
  EXPECT_FALSE(timers.Cancel(id));
  // Callbacks run one at a time in time order, so once the last one has run
  // the cancelled one would have run before it.
  std::unique_lock l(mu);
  ASSERT_TRUE(last_ran.wait_for(l, 30s, [&] { return order.size() >= 2; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(TaskSet, WaitJoinsEverything) {
  std::atomic<int> n = 0;
  TaskSet tasks;
  for (int i = 0; i < 20; ++i)
    tasks.Spawn([&] {
      std::this_thread::sleep_for(1ms);
      n++;
    });
  tasks.Wait();
  EXPECT_EQ(n.load(), 20);
  EXPECT_EQ(tasks.Running(), 0u);
}

TEST(TaskSet, WaitForGivesUpOnAStuckTaskAndSeesItFinishLater) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  TaskSet tasks;
  tasks.Spawn([&] {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return release; });
  });
  // The task is still blocked on release, so the wait must time out. A timed-out wait leaves the
  // set usable, as the second WaitFor shows.
  EXPECT_FALSE(tasks.WaitFor(10ms));
  {
    // Set under mu so that the task can't miss the wake-up between testing release and going to
    // sleep.
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(tasks.WaitFor(30s));
  EXPECT_EQ(tasks.Running(), 0u);
}

}  // namespace
}  // namespace varlo::base
