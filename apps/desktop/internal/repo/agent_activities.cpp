/*
 * Stores the agent activity log through a querier it does not own and turns its records into JSON.
 * Adding is two statements, an insert and then a trim by row id, so listing can read the whole
 * table without a limit. The account email is joined in at read time and is not stored with the
 * log row.
 */
#include "internal/repo/agent_activities.h"

#include <nlohmann/json.hpp>

namespace varlo::repo {

// nlohmann finds this overload by argument-dependent lookup. The ordered type writes keys in the
// order given here, so moving an entry changes the encoded text.
void to_json(nlohmann::ordered_json& j, const AgentActivity& a) {
  j = nlohmann::ordered_json{{"id", a.ID},
                             {"at", a.At},
                             {"agent", a.Agent},
                             {"account_id", a.AccountID},
                             {"account_email", a.AccountEmail},
                             {"kind", a.Kind},
                             {"summary", a.Summary},
                             {"thread_id", a.ThreadID},
                             {"draft_id", a.DraftID},
                             {"result", a.Result}};
}

// No transaction is opened here, so a failed trim does not undo the insert. With ids 1 to 201
// present, offset 200 lands on id 1, and the delete leaves 2 to 201.
std::pair<int64_t, base::Status> AgentActivities::Add(const base::Context& ctx,
                                                      const AgentActivity& a) {
  auto inserted =
      q_->Exec(ctx,
               "INSERT INTO agent_activity (at, agent, account_id, kind, summary, "
               "thread_id, draft_id, result) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
               a.At, a.Agent, a.AccountID, a.Kind, a.Summary, a.ThreadID, a.DraftID, a.Result);
  if (!inserted) return {0, inserted.error()};
  const int64_t id = inserted->last_insert_id;
  // The row at offset 200 in newest-first order is the newest one to drop;
  // with 200 rows or fewer there is none and nothing is deleted.
  auto trimmed = q_->Exec(ctx,
                          "DELETE FROM agent_activity WHERE id <= (SELECT id FROM agent_activity "
                          "ORDER BY id DESC LIMIT 1 OFFSET ?)",
                          kAgentActivityKeep);
  if (!trimmed) return {id, trimmed.error()};
  return {id, base::Ok()};
}

base::Status AgentActivities::SetResult(const base::Context& ctx, int64_t id,
                                        std::string_view result) {
  // Later Adds may already have trimmed the row away; the update then matches nothing.
  TRY(q_->Exec(ctx, "UPDATE agent_activity SET result = ? WHERE id = ?", result, id));
  return base::Ok();
}

base::Result<std::vector<AgentActivity>> AgentActivities::List(const base::Context& ctx) {
  // The LEFT JOIN keeps entries whose account is gone, and COALESCE turns their NULL email into
  // text. The column order must match the Scan call below.
  db::Rows rows = TRY(q_->Query(
      ctx,
      "SELECT g.id, g.at, g.agent, g.account_id, COALESCE(a.email, ''), g.kind, g.summary, "
      "g.thread_id, g.draft_id, g.result FROM agent_activity g "
      "LEFT JOIN accounts a ON a.id = g.account_id ORDER BY g.id DESC"));
  std::vector<AgentActivity> out;
  while (rows.Next()) {
    AgentActivity a;
    TRY(rows.Scan(a.ID, a.At, a.Agent, a.AccountID, a.AccountEmail, a.Kind, a.Summary, a.ThreadID,
                  a.DraftID, a.Result));
    out.push_back(std::move(a));
  }
  // The end of the loop does not tell a finished read from a broken one; without this check a
  // cut-off list would pass as complete.
  TRY(rows.Err());
  return out;
}

base::Status AgentActivities::Clear(const base::Context& ctx) {
  TRY(q_->Exec(ctx, "DELETE FROM agent_activity"));
  return base::Ok();
}

}  // namespace varlo::repo
