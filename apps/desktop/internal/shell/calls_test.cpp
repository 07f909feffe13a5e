#include "internal/shell/calls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace varlo::shell {
namespace {

using namespace std::chrono_literals;

// A latch the stalled calls wait on, released by the test.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

// Opens the gate however the test ends, so no stalled call outlives it.
struct OpenOnExit {
  Gate& gate;
  ~OpenOnExit() { gate.Open(); }
};

void WaitForInFlight(const CallPool& pool, std::size_t n) {
  for (int i = 0; i < 2000 && pool.InFlight() != n; ++i) std::this_thread::sleep_for(5ms);
}

TEST(CallPool, StalledCallsHoldBackNeitherAFastCallNorEachOther) {
  CallPool pool(4);
  Gate gate;
  OpenOnExit open{gate};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.Start([&] { gate.Wait(); }));
  std::atomic<bool> fast{false};
  Gate fast_done;
  ASSERT_TRUE(pool.Start([&] {
    fast = true;
    fast_done.Open();
  }));
  fast_done.Wait();
  EXPECT_TRUE(fast);
  WaitForInFlight(pool, 3);

  // At the bound the next call is refused with an error, not queued
  // behind the stalled ones.
  ASSERT_TRUE(pool.Start([&] { gate.Wait(); }));
  auto refused = pool.Start([] {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "too many calls in progress");

  EXPECT_FALSE(pool.Drain(20ms));
  auto late = pool.Start([] {});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "the program is shutting down");
  gate.Open();
  EXPECT_TRUE(pool.Drain(10s));
  EXPECT_EQ(pool.InFlight(), 0u);
}

TEST(CallPool, CallsOutliveThePoolSafely) {
  Gate gate;
  std::atomic<bool> ran{false};
  {
    CallPool pool(1);
    ASSERT_TRUE(pool.Start([&] {
      gate.Wait();
      ran = true;
    }));
  }
  gate.Open();
  for (int i = 0; i < 1000 && !ran; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace varlo::shell
