// Test helper: a GTK thread for tests. The test's own thread initialises
// GTK and turns the main loop while the code under test runs on a worker,
// as the services' worker threads do in the program.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <regex>
#include <string>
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

// What `command` (a shell command line) writes to standard output.
inline std::string CommandOutput(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Checks with pdfinfo that the PDF at `path` is laid out on the locale's
// default paper, over at least `min_pages` pages.
inline void ExpectDefaultPaper(const std::string& path, int min_pages) {
  GtkPaperSize* paper = gtk_paper_size_new(nullptr);
  double w = gtk_paper_size_get_width(paper, GTK_UNIT_POINTS);
  double h = gtk_paper_size_get_height(paper, GTK_UNIT_POINTS);
  gtk_paper_size_free(paper);
  std::string info = CommandOutput("pdfinfo '" + path + "'");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(info, m, std::regex(R"(Page size:\s+([\d.]+) x ([\d.]+) pts)")))
      << info;
  EXPECT_NEAR(std::stod(m[1]), w, 1.0);
  EXPECT_NEAR(std::stod(m[2]), h, 1.0);
  ASSERT_TRUE(std::regex_search(info, m, std::regex(R"(Pages:\s+(\d+))"))) << info;
  EXPECT_GE(std::stoi(m[1]), min_pages);
}

}  // namespace varlo::native::testing
