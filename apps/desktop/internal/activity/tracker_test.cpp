/*
 * Drives the tracker with a clock and timers held by Harness, so that ages and bursts are tested
 * without waiting. Tests change the tracker, then read a snapshot directly or call FireAll to
 * deliver the pending event to the hook. One test near the end uses the tracker's own timer thread
 * instead, and the last checks the time format by itself.
 */
#include "internal/activity/tracker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

namespace varlo::activity {
namespace {

using namespace std::chrono_literals;

// A clock the test moves and a timer the test fires.
struct Harness {
  base::Time now = base::Time{} + std::chrono::hours(24 * 365 * 50);
  std::vector<std::pair<std::chrono::steady_clock::duration, std::function<void()>>> armed;
  std::vector<Snapshot> events;
  // Declared after `now`, `armed` and `events`, which its callbacks use. It is therefore destroyed
  // first, while the cancel function its destructor may call can still reach `armed`.
  Tracker tracker{[this] { return now; },
                  [this](std::chrono::steady_clock::duration d, std::function<void()> fn) {
                    armed.emplace_back(d, std::move(fn));
                    // The cancel function keeps an index, not a pointer, because `armed` may move
                    // its elements as it grows.
                    size_t i = armed.size() - 1;
                    return std::function<bool()>([this, i] {
                      // An empty function marks a timer that was fired or cancelled, so the cancel
                      // reports true just for one still pending.
                      bool pending = armed[i].second != nullptr;
                      armed[i].second = nullptr;
                      return pending;
                    });
                  }};

  void Hook() {
    tracker.OnChange([this](const Snapshot& s) { events.push_back(s); });
  }
  // Fires every armed, uncancelled timer in order.
  void FireAll() {
    // The size is read again on each pass, so a timer armed by a running one fires in the same
    // call.
    for (size_t i = 0; i < armed.size(); ++i) {
      // Emptying the slot before the call keeps a second FireAll from running it again.
      if (auto fn = std::exchange(armed[i].second, nullptr)) fn();
    }
  }
  // Starts an operation and finishes it at once with an error, leaving one log entry and nothing
  // running.
  void Fail(const std::string& label, const std::string& text) {
    tracker.Begin(label)(base::Error::New(text));
  }
};

std::vector<std::string> Messages(const Snapshot& s) {
  std::vector<std::string> out;
  for (const auto& e : s.Errors) out.push_back(e.Message);
  return out;
}

TEST(Tracker, EmptySnapshotJSON) {
  Harness h;
  nlohmann::ordered_json j = h.tracker.Snapshot();
  // Compares the full text, which fixes the key order and the empty values as well.
  EXPECT_EQ(j.dump(), R"({"operations":[],"tunnel":{"state":"off","detail":""},"errors":[],)"
                      R"("unseen_errors":0,"last_synced_at":""})");
}

TEST(Tracker, ErrorLogKeepsFiveNewestFirstAndCountsUnseen) {
  Harness h;
  for (int i = 1; i <= 6; ++i) h.Fail("Syncing a", "e" + std::to_string(i));
  auto s = h.tracker.Snapshot();
  // Six failures pass the limit of five, so e1 is dropped. It was never acknowledged, yet it no
  // longer counts as unseen.
  EXPECT_EQ(Messages(s), (std::vector<std::string>{"e6", "e5", "e4", "e3", "e2"}));
  EXPECT_EQ(s.UnseenErrors, 5);

  h.tracker.AckErrors();
  h.Fail("Syncing a", "e7");
  // The acknowledgement covers numbers up to 6 and e7 gets number 7, so one of the five kept is
  // unseen.
  EXPECT_EQ(h.tracker.Snapshot().UnseenErrors, 1);

  h.tracker.ClearErrors();
  s = h.tracker.Snapshot();
  EXPECT_TRUE(s.Errors.empty());
  EXPECT_EQ(s.UnseenErrors, 0);
}

TEST(Tracker, OldErrorsAreHiddenAndUncountedButKeepTheirPlace) {
  Harness h;
  h.Fail("Syncing a", "old");
  // Just past kErrorLifetime, which is one hour.
  h.now += 61min;
  for (int i = 1; i <= 4; ++i) h.Fail("Syncing a", "new" + std::to_string(i));
  auto s = h.tracker.Snapshot();
  EXPECT_EQ(Messages(s), (std::vector<std::string>{"new4", "new3", "new2", "new1"}));
  EXPECT_EQ(s.UnseenErrors, 4);
  // The hidden one still takes a place: one more pushes it out, not new1.
  h.Fail("Syncing a", "new5");
  EXPECT_EQ(h.tracker.Snapshot().Errors.size(), 5u);
}

TEST(Tracker, ResolveErrorsDropsOnlyThatLabel) {
  Harness h;
  h.Fail("Syncing a", "a1");
  h.Fail("Search", "s1");
  h.Fail("Syncing a", "a2");
  h.tracker.ResolveErrors("Syncing a");
  auto s = h.tracker.Snapshot();
  EXPECT_EQ(Messages(s), (std::vector<std::string>{"s1"}));
  // Only s1 is left and nothing was acknowledged, so the count falls from three to one.
  EXPECT_EQ(s.UnseenErrors, 1);
}

TEST(Tracker, OperationsInStartOrderWithStagesAndDone) {
  Harness h;
  auto [stage1, done1] = h.tracker.BeginStaged("Syncing a");
  auto done2 = h.tracker.Begin("Search");
  stage1("Fetching folders...");
  auto s = h.tracker.Snapshot();
  ASSERT_EQ(s.Operations.size(), 2u);
  EXPECT_EQ(s.Operations[0].Label, "Syncing a");
  EXPECT_EQ(s.Operations[0].Stage, "Fetching folders...");
  EXPECT_EQ(s.Operations[1].Label, "Search");
  EXPECT_LT(s.Operations[0].ID, s.Operations[1].ID);
  // A default status means success, so the operation goes away and no failure is logged.
  done1({});
  s = h.tracker.Snapshot();
  ASSERT_EQ(s.Operations.size(), 1u);
  EXPECT_EQ(s.Operations[0].Label, "Search");
  EXPECT_TRUE(s.Errors.empty());
}

TEST(Tracker, ChangesCoalesceIntoOneEventWithTheFinalState) {
  Harness h;
  // No hook yet: changes arm nothing.
  h.tracker.SetTunnel("connecting", "");
  EXPECT_TRUE(h.armed.empty());

  h.Hook();
  for (int i = 0; i < 50; ++i) h.tracker.SetTunnel("up", "hop " + std::to_string(i));
  // The first change arms the timer and the other 49 find it pending. The snapshot is taken when
  // it fires, hence "hop 49" below.
  ASSERT_EQ(h.armed.size(), 1u);
  EXPECT_EQ(h.armed[0].first, kChangeDelay);
  h.FireAll();
  ASSERT_EQ(h.events.size(), 1u);
  EXPECT_EQ(h.events[0].Tunnel, (Tunnel{"up", "hop 49"}));

  // A change after the timer fired arms a new one.
  auto [stage, done] = h.tracker.BeginStaged("Syncing a");
  done({});
  stage("late");  // a finished operation's stage changes nothing but is reported
  // Starting the operation armed the second timer; finishing it and the late stage text share that
  // one.
  EXPECT_EQ(h.armed.size(), 2u);
  h.FireAll();
  ASSERT_EQ(h.events.size(), 2u);
  EXPECT_TRUE(h.events[1].Operations.empty());
}

TEST(Tracker, HookMayCallBackIntoTheTracker) {
  Harness h;
  // Starts at -1 so that a hook that was not called can be told from one that saw no failures.
  int seen = -1;
  h.tracker.OnChange([&](const Snapshot&) { seen = h.tracker.Snapshot().UnseenErrors; });
  h.Fail("x", "boom");
  h.FireAll();
  EXPECT_EQ(seen, 1);
}

TEST(Tracker, RealTimerDeliversOnItsOwnThread) {
  Tracker tracker;
  std::mutex mu;
  std::condition_variable cv;
  int events = 0;
  tracker.OnChange([&](const Snapshot&) {
    std::lock_guard l(mu);
    ++events;
    cv.notify_all();
  });
  // Has to come after OnChange, since a change made without a hook arms no timer.
  tracker.SetLastSynced(base::Now());
  std::unique_lock l(mu);
  // The wait releases `mu` so the hook can take it, and the condition also covers an event that
  // came before the wait began. The long limit is reached just on failure; the delay itself is 100
  // ms.
  ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return events == 1; }));
}

TEST(LocalRFC3339, WholeSecondsWithAnOffset) {
  // The half second is cut off, not rounded up, so the text must stand for second 1.
  std::string s = LocalRFC3339(base::Time{} + 1500ms);
  // 1970-01-01T00:00:01 in whatever zone the machine has.
  EXPECT_EQ(s.find('.'), std::string::npos);
  auto back = base::ParseRFC3339(s);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, base::Time{} + 1s);
}

}  // namespace
}  // namespace varlo::activity
