/*
 * Keeps one row per recorded draft and moves it between states with single UPDATE statements. Each
 * transition names its allowed starting states in the WHERE clause, so check and change are one
 * step and no read comes first. A transition that matched nothing returns the same status as one
 * that did; a caller that needs to know must read the row with Get.
 */
#include "internal/repo/agent_drafts.h"

#include <optional>

namespace varlo::repo {

// The queue and sent times are not set here and start as NULL, which the COALESCE in MarkQueued
// and MarkSent relies on.
base::Status AgentDrafts::Record(const base::Context& ctx, std::string_view draft_id,
                                 std::string_view account_id, std::string_view agent,
                                 std::string_view created_at) {
  TRY(q_->Exec(ctx,
               "INSERT INTO agent_drafts (draft_id, account_id, agent, status, created_at) "
               "VALUES (?, ?, ?, 'draft', ?)",
               draft_id, account_id, agent, created_at));
  return base::Ok();
}

base::Result<AgentDraft> AgentDrafts::Get(const base::Context& ctx, std::string_view draft_id) {
  AgentDraft d;
  // Both columns can be NULL, so they are read through optionals and then flattened to empty
  // strings.
  std::optional<std::string> queued_at, sent_at;
  TRY(q_->QueryRow(ctx,
                   "SELECT draft_id, account_id, agent, status, created_at, queued_at, sent_at "
                   "FROM agent_drafts WHERE draft_id = ?",
                   draft_id)
          .Scan(d.DraftID, d.AccountID, d.Agent, d.Status, d.CreatedAt, queued_at, sent_at));
  d.QueuedAt = queued_at.value_or("");
  d.SentAt = sent_at.value_or("");
  return d;
}

base::Status AgentDrafts::MarkQueued(const base::Context& ctx, std::string_view draft_id,
                                     std::string_view account_id, std::string_view queued_at) {
  // COALESCE keeps the first queue time: queued at 10:02 and again at 10:03, the row still says
  // 10:02, while the account takes the newer value.
  TRY(q_->Exec(ctx,
               "UPDATE agent_drafts SET status = 'queued', account_id = ?, "
               "queued_at = COALESCE(queued_at, ?) "
               "WHERE draft_id = ? AND status IN ('draft', 'queued')",
               account_id, queued_at, draft_id));
  return base::Ok();
}

base::Status AgentDrafts::Unqueue(const base::Context& ctx, std::string_view draft_id) {
  // Clearing the time takes the row out of QueuedSince and lets the next MarkQueued store a fresh
  // one.
  TRY(q_->Exec(ctx,
               "UPDATE agent_drafts SET status = 'draft', queued_at = NULL "
               "WHERE draft_id = ? AND status = 'queued'",
               draft_id));
  return base::Ok();
}

base::Status AgentDrafts::MarkSent(const base::Context& ctx, std::string_view draft_id,
                                   std::string_view sent_at) {
  // The queue time is left alone, so a queued draft still counts in QueuedSince after it is sent.
  TRY(q_->Exec(ctx,
               "UPDATE agent_drafts SET status = 'sent', sent_at = COALESCE(sent_at, ?) "
               "WHERE draft_id = ? AND status IN ('draft', 'queued')",
               sent_at, draft_id));
  return base::Ok();
}

base::Status AgentDrafts::MarkDiscarded(const base::Context& ctx, std::string_view draft_id) {
  // A queued row is not matched, so a discard cannot override a send already asked for.
  TRY(q_->Exec(
      ctx, "UPDATE agent_drafts SET status = 'discarded' WHERE draft_id = ? AND status = 'draft'",
      draft_id));
  return base::Ok();
}

base::Status AgentDrafts::MarkVanished(const base::Context& ctx, std::string_view draft_id) {
  TRY(q_->Exec(
      ctx, "UPDATE agent_drafts SET status = 'discarded' WHERE draft_id = ? AND status = 'queued'",
      draft_id));
  return base::Ok();
}

base::Result<QueuedCount> AgentDrafts::QueuedSince(const base::Context& ctx,
                                                   std::string_view account_id,
                                                   std::string_view since) {
  QueuedCount out;
  // The filter looks at the queue time and not the status, so sent and vanished rows count too.
  // MIN over no rows is NULL, hence the COALESCE. Times compare as text, so callers must keep to
  // one format: "10:00:00.5Z" sorts before "10:00:00Z".
  TRY(q_->QueryRow(ctx,
                   "SELECT COUNT(*), COALESCE(MIN(queued_at), '') FROM agent_drafts "
                   "WHERE account_id = ? AND queued_at IS NOT NULL AND queued_at >= ?",
                   account_id, since)
          .Scan(out.count, out.oldest));
  return out;
}

base::Status AgentDrafts::Prune(const base::Context& ctx, std::string_view cutoff) {
  // Queued rows stay however old they are. A deleted row also leaves QueuedSince, so a draft
  // created before the cutoff but sent within the counted period would drop out of the count.
  TRY(q_->Exec(ctx,
               "DELETE FROM agent_drafts WHERE created_at < ? "
               "AND status IN ('sent', 'discarded', 'draft')",
               cutoff));
  return base::Ok();
}

}  // namespace varlo::repo
