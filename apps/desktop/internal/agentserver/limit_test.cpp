#include "internal/agentserver/limit.h"

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/agentapi/errors.h"

namespace varlo::agentserver {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// A clock that moves only when told, and a sleep that records what it was
// asked for instead of waiting.
struct FakeTime {
  base::Time now = base::Time{} + std::chrono::hours(24 * 365 * 50);
  std::vector<nanoseconds> slept;

  Limiter Make() {
    return Limiter([this] { return now; },
                   [this](const base::Context&, nanoseconds d) {
                     slept.push_back(d);
                     return base::Ok();
                   });
  }
};

// Acquires and releases at once; returns the retry time of a refusal (0 on
// success).
int64_t Pass(Limiter& l, std::string_view cls, int units = 1, const std::string& account = "a1") {
  auto r = l.Acquire(base::Context::Background(), account, cls, units);
  if (!r) {
    const agentapi::Error* e = agentapi::AsError(r.error());
    EXPECT_NE(e, nullptr) << r.error().text();
    return e ? e->RetryAfterSeconds : -1;
  }
  (*r)();
  return 0;
}

TEST(LimiterTest, ServerSearchBurstRefusalAndWait) {
  FakeTime t;
  Limiter l = t.Make();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Pass(l, kClassServerSearch), 0);
  EXPECT_TRUE(t.slept.empty());

  auto refused = l.Acquire(base::Context::Background(), "a1", kClassServerSearch, 1);
  ASSERT_FALSE(refused);
  const agentapi::Error* e = agentapi::AsError(refused.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "rate_limited");
  EXPECT_EQ(e->RetryAfterSeconds, 6);
  EXPECT_EQ(e->Message,
            "Varlo is pacing agent requests to this account so its mail provider does not "
            "throttle it. Wait, then try again, or stop if the user did not ask for this volume.");

  // Four seconds on, two thirds of a unit are back: about two seconds more.
  t.now += seconds(4);
  EXPECT_EQ(Pass(l, kClassServerSearch), 0);
  ASSERT_EQ(t.slept.size(), 1u);
  EXPECT_NEAR(std::chrono::duration<double>(t.slept[0]).count(), 2.0, 1e-6);
}

TEST(LimiterTest, WaitsQueueBehindEachOtherUpToThreeSeconds) {
  FakeTime t;
  Limiter l = t.Make();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Pass(l, kClassFetch), 0);
  // Issued at the same moment: each charges its unit before waiting.
  EXPECT_EQ(Pass(l, kClassFetch), 0);
  EXPECT_EQ(Pass(l, kClassFetch), 0);
  EXPECT_EQ(Pass(l, kClassFetch), 0);  // exactly three seconds: still accepted
  EXPECT_EQ(t.slept, (std::vector<nanoseconds>{seconds(1), seconds(2), seconds(3)}));
  EXPECT_EQ(Pass(l, kClassFetch), 4);
}

TEST(LimiterTest, RetryTimesAndUnitBounds) {
  struct Case {
    std::string_view cls;
    int drain;  // units taken first, one call each of `units`
    int units;
    int64_t retry;  // 0: passes
  };
  const Case cases[] = {
      {kClassSend, 5, 1, 180},
      {kClassTriage, 1, 30, 15},  // a full call on an emptied bucket
      {kClassTriage, 0, 30, 0},   // exactly the burst in one call
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cls));
    FakeTime t;
    Limiter l = t.Make();
    for (int i = 0; i < c.drain; ++i) ASSERT_EQ(Pass(l, c.cls, c.units), 0);
    EXPECT_EQ(Pass(l, c.cls, c.units), c.retry);
  }

  FakeTime t;
  Limiter l = t.Make();
  // A wait with a fraction of a second is taken up to the next second.
  EXPECT_EQ(Pass(l, kClassTriage, 30, "a2"), 0);
  EXPECT_EQ(Pass(l, kClassTriage, 7, "a2"), 4);
  auto over = l.Acquire(base::Context::Background(), "a1", kClassTriage, 31);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(),
            "invalid_input: Varlo takes at most 30 of these per call for one account; split the "
            "request.");
  auto unknown = l.Acquire(base::Context::Background(), "a1", "bulk", 1);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "internal: unknown limit class");
  // Neither charged anything.
  EXPECT_EQ(Pass(l, kClassTriage, 30), 0);
}

TEST(LimiterTest, ClockGoingBackwardsRefillsNothing) {
  FakeTime t;
  Limiter l = t.Make();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Pass(l, kClassSend), 0);
  t.now -= std::chrono::hours(1);
  EXPECT_EQ(Pass(l, kClassSend), 180);
  t.now += std::chrono::hours(1) + seconds(180);
  EXPECT_EQ(Pass(l, kClassSend), 0);
}

TEST(LimiterTest, AccountsArePacedApart) {
  FakeTime t;
  Limiter l = t.Make();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Pass(l, kClassSend, 1, "a1"), 0);
  EXPECT_EQ(Pass(l, kClassSend, 1, "a1"), 180);
  EXPECT_EQ(Pass(l, kClassSend, 1, "a2"), 0);

  // A held slot of one account never delays the other.
  auto held = l.Acquire(base::Context::Background(), "a1", kClassFetch, 1);
  ASSERT_TRUE(held);
  auto other = l.Acquire(base::Context::Background(), "a2", kClassFetch, 1);
  ASSERT_TRUE(other);
  (*other)();
  (*held)();
}

TEST(LimiterTest, OneSlotPerAccount) {
  Limiter l;  // real clock and sleep: the buckets stay full here
  auto first = l.Acquire(base::Context::Background(), "a1", kClassFetch, 1);
  ASSERT_TRUE(first);

  // A waiter whose deadline passes gives up with the context's error.
  auto [short_ctx, cancel] =
      base::Context::WithTimeout(base::Context::Background(), milliseconds(20));
  auto timed_out = l.Acquire(short_ctx, "a1", kClassTriage, 1);
  cancel();
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(base::Is(timed_out.error(), base::ErrDeadlineExceeded));

  // A waiter gets the slot once it is released. A second release of the
  // first holder must not free the waiter's slot.
  auto waiter = std::async(std::launch::async, [&] {
    return l.Acquire(base::Context::Background(), "a1", kClassDraft, 1);
  });
  (*first)();
  ASSERT_EQ(waiter.wait_for(seconds(30)), std::future_status::ready);
  auto second = waiter.get();
  ASSERT_TRUE(second);
  (*first)();
  auto [ctx2, cancel2] = base::Context::WithTimeout(base::Context::Background(), milliseconds(20));
  auto blocked = l.enterSlot(ctx2, "a1");
  cancel2();
  EXPECT_FALSE(blocked);
  (*second)();
  auto free_again = l.enterSlot(base::Context::Background(), "a1");
  ASSERT_TRUE(free_again);
  (*free_again)();
}

TEST(LimiterTest, DeadlineDuringWaitKeepsTheUnitsTaken) {
  FakeTime t;
  bool fail_next = false;
  std::vector<nanoseconds> slept;
  // The first sleep ends with the context, as the real one does at the
  // request's deadline.
  Limiter l([&] { return t.now; },
            [&](const base::Context&, nanoseconds d) -> base::Status {
              slept.push_back(d);
              if (std::exchange(fail_next, false)) return base::ErrDeadlineExceeded;
              return base::Ok();
            });
  for (int i = 0; i < 20; ++i) ASSERT_EQ(Pass(l, kClassFetch), 0);
  fail_next = true;
  auto r = l.Acquire(base::Context::Background(), "a1", kClassFetch, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded));
  EXPECT_EQ(agentapi::AsError(r.error()), nullptr);
  // The failed request's unit was not refunded: the next one waits two
  // seconds, not one.
  EXPECT_EQ(Pass(l, kClassFetch), 0);
  EXPECT_EQ(slept, (std::vector<nanoseconds>{seconds(1), seconds(2)}));
}

TEST(LimiterTest, SleepContextEndsWithTheContext) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  auto st = sleepContext(ctx, seconds(3600));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled));
  EXPECT_TRUE(sleepContext(base::Context::Background(), nanoseconds(1)));
}

}  // namespace
}  // namespace varlo::agentserver
