#include "internal/agentserver/workers.h"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace varlo::agentserver {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(WorkersTest, EveryJobStartsAtOnceAndThreadsAreReused) {
  Workers w;
  // Eight jobs that each wait for all eight: only if none waits for
  // another's thread do they all finish.
  std::atomic<int> started{0};
  std::promise<void> all;
  auto all_started = all.get_future().share();
  std::atomic<int> finished{0};
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(w.Run([&] {
      if (++started == 8) all.set_value();
      if (all_started.wait_for(seconds(60)) == std::future_status::ready) ++finished;
    }));
  }
  w.Wait();
  EXPECT_EQ(finished, 8);
  EXPECT_EQ(w.Threads(), 8u);

  // Sequential jobs run on the threads already there.
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(w.Run([] {}));
    w.Wait();
  }
  EXPECT_EQ(w.Threads(), 8u);
}

TEST(WorkersTest, IdleWorkersEnd) {
  Workers w(milliseconds(10));
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(w.Run([] { std::this_thread::sleep_for(milliseconds(1)); }));
  }
  w.Wait();
  auto guard = std::chrono::steady_clock::now() + seconds(60);
  while (w.Threads() > 0 && std::chrono::steady_clock::now() < guard) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(w.Threads(), 0u);
  // And new work starts new ones.
  std::atomic<bool> ran{false};
  EXPECT_TRUE(w.Run([&] { ran = true; }));
  w.Wait();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace varlo::agentserver
