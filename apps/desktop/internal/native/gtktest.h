// Test helper: a GTK thread for tests. The test's own thread initialises
// GTK and turns the main loop while the code under test runs on a worker,
// as the services' worker threads do in the program.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

namespace varlo::native::testing {

// Initialises GTK once on the calling thread; false without a display.
inline bool InitGtk() {
  static bool ok = gtk_init_check(nullptr, nullptr);
  return ok;
}

// Runs `work` on a worker thread while this thread turns the main loop, and
// returns what it returned.
template <class F>
auto WhileGtkRuns(F work) -> decltype(work()) {
  std::atomic<bool> done{false};
  std::optional<decltype(work())> out;
  std::thread worker([&] {
    out.emplace(work());
    done = true;
    g_main_context_wakeup(nullptr);
  });
  while (!done) g_main_context_iteration(nullptr, TRUE);
  worker.join();
  return std::move(*out);
}

// Turns the loop until `until` holds or `limit` has passed; returns `until`.
inline bool TurnLoopUntil(const std::function<bool()>& until,
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!until() && std::chrono::steady_clock::now() < end) {
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return until();
}

}  // namespace varlo::native::testing
