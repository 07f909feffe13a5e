/*
 * Runs sync passes of one account against fake providers and checks what they leave behind: the
 * status row, the tracker's errors and last sync time, the outbox and the log. Most pass tests
 * start from a harness whose mailbox is already filled, make a provider operation fail, and call
 * the pass directly, so its outcome can be read as soon as it returns. One test asks the folder
 * refresh schedule alone, with fixed times. The last tests run no pass: they hand batches to the
 * runner's notices and compare what the notifier got with what was logged.
 */
#include <gtest/gtest.h>

#include "internal/provider/providertest/capability_fakes.h"
#include "internal/service/runner/runnertest.h"
#include "internal/service/runner/sync_runner.h"

namespace varlo::service {
namespace {

using namespace testing;

// An account whose first pass (the initial fill) already ran.
class PassHarness : public Harness {
 public:
  PassHarness() {
    fake = AddAccount("a_1");
    fake->PutMessage(Msg("m1"));
    Build();
    // Taken from the built runner, so the passes use the provider the runner itself would use.
    provider = *runner->providerFor("a_1");
    Pass(true);
    // Comes after the fill, so the calls recorded from here on belong to the test.
    fake->ClearCalls();
  }
  // Runs on the test's own thread and takes the refresh decision as an argument, so neither the
  // poll task nor the schedule has a say.
  void Pass(bool refresh) {
    runner->runDeltaSyncAndDispatch(runner->contextFor("a_1"), "a_1", provider, refresh);
  }
  std::string Status() { return Text("SELECT status FROM accounts WHERE id = 'a_1'"); }
  std::vector<std::string> Errors() {
    std::vector<std::string> out;
    for (const auto& e : tracker->Snapshot().Errors) out.push_back(e.Label + ": " + e.Message);
    return out;
  }

  std::shared_ptr<providertest::FakeProvider> fake;
  ProviderPtr provider;
};

TEST(Pass, FolderRefreshIsDueEveryFifteenMinutesOrWhenForced) {
  folderRefreshSchedule s;
  const base::Time t0 = *base::ParseRFC3339("2024-05-02T10:00:00Z");
  s.succeeded("a_1", t0);
  // The limit is inclusive: after a success at 10:00 the refresh is not due at 10:14 but is at
  // 10:15. Force overrides the wait, and an account without a recorded success is due at once.
  EXPECT_FALSE(s.due("a_1", false, t0 + std::chrono::minutes(14)));
  EXPECT_TRUE(s.due("a_1", true, t0 + std::chrono::minutes(14)));
  EXPECT_TRUE(s.due("a_1", false, t0 + std::chrono::minutes(15)));
  EXPECT_TRUE(s.due("a_unknown", false, t0));
}

TEST(Pass, ThirdFailedFolderRefreshInARowBecomesThePassError) {
  PassHarness h;
  h.fake->FailAlways("ListFolders", base::Error::New("folders unavailable"));
  // A value the pass has to replace; otherwise the "ok" below could be left over from the initial
  // fill.
  h.t.Exec("UPDATE accounts SET status = 'syncing'");
  LogCapture log;
  h.Pass(true);
  // Two failures in a row are logged but stay out of the tracker.
  h.Pass(true);
  EXPECT_TRUE(h.Errors().empty());
  EXPECT_EQ(h.Status(), "ok");
  h.Pass(true);
  // The third and the fourth failure each become a pass error, hence two "persistent" lines and
  // two tracker entries for four logged attempts.
  h.Pass(true);
  std::string out = log.Take();
  for (int n = 1; n <= 4; ++n) {
    EXPECT_NE(out.find(base::Sprintf("folder refresh failed: attempt=%d", n)), std::string::npos);
  }
  EXPECT_EQ(Count(out, "persistent folder refresh failed: class=error"), 2);
  EXPECT_EQ(h.Errors(), (std::vector<std::string>{
                            "Syncing a_1@example.com: refresh folders: folders unavailable",
                            "Syncing a_1@example.com: refresh folders: folders unavailable"}));
  // The delta sync succeeded each time, so the failing folder list does not change the account's
  // status.
  EXPECT_EQ(h.Status(), "ok");
  EXPECT_FALSE(h.tracker->Snapshot().LastSyncedAt.empty());

  // A good refresh resets the count and clears the label's errors.
  h.fake->ClearFailures();
  h.Pass(true);
  EXPECT_TRUE(h.Errors().empty());
  h.fake->FailAlways("ListFolders", base::Error::New("folders unavailable"));
  // Counts as attempt one again. Had the count carried on from four, this failure would show up as
  // an error.
  h.Pass(true);
  EXPECT_TRUE(h.Errors().empty());
}

// (The engine itself writes the account status at the end of every pass.)
TEST(Pass, ThrottlingLeavesLastSyncAndHealthAlone) {
  // The two operations reach different branches: with ListFolders the pass succeeds and its
  // refresh is throttled, with ChangedSince the pass itself fails.
  struct Case {
    std::string op, line;
  } cases[] = {
      {"ListFolders", "folder refresh throttled; retrying next tick"},
      {"ChangedSince", "delta sync throttled; retrying next tick"},
  };
  for (const auto& c : cases) {
    PassHarness h;
    std::string last = h.tracker->Snapshot().LastSyncedAt;
    // Moves the clock far ahead, so a last sync written by the pass could not equal the remembered
    // one.
    h.SetNow("2030-01-01T00:00:00Z");
    // Wrapped with %w, so the runner has to find the throttle error inside another one.
    h.fake->FailAlways(c.op, base::Errorf("graph: too many requests: %w", provider::ErrThrottled));
    LogCapture log;
    h.Pass(true);
    EXPECT_NE(log.Take().find(c.line), std::string::npos) << c.op;
    EXPECT_EQ(h.tracker->Snapshot().LastSyncedAt, last) << c.op;
    EXPECT_TRUE(h.Errors().empty()) << c.op;
  }
}

TEST(Pass, FailuresMarkTheAccountAndASuccessClearsThem) {
  PassHarness h;
  // Fails a single call, so each pass below meets just the fault set right before it.
  h.fake->FailNext("ChangedSince", base::Error::New("server hiccup"));
  LogCapture log;
  h.Pass(false);
  EXPECT_EQ(h.Errors(), (std::vector<std::string>{"Syncing a_1@example.com: server hiccup"}));
  EXPECT_EQ(h.tracker->Snapshot().UnseenErrors, 1);

  h.fake->FailNext("ChangedSince",
                   base::Errorf("imap: login: %w", provider::ErrAuthenticationFailed));
  h.Pass(false);
  EXPECT_EQ(h.Status(), "auth-error");

  // With no fault left this pass succeeds: it resolves the errors under its label, and as a_1 was
  // the one failing account, markHealthy acknowledges the rest.
  h.Pass(false);
  EXPECT_EQ(h.Status(), "ok");
  auto snap = h.tracker->Snapshot();
  EXPECT_TRUE(snap.Errors.empty());
  EXPECT_EQ(snap.UnseenErrors, 0);
  std::string out = log.Take();
  EXPECT_NE(out.find("delta sync failed: class=error"), std::string::npos);
  EXPECT_NE(out.find("delta sync authentication failed: class=error"), std::string::npos);
}

// A pass that could not fetch every message leaves the account "syncing"
// and failing, with the messages named in the activity; the next pass that
// fetches them ends both.
TEST(Pass, APassThatCannotFetchSomeMessagesLeavesTheAccountSyncing) {
  Harness h;
  h.AddAccount("a_1");
  auto fake = std::make_shared<providertest::PartialFake>("a_1@example.com");
  fake->AddFolder({"INBOX", "Inbox", "", "inbox"});
  fake->AddFolder({"Sent", "Sent", "", "sent"});
  // Replaces the account's fake before the runner is built and asked for its provider, so the
  // passes run against the partial one.
  h.fakes["a_1"] = fake;
  h.Build();
  ProviderPtr provider = *h.runner->providerFor("a_1");
  auto pass = [&] {
    h.runner->runDeltaSyncAndDispatch(h.runner->contextFor("a_1"), "a_1", provider, false);
  };
  auto status = [&] { return h.Text("SELECT status FROM accounts WHERE id = 'a_1'"); };
  // Fills the empty mailbox first, so m1 and m2 arrive through a later delta sync and not the
  // initial fill.
  pass();
  ASSERT_EQ(status(), "ok");

  fake->PutMessage(Msg("m1"));
  fake->PutMessage(Msg("m2"));
  // Keyed by message id: m1 can still be fetched, which is why one message is stored below.
  fake->unfetchable.emplace("m2", base::Error::New("jmap fetch m2: response too large"));
  pass();
  EXPECT_EQ(status(), "syncing");
  auto errors = h.tracker->Snapshot().Errors;
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Message,
            "delta sync: 1 messages could not be fetched: message m2: jmap fetch m2: response too "
            "large");
  EXPECT_EQ(h.Int("SELECT COUNT(*) FROM messages"), 1);
  pass();  // still failing: still incomplete
  EXPECT_EQ(status(), "syncing");

  fake->unfetchable.clear();
  // Storing m2 now shows that the incomplete passes did not skip past it.
  pass();
  EXPECT_EQ(status(), "ok");
  EXPECT_EQ(h.Int("SELECT COUNT(*) FROM messages"), 2);
  EXPECT_TRUE(h.tracker->Snapshot().Errors.empty());
}

TEST(Pass, CancelledPassStillDispatchesAndLogsItsTiming) {
  PassHarness h;
  h.SetNow("2024-05-02T10:00:00Z");
  h.Enqueue("a_1", {"m1"}, "2024-05-02T10:00:00Z");
  auto [ctx, cancel] = base::Context::WithCancel(Bg());
  // Cancelled before the pass starts, so delta sync and dispatch both get a dead context.
  cancel();
  LogCapture log;
  h.runner->runDeltaSyncAndDispatch(ctx, "a_1", h.provider, false);
  std::string out = log.Take();
  size_t at = out.find("sync timing: refresh_folders=false ");
  ASSERT_NE(at, std::string::npos) << out;
  // Cut at the line's end, so quotes in later log lines are not read as stage names.
  std::string line = out.substr(at, out.find('\n', at) - at);
  // The engine reported no stage: only the runner's own marks.
  std::vector<std::string> names;
  // Steps from one opening quote to the next by way of the closing one. In "start"=3ms "after
  // sync"=0s the quote at 0 closes at 6, giving the five letters of start, and the search from 7
  // finds the next at 12.
  for (size_t q = line.find('"'); q != std::string::npos;
       q = line.find('"', line.find('"', q + 1) + 1)) {
    names.push_back(line.substr(q + 1, line.find('"', q + 1) - q - 1));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"start", "after sync", "dispatch lock", "dispatch"}))
      << line;
  EXPECT_NE(line.find(" total="), std::string::npos) << line;
  // Cancellation ends the activity entry without an error.
  EXPECT_TRUE(h.Errors().empty());
  // The action stays for the next pass.
  EXPECT_EQ(h.Int("SELECT COUNT(*) FROM outbox_actions"), 1);
}

TEST(Pass, StagesReachTheActivityEntryAndTheTimingLine) {
  PassHarness h;
  std::vector<std::string> stages;
  // The stage is read from inside the provider call, because the operation leaves the snapshot
  // when the pass ends.
  h.fake->OnCall("ChangedSince", [&](const providertest::Call&) {
    for (const auto& op : h.tracker->Snapshot().Operations) stages.push_back(op.Stage);
    return base::Status();
  });
  LogCapture log;
  h.Pass(false);
  std::string out = log.Take();
  ASSERT_EQ(stages.size(), 1u);
  EXPECT_FALSE(stages[0].empty());
  // The name seen in the activity must be the one timed, since one callback feeds both.
  EXPECT_NE(out.find(base::Sprintf("%q=", stages[0])), std::string::npos) << out;
  EXPECT_TRUE(h.tracker->Snapshot().Operations.empty());
}

// Up to three messages are announced one by one and four become a single notice with the count. Of
// the values tried, unset and "true" show notices, while "False" and "yes" count as off.
TEST(Notifications, BatchesBySizeAndHonourTheSetting) {
  struct Case {
    std::string setting;  // "" leaves it unset
    int count;
    std::vector<std::pair<notify::Category, int>> sent;
  } cases[] = {
      {"", 3, {{notify::kNewMail, 1}, {notify::kNewMail, 1}, {notify::kNewMail, 1}}},
      {"true", 4, {{notify::kNewMail, 4}}},
      {"false", 2, {}},
      {"False", 2, {}},
      {"yes", 2, {}},
  };
  for (const auto& c : cases) {
    Harness h;
    auto& r = h.Build();
    if (!c.setting.empty()) {
      h.t.Exec("INSERT INTO settings (key, value) VALUES ('notifications_enabled', ?)", c.setting);
    }
    LogCapture log;
    r.notices().batch(base::Context::Background(), notify::kNewMail, c.count);
    std::string out = log.Take();
    EXPECT_EQ(h.notifier->Sent(), c.sent) << c.setting << " " << c.count;
    // A switched-off setting is a normal outcome and leaves no log line.
    if (c.sent.empty()) EXPECT_EQ(out.find("notification"), std::string::npos) << out;
  }
}

TEST(Notifications, FailuresAndUnreadableSettingAreOnlyLogged) {
  Harness h;
  auto& r = h.Build();
  h.notifier->fail = base::Error::New("no daemon");
  LogCapture log;
  // Two messages are below the batching size, so two notices are tried and both fail: failed=2.
  r.notices().batch(base::Context::Background(), notify::kNewMail, 2);
  // Makes reading the setting itself fail from here on.
  h.t.Exec("DROP TABLE settings");
  r.notices().batch(base::Context::Background(), notify::kSnoozedMail, 0);  // reads nothing at all
  r.notices().batch(base::Context::Background(), notify::kSnoozedMail, 5);
  std::string out = log.Take();
  EXPECT_NE(out.find("notification delivery completed: category=new-mail outcome=failed "
                     "notification_count=2 succeeded=0 failed=2 retry=false class=error"),
            std::string::npos)
      << out;
  // One line and not two: the empty batch returned before it reached the missing table.
  EXPECT_EQ(Count(out, "notification delivery stopped:"), 1) << out;
  EXPECT_EQ(out.find("outcome=succeeded"), std::string::npos) << out;
  EXPECT_NE(out.find("notification delivery stopped: category=snoozed-mail stage=preference "
                     "outcome=failed item_count=5 notification_count=0 retry=false class="),
            std::string::npos)
      << out;
}

// With no notifier at all nothing is shown, and the batch says so.
TEST(Notifications, NoNotifierIsNoDelivery) {
  Harness h;
  auto& r = h.Build();
  // Takes away the notifier that Build installed; the batch must count a failed delivery instead
  // of calling through null.
  r.SetNotifier(nullptr);
  LogCapture log;
  r.notices().batch(base::Context::Background(), notify::kNewMail, 1);
  std::string out = log.Take();
  EXPECT_NE(out.find("notification delivery completed: category=new-mail outcome=failed "
                     "notification_count=1 succeeded=0 failed=1 retry=false class=error"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace varlo::service
