/*
 * Checks the activity log against a test database: the cap of 200 rows, ids that keep rising after
 * a clear, list order, result updates and the JSON text. The tests work through the log's own
 * calls and use raw SQL for row counts and for a row whose account does not exist.
 */
#include "internal/repo/agent_activities.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/repo/testdb.h"

namespace varlo::repo {
namespace {

using testing::Bg;
using testing::TestDB;

// Records differ only in their summary. ID and AccountEmail keep their defaults because Add
// ignores both.
AgentActivity Act(std::string summary) {
  return {.At = "2024-05-01T10:00:00Z",
          .Agent = "claude-code",
          .AccountID = "a_1",
          .Kind = "send",
          .Summary = std::move(summary),
          .ThreadID = "t_1",
          .DraftID = "d_1",
          .Result = "ok"};
}

TEST(AgentActivitiesTest, KeepsTheNewest200AndNeverReusesIds) {
  TestDB t;
  ASSERT_TRUE(t.ok());
  t.AddAccount("a_1", "amy@example.com");
  AgentActivities log = NewAgentActivities(t.db());

  // One more than the cap: the 201st Add deletes id 1, which leaves ids 2 to 201.
  for (int i = 1; i <= 201; ++i) {
    auto [id, st] = log.Add(Bg(), Act("s" + std::to_string(i)));
    ASSERT_TRUE(st) << st.error().text();
    ASSERT_EQ(id, i);
  }
  EXPECT_EQ(t.Int("SELECT COUNT(*) FROM agent_activity"), 200);
  EXPECT_EQ(t.Int("SELECT MIN(id) FROM agent_activity"), 2);
  EXPECT_EQ(t.Int("SELECT MAX(id) FROM agent_activity"), 201);

  ASSERT_TRUE(log.Clear(Bg()));
  // The table is empty at this point, so an id taken from the largest remaining row would start
  // again at 1; 202 shows that the numbering outlives the rows.
  auto [id, st] = log.Add(Bg(), Act("after clear"));
  ASSERT_TRUE(st);
  EXPECT_EQ(id, 202);
  auto list = log.List(Bg());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  AgentActivity want = Act("after clear");
  // List fills in the id and the email, so both must be set before whole records are compared.
  want.ID = 202;
  want.AccountEmail = "amy@example.com";
  EXPECT_EQ((*list)[0], want);
}

TEST(AgentActivitiesTest, ListNewestFirstWithResultsAndMissingAccounts) {
  TestDB t;
  ASSERT_TRUE(t.ok());
  t.AddAccount("a_1", "amy@example.com");
  AgentActivities log = NewAgentActivities(t.db());
  EXPECT_TRUE(log.List(Bg()).value().empty());

  auto [first, st1] = log.Add(Bg(), Act("one"));
  ASSERT_TRUE(st1);
  ASSERT_TRUE(log.Add(Bg(), Act("two")).second);
  ASSERT_TRUE(log.SetResult(Bg(), first, "failed"));
  ASSERT_TRUE(log.SetResult(Bg(), 999, "failed"));  // no row: no error

  // A row whose account row is gone (written with foreign keys off, as an
  // old database may hold) lists with an empty address.
  t.Exec("PRAGMA foreign_keys = OFF");
  // Inserted last, so it has the highest id and is listed first.
  t.Exec(
      "INSERT INTO agent_activity (at, agent, account_id, kind, summary) "
      "VALUES ('t', 'x', 'a_gone', 'triage', 'three')");
  t.Exec("PRAGMA foreign_keys = ON");

  auto list = log.List(Bg()).value();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Summary, "three");
  EXPECT_EQ(list[0].AccountEmail, "");
  EXPECT_EQ(list[1].Summary, "two");
  EXPECT_EQ(list[2].Result, "failed");
  EXPECT_EQ(list[2].AccountEmail, "amy@example.com");

  // An exact text comparison pins the key order as well as the values. list[2] is the oldest row,
  // the one SetResult changed.
  EXPECT_EQ(base::EncodeJSON(nlohmann::ordered_json(list[2])),
            R"({"id":1,"at":"2024-05-01T10:00:00Z","agent":"claude-code","account_id":"a_1",)"
            R"("account_email":"amy@example.com","kind":"send","summary":"one",)"
            R"("thread_id":"t_1","draft_id":"d_1","result":"failed"})");
}

}  // namespace
}  // namespace varlo::repo
