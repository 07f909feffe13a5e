/*
 * Checks the exact wording of the activity summaries, then drives the recorder through a Backend
 * on a test database. The recording test shares one account, one fixed clock and one fake shell
 * across its steps, so their order matters: the first row goes in while the shell lookup still
 * gives null, the second once it gives the fake. The ids handed back by record serve the later
 * result updates and the final row comparison.
 */
#include "internal/agentserver/activity.h"

#include <stdlib.h>
#include <time.h>

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/repo/testdb.h"

namespace varlo::agentserver {
namespace {

TEST(ActivityTest, Summaries) {
  struct Case {
    std::string got, want;
  };
  // Between them the rows cover the wording branches: 1 takes the singular and 0 the plural,
  // quotes and tabs inside a subject come out escaped, and "tomorrow" is no timestamp, so it
  // passes through unchanged.
  const Case cases[] = {
      {draftSummary("new", "", 1), "Drafted (no subject) to 1 recipient"},
      {draftSummary("new", "Plan \"B\"", 0), R"(Drafted "Plan \"B\"" to 0 recipients)"},
      {draftSummary("reply", "Re: lunch", 3), R"(Drafted a reply "Re: lunch")"},
      {draftSummary("reply_all", "", 3), "Drafted a reply (no subject)"},
      {draftSummary("forward", "Fwd: x", 2), R"(Drafted a forward "Fwd: x" to 2 recipients)"},
      {sendSummary("Hi\tthere", 1), R"(Sent "Hi\tthere" to 1 recipient)"},
      {discardSummary("Notes"), R"(Discarded the draft "Notes")"},
      {triageSummary("archive", 2, "", ""), "Archived 2 threads"},
      {triageSummary("trash", 1, "", ""), "Moved 1 thread to the trash"},
      {triageSummary("read", 3, "", ""), "Marked 3 threads read"},
      {triageSummary("unread", 1, "", ""), "Marked 1 thread unread"},
      {triageSummary("move", 4, "Receipts/2026", ""), R"(Moved 4 threads to "Receipts/2026")"},
      {triageSummary("unsnooze", 1, "", ""), "Unsnoozed 1 thread"},
      {triageSummary("snooze", 1, "", "tomorrow"), "Snoozed 1 thread until tomorrow"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ActivityTest, SnoozeTimeInTheLocalZone) {
  // Set before any other thread of this test reads the zone.
  const char* old = getenv("TZ");
  // Copied before setenv, which may overwrite the storage that getenv points into; afterwards old
  // is only tested for null.
  std::string saved = old ? old : "";
  setenv("TZ", "Asia/Kolkata", 1);  // +05:30, no daylight saving
  tzset();
  // 20:45 UTC plus 5:30 is 02:15 on the next day, so a summary left in UTC would differ in both
  // date and time.
  EXPECT_EQ(triageSummary("snooze", 2, "", "2026-12-16T20:45:00Z"),
            "Snoozed 2 threads until 2026-12-17 02:15");
  // A variable that was absent before is removed again rather than left set, and tzset makes the C
  // library take up the restored zone for later tests.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

struct FakeShell : service::ShellContext {
  std::mutex mu;
  std::vector<std::string> events;
  void Emit(std::string_view event, const nlohmann::ordered_json& data) override {
    std::lock_guard l(mu);
    events.push_back(std::string(event) + " " + data.dump());
  }
};

TEST(ActivityTest, RecordThroughTheBackend) {
  repo::testing::TestDB t;
  ASSERT_TRUE(t.ok());
  t.Exec(
      "INSERT INTO accounts (id, kind, email, keychain_ref) VALUES ('a1', 'gmail', 'a@x.org', "
      "'kc')");
  auto shell = std::make_shared<FakeShell>();
  std::shared_ptr<service::ShellContext> current;  // no window yet
  // The lambda holds current by reference, so assigning it later gives this same recorder a shell
  // without building a new one.
  auto recorder = std::make_shared<agentActivityRecorder>(repo::NewAgentActivities(t.db()),
                                                          [&] { return current; });
  Backend b;
  b.Activity = recorder;
  // The fraction .75 shows that stored times carry whole seconds: the row below reads 10:00:00Z.
  b.Clock = base::FixedClock(base::ParseRFC3339("2026-12-16T10:00:00.75Z").value());

  // Before the window exists: stored, no event.
  int64_t first = b.record("", "a1", kActivityDraft, draftSummary("new", "", 1), "", "d1", "ok");
  ASSERT_GT(first, 0);
  EXPECT_TRUE(shell->events.empty());

  current = shell;
  int64_t sent =
      b.record("Claude Code", "a1", kActivitySend, sendSummary("Hi", 2), "", "d1", "queued");
  ASSERT_GT(sent, first);
  b.setActivityResult(sent, "sent");
  b.setActivityResult(0, "sent");  // a row that was never stored: nothing
  // One event for the second row and one for its result change; the first row and the update for
  // id 0 add none.
  EXPECT_EQ(shell->events,
            (std::vector<std::string>{"agents:activity null", "agents:activity null"}));

  auto rows = repo::NewAgentActivities(t.db()).List(repo::testing::Bg());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  // The newest row is listed first, so the earlier one sits at index 1. Its empty agent name was
  // stored as "Script", and its address came from the accounts row, as record was given only the
  // id.
  EXPECT_EQ((*rows)[1],
            (repo::AgentActivity{first, "2026-12-16T10:00:00Z", "Script", "a1", "a@x.org", "draft",
                                 "Drafted (no subject) to 1 recipient", "", "d1", "ok"}));
  EXPECT_EQ((*rows)[0].Agent, "Claude Code");
  EXPECT_EQ((*rows)[0].Result, "sent");

  // A row that cannot be stored (its account is gone) gives 0 and no
  // event; the request goes on.
  EXPECT_EQ(b.record("", "missing", kActivityDraft, "x", "", "", "ok"), 0);
  EXPECT_EQ(shell->events.size(), 2u);

  // Without a recorder nothing is recorded.
  EXPECT_EQ(Backend{}.record("", "a1", kActivityDraft, "x", "", "", "ok"), 0);
}

}  // namespace
}  // namespace varlo::agentserver
