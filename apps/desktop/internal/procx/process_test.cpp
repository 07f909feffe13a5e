/*
 * Exercises the child-process helpers against real system programs such as sh, head, sleep and
 * touch. Run is checked through its combined output, error text and typed error, for normal exit,
 * failed start, signal, oversized output and an ended context. Start returns no output, so its
 * effect is observed through a file the started program creates.
 */
#include "internal/procx/process.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/base/syserr.h"

namespace varlo::procx {
namespace {

using base::Context;

TEST(ProcessTest, CollectsBothStreamsAndReportsExitStatus) {
  // The shell runs the two echoes one after the other into one shared pipe, which fixes the order
  // of the lines. Output is collected although the status is a failure.
  Output out =
      procx::Run(Context::Background(), "/bin/sh", {"-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(out.combined, "out\nerr\n");
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().text(), "exit status 3");
  const ExitError* exit = base::As<ExitError>(out.status.error());
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->exit_code, 3);

  // The "sh" after the script becomes $0, so "$@" begins at "a b". printf repeats its format for
  // each argument, which makes the bars show where one argument ends.
  auto ok = CombinedOutput(Context::Background(), "/bin/sh",
                           {"-c", "printf '%s|' \"$@\"", "sh", "a b", "$HOME", ";"});
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok, "a b|$HOME|;|");  // arguments reach the program verbatim
}

TEST(ProcessTest, StartFailures) {
  Output missing = procx::Run(Context::Background(), "/nonexistent/tool", {});
  ASSERT_FALSE(missing.status);
  EXPECT_EQ(missing.status.error().text(),
            "fork/exec /nonexistent/tool: no such file or directory");
  EXPECT_NE(base::As<base::PathError>(missing.status.error()), nullptr);

  Output relative = procx::Run(Context::Background(), "sh", {"-c", "true"});
  ASSERT_FALSE(relative.status);
  EXPECT_EQ(relative.status.error().text(), "exec \"sh\": program path is not absolute");
}

TEST(ProcessTest, SignalAndLargeOutput) {
  // $$ is the shell's own process id, so the shell dies by the signal and has no exit status to
  // report.
  Output killed = procx::Run(Context::Background(), "/bin/sh", {"-c", "kill -TERM $$"});
  ASSERT_FALSE(killed.status);
  EXPECT_EQ(killed.status.error().text(), "signal: terminated");

  // More than a pipe buffer, and cut at the limit without blocking the child.
  Output big = procx::Run(Context::Background(), "/usr/bin/head", {"-c", "300000", "/dev/zero"},
                          {.max_output = 100000});
  EXPECT_TRUE(big.status);
  EXPECT_EQ(big.combined.size(), 100000u);
}

TEST(ProcessTest, DeadlineKillsTheChild) {
  // A child left alone would exit 0 after 30 s, which fails the checks below:
  // its own end is the failure guard, no clock is read.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  // Run must return before cancel is called, otherwise the context could end as cancelled instead
  // of by its deadline.
  Output out = procx::Run(ctx, "/bin/sleep", {"30"});
  cancel();
  ASSERT_FALSE(out.status);
  EXPECT_TRUE(base::Is(out.status.error(), base::ErrDeadlineExceeded));

  Output timed = procx::Run(Context::Background(), "/bin/sleep", {"30"},
                            {.timeout = std::chrono::milliseconds(50)});
  EXPECT_TRUE(base::Is(timed.status.error(), base::ErrDeadlineExceeded));

  // The context is already over before Run is called. /bin/true would exit 0, so the error can
  // only come from the context.
  auto [done, cancel_done] = Context::WithCancel(Context::Background());
  cancel_done();
  EXPECT_TRUE(base::Is(procx::Run(done, "/bin/true", {}).status.error(), base::ErrCanceled));
}

TEST(ProcessTest, StartLeavesTheProgramRunningWithItsArgumentsVerbatim) {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("procx-start-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // A shell would split this name at the space and the semicolon and expand $HOME, and the file
  // would not appear under this exact name.
  std::filesystem::path made = dir / "a b;$HOME";
  ASSERT_TRUE(Start("/usr/bin/touch", {made.string()}));
  // Start returns before the program has run; wait for it, boundedly.
  for (int i = 0; i < 500 && !std::filesystem::exists(made); ++i) {
    // 500 rounds of 20 ms give the program about ten seconds before the check below fails.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(std::filesystem::exists(made));
  std::filesystem::remove_all(dir);

  struct Case {
    const char* program;
    const char* error;
  } failures[] = {
      {"/nonexistent/opener", "exec /nonexistent/opener: program not found"},
      {"xdg-open", "exec \"xdg-open\": program path is not absolute"},
  };
  for (const Case& c : failures) {
    base::Status st = Start(c.program, {"x"});
    ASSERT_FALSE(st) << c.program;
    EXPECT_EQ(st.error().text(), c.error);
  }
}

}  // namespace
}  // namespace varlo::procx
