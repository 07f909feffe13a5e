/*
 * Keeps a queue of message changes per account in the sync_backlog table. Record and Keep both go
 * through merge, which flattens the three lists into tagged rows and upserts them in chunks inside
 * the caller's transaction; Record also writes the sync token in that transaction. List splits the
 * rows back into three lists, and Remove and Clear delete them. The rule for combining two changes
 * of one message lives in the SQL conflict clause, not in C++.
 */
#include "internal/repo/sync_backlog.h"

#include <utility>

#include "internal/repo/messages.h"

namespace varlo::repo {

namespace {

// Rows per insert: a delta can name tens of thousands of messages, and one
// multi-row statement per chunk keeps Record from preparing a statement per
// id. Three parameters a row stays far below SQLite's parameter limit.
constexpr size_t kRecordChunk = 300;

// Rows of one multi-row insert are applied in order, so an id that stands
// twice in one call (or in two lists) merges exactly as two calls would.
std::string RecordSQL(size_t rows) {
  std::string sql = "INSERT INTO sync_backlog (account_id, provider_id, change) VALUES ";
  for (size_t i = 0; i < rows; ++i) sql += i == 0 ? "(?, ?, ?)" : ", (?, ?, ?)";
  // sync_backlog.change is the stored value and excluded.change the incoming one: created then
  // updated stays created, while created then destroyed becomes destroyed.
  sql +=
      " ON CONFLICT (account_id, provider_id) DO UPDATE SET change = "
      "CASE WHEN sync_backlog.change = 'created' AND excluded.change = 'updated' "
      "THEN 'created' ELSE excluded.change END";
  return sql;
}

}  // namespace

namespace {

// Needs an open transaction: an error in a later chunk returns at once and relies on the rollback
// to undo the earlier chunks.
base::Status merge(const base::Context& ctx, db::Tx& tx, std::string_view account_id,
                   const Backlog& backlog) {
  // Holds pointers to the ids instead of copies, so backlog must stay unchanged until the last
  // chunk is bound. Fill order matters: an id in both Created and Destroyed ends as destroyed.
  std::vector<std::pair<const std::string*, std::string_view>> changes;
  changes.reserve(backlog.Len());
  for (const auto& id : backlog.Created) changes.emplace_back(&id, "created");
  for (const auto& id : backlog.Updated) changes.emplace_back(&id, "updated");
  for (const auto& id : backlog.Destroyed) changes.emplace_back(&id, "destroyed");
  // Built once for the full chunks; only a shorter last chunk needs its own text. 700 changes take
  // two statements of 300 rows and one of 100.
  const std::string full = RecordSQL(kRecordChunk);
  for (const auto& chunk : db::Chunks(changes, kRecordChunk)) {
    db::Args args;
    for (const auto& [id, change] : chunk) args.Add(account_id).Add(*id).Add(change);
    TRY(tx.ExecArgs(ctx, chunk.size() == kRecordChunk ? full : RecordSQL(chunk.size()), args));
  }
  return base::Ok();
}

}  // namespace

base::Status SyncBacklog::Record(const base::Context& ctx, std::string_view account_id,
                                 std::string_view token, const Backlog& backlog) {
  return db::WithTx(ctx, *q_, [&](db::Tx& tx) -> base::Status {
    TRY(merge(ctx, tx, account_id, backlog));
    TRY(tx.Exec(ctx, "UPDATE accounts SET sync_token = ? WHERE id = ?", token, account_id));
    return base::Ok();
  });
}

base::Status SyncBacklog::Keep(const base::Context& ctx, std::string_view account_id,
                               const Backlog& backlog) {
  // With no token to store, an empty backlog needs no transaction. Record can't take this
  // shortcut.
  if (backlog.Len() == 0) return base::Ok();
  return db::WithTx(
      ctx, *q_, [&](db::Tx& tx) -> base::Status { return merge(ctx, tx, account_id, backlog); });
}

base::Result<Backlog> SyncBacklog::List(const base::Context& ctx, std::string_view account_id) {
  // A conflict updates only the change column, so seq still reflects when the message was first
  // recorded.
  auto rows = TRY(q_->Query(
      ctx, "SELECT provider_id, change FROM sync_backlog WHERE account_id = ? ORDER BY seq",
      account_id));
  Backlog out;
  while (rows.Next()) {
    std::string id, change;
    TRY(rows.Scan(id, change));
    if (change == "created") {
      out.Created.push_back(std::move(id));
    } else if (change == "updated") {
      out.Updated.push_back(std::move(id));
    } else {
      // merge writes just three values, so what remains here is "destroyed".
      out.Destroyed.push_back(std::move(id));
    }
  }
  TRY(rows.Err());
  return out;
}

base::Status SyncBacklog::Remove(const base::Context& ctx, std::string_view account_id,
                                 const std::vector<std::string>& provider_ids) {
  if (provider_ids.empty()) return base::Ok();
  // One transaction spans all chunks, so a failure in a later one also restores the rows deleted
  // before it.
  return db::WithTx(ctx, *q_, [&](db::Tx& tx) -> base::Status {
    for (const auto& chunk : db::Chunks(provider_ids)) {
      TRY(tx.Exec(ctx,
                  "DELETE FROM sync_backlog WHERE account_id = ? AND provider_id IN (" +
                      placeholders(chunk.size()) + ")",
                  account_id, chunk));
    }
    return base::Ok();
  });
}

base::Status SyncBacklog::Clear(const base::Context& ctx, std::string_view account_id) {
  TRY(q_->Exec(ctx, "DELETE FROM sync_backlog WHERE account_id = ?", account_id));
  return base::Ok();
}

}  // namespace varlo::repo
