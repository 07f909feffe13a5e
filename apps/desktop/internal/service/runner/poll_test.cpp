/*
 * Drives a real runner and engine against fake providers to check when passes start, merge or are
 * refused, and what the poll loop does at start and on each tick. Passes run in the background, so
 * a test waits on recorded calls or events, then closes the runner before its final checks. Gate
 * holds a pass inside a provider call, which lets requests arrive while it is surely running.
 */
#include <gtest/gtest.h>

#include <future>
#include <latch>

#include "internal/repo/snoozes.h"
#include "internal/service/runner/runnertest.h"
#include "internal/service/runner/sync_runner.h"

namespace varlo::service {
namespace {

using namespace testing;

// Blocks a provider operation until the test opens the gate.
class Gate {
 public:
  // Reports its arrival before blocking, so the test knows the pass is inside the call. The latch
  // has a single count, so a Gate serves one Wait only.
  base::Status Wait() {
    entered_.count_down();
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return open_; });
    return {};
  }
  // try_wait may return false even when the count is zero, so this is to be polled, not asked
  // once.
  bool Entered() { return entered_.try_wait(); }
  void Open() {
    {
      std::lock_guard l(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::latch entered_{1};
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(Poll, ForcedRequestsDuringAPassYieldOneForcedRerunAndPlainOnesNone) {
  Harness h;
  auto fake = h.AddAccount("a_1");
  auto& r = h.Build();
  Gate gate;
  fake->OnCall("CurrentState", [&](const providertest::Call&) { return gate.Wait(); });
  r.SyncNow("a_1");
  // The requests below must find the account in syncing_; sent earlier, they could not be told
  // from requests to an idle account.
  ASSERT_TRUE(WaitUntil([&] { return gate.Entered(); }));
  r.ForceSyncNow("a_1");
  r.ForceSyncNow("a_1");
  r.ForceSyncNow("a_1");
  r.SyncNow("a_1");
  size_t folder_lists = fake->CallCount("ListFolders");
  gate.Open();
  // The initial fill, then exactly one forced delta pass with a folder refresh.
  ASSERT_TRUE(WaitUntil([&] { return fake->CallCount("ChangedSince") == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return fake->CallCount("ListFolders") > folder_lists; }));
  ASSERT_TRUE(r.Close(30s));
  // Four requests came during the pass. The three forced ones merged into one rerun and the plain
  // one added nothing, hence one delta call beside the single initial fill.
  EXPECT_EQ(fake->CallCount("ChangedSince"), 1u);
  EXPECT_EQ(fake->CallCount("CurrentState"), 1u);
}

TEST(Poll, BlockedAccountsGetNoPassAndNoRememberedForce) {
  Harness h;
  auto fake = h.AddAccount("a_1");
  auto& r = h.Build();
  // Stopping leaves the account blocked, so beginSync refuses both requests before it looks at the
  // force flag.
  EXPECT_TRUE(r.stopAndWait("a_1"));
  r.SyncNow("a_1");
  r.ForceSyncNow("a_1");
  ASSERT_TRUE(r.Close(30s));
  EXPECT_TRUE(fake->Calls().empty());
}

TEST(Poll, DemoModeRunsNoPassesButStillDispatches) {
  Harness h;
  auto fake = h.AddAccount("a_1");
  auto& r = h.Build(/*demo=*/true);
  h.SetNow("2024-05-02T10:00:00Z");
  // Due at exactly the clock's time, which already counts as due.
  h.Enqueue("a_1", {"m1"}, "2024-05-02T10:00:00Z");
  r.StartPolling(Bg());
  r.SyncNow("a_1");
  r.ForceSyncNow("a_1");
  r.DispatchNow("a_1");
  ASSERT_TRUE(WaitUntil([&] { return fake->CallCount("ApplyAction") == 1; }));
  ASSERT_TRUE(r.Close(30s));
  EXPECT_EQ(fake->CallCount("CurrentState") + fake->CallCount("ChangedSince"), 0u);
}

TEST(Poll, MissingKeychainItemSetsAuthErrorAndStillEmits) {
  Harness h;
  h.AddAccount("a_1");
  ASSERT_TRUE(h.secrets.Delete("a_1"));
  auto& r = h.Build();
  r.SyncNow("a_1");
  // The event is sent after the status is written, so once it is seen the row can be checked.
  ASSERT_TRUE(
      WaitUntil([&] { return h.shell->Count(R"(sync:updated {"account_id":"a_1"})") == 1; }));
  ASSERT_TRUE(r.Close(30s));
  EXPECT_EQ(h.Text("SELECT status FROM accounts WHERE id = 'a_1'"), "auth-error");
}

// At start: delayed actions are committed, due snoozes woken and only then
// the passes run, whose dispatch carries both out. The newest of two quick
// interval changes sets the next tick.
TEST(Poll, StartSweepsBeforeThePassesThenTicksAtTheNewestInterval) {
  Harness h;
  auto fake = h.AddAccount("a_1");
  fake->AddFolder({"Snoozed", "Snoozed", "", "custom"});
  h.t.Exec("UPDATE accounts SET snoozed_folder_provider_id = 'Snoozed'");
  for (std::string id : {"s1", "s2"}) {
    auto m = Msg(id, false);
    m.FolderProviderIDs = {"Snoozed"};
    fake->PutMessage(m);
  }
  // Filling the store first makes the runner's passes delta passes, so each shows as a
  // ChangedSince call. The calls made here are cleared below to keep them out of the count.
  ASSERT_TRUE(h.engine->InitialSync(Bg(), "a_1", *fake));
  for (std::string thread : {"th-s1", "th-s2"}) {
    ASSERT_TRUE(repo::Snoozes(h.t.db()).Upsert(Bg(), {"a_1", thread, "2024-05-02T10:00:00Z"}));
  }
  fake->ClearCalls();
  h.SetNow("2024-05-02T10:00:00Z");
  auto& r = h.Build();
  // Due five seconds after the test clock, which does not move: it goes out only because the start
  // commits delayed actions.
  h.Enqueue("a_1", {"m-delayed"}, "2024-05-02T10:00:05Z");

  r.UpdatePollInterval(1h);
  r.UpdatePollInterval(10ms);
  LogCapture log;
  r.StartPolling(Bg());
  // A second tick means the 10 ms interval won over the hour.
  ASSERT_TRUE(WaitUntil([&] { return fake->CallCount("ChangedSince") >= 2; }));
  ASSERT_TRUE(r.Close(30s));
  std::string out = log.Take();
  EXPECT_NE(out.find("delayed outbox actions committed on start: accounts=1"), std::string::npos);
  EXPECT_NE(out.find("notification delivery attempted: category=snoozed-mail item_count=2 "
                     "notification_count=2"),
            std::string::npos)
      << out;
  // Two woken threads are few enough to be shown one by one, so there are two notices of one item,
  // not one of two.
  EXPECT_EQ(h.notifier->Sent(), (std::vector<std::pair<notify::Category, int>>{
                                    {notify::kSnoozedMail, 1}, {notify::kSnoozedMail, 1}}));

  std::vector<std::string> kinds;
  for (const auto& c : fake->CallsOf("ApplyAction")) kinds.push_back(c.Action->Kind);
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "unsnooze"), kinds.end());
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "mark_read"), kinds.end());
  // The first pass already carried the woken snoozes to the server.
  auto calls = fake->Calls();
  // The list's size stands for "not found", so a missing unsnooze fails the comparison below. For
  // the calls ChangedSince, ApplyAction (unsnooze), ChangedSince, unsnoozed is 1 and second_pass
  // is 2.
  size_t unsnoozed = calls.size(), second_pass = calls.size(), passes = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].Op == "ChangedSince" && ++passes == 2) second_pass = i;
    if (calls[i].Op == "ApplyAction" && calls[i].Action->Kind == "unsnooze" &&
        unsnoozed == calls.size()) {
      unsnoozed = i;
    }
  }
  EXPECT_LT(unsnoozed, second_pass);
}

}  // namespace
}  // namespace varlo::service
