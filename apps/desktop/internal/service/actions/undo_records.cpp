// Undo records: the snapshot an undoable action takes, its delayed rows,
// early commits, and Undo.
#include "internal/service/actions/undo_records.h"

#include <set>

#include "internal/logging/logging.h"
#include "internal/service/actions/actions.h"

namespace varlo::service {

// Old records are purged only here, so one may outlive its TTL until the next action is stored.
// The comparison is strict: a record exactly 60 seconds old stays. The action id becomes the key,
// so the delayed row must already be written.
void undoRecords::put(undoRecord record, base::Time now) {
  std::lock_guard lock(mu_);
  std::erase_if(records_,
                [&](const auto& entry) { return now - entry.second.createdAt > kUndoRecordTTL; });
  std::string token = record.actionID;
  records_[token] = std::move(record);
}

// Finding and erasing happen under one lock, so when two callers use the same token only one gets
// the record.
std::optional<undoRecord> undoRecords::take(const std::string& token) {
  std::lock_guard lock(mu_);
  auto it = records_.find(token);
  if (it == records_.end()) return std::nullopt;
  undoRecord record = std::move(it->second);
  records_.erase(it);
  return record;
}

// Moves out each match and leaves the rest. The predicate runs with the mutex held, so it must not
// call back into this object, which would deadlock.
std::vector<undoRecord> undoRecords::takeMatching(
    const std::function<bool(const undoRecord&)>& pred) {
  std::lock_guard lock(mu_);
  std::vector<undoRecord> out;
  for (auto it = records_.begin(); it != records_.end();) {
    if (pred(it->second)) {
      out.push_back(std::move(it->second));
      it = records_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

// Must run before the action changes the thread locally, as the snapshot is read from the store.
// The record is only returned, not stored, so an error in a later step leaves no token behind.
base::Result<undoRecord> Actions::beginUndoable(const base::Context& ctx, std::string_view kind,
                                                const model::Thread& thread) {
  // Commits the thread's earlier action first. Otherwise undoing that one later would overwrite
  // the effect of the new one.
  TRY(commitThreadPending(ctx, thread));
  undoRecord record;
  record.kind = std::string(kind);
  record.accountID = thread.AccountID;
  record.threadID = thread.ID;
  record.threadProviderID = thread.ProviderID;
  record.createdAt = clock_();
  auto ids = TRY(messages_.GetProviderIDsByThread(ctx, thread.ID));
  auto folders = TRY(messages_.FolderIDsByProviderIDs(ctx, thread.AccountID, ids));
  auto states = TRY(messages_.ReadStateByProviderIDs(ctx, thread.AccountID, ids));
  for (auto& [id, folder_ids] : folders) {
    repo::MessageState& s = record.messages[id];
    s.FolderIDs = std::move(folder_ids);
    auto it = states.find(id);
    // A message with no read state found counts as read.
    s.Unread = it != states.end() && it->second.Unread;
  }
  auto snooze = TRY(snoozes_.Get(ctx, thread.AccountID, thread.ProviderID));
  // When there is no snooze row, snoozed stays false, and Undo then deletes whatever row the
  // action added.
  if (snooze) {
    record.snooze = *snooze;
    record.snoozed = true;
  }
  return record;
}

// Uses the record's due time, so enqueueUndoable has to set it before another row is added.
base::Result<std::string> Actions::enqueueDelayed(
    const base::Context& ctx, const undoRecord& record, std::string_view kind,
    const std::vector<std::string>& message_ids, const std::string& add_folder,
    const std::optional<std::vector<std::string>>& remove_folders) {
  return outbox_.Enqueue(ctx, actionRow(record.accountID, kind, add_folder, message_ids,
                                        remove_folders, record.dueAt));
}

base::Status Actions::enqueueUndoable(
    const base::Context& ctx, undoRecord& record, const std::vector<std::string>& message_ids,
    const std::string& add_folder, const std::optional<std::vector<std::string>>& remove_folders) {
  // Set once per action, so a second row added by enqueueUndoableRead carries the same deadline as
  // the main one.
  record.dueAt = runner_->undoableAt();
  record.actionID =
      TRY(enqueueDelayed(ctx, record, record.kind, message_ids, add_folder, remove_folders));
  return base::Ok();
}

base::Status Actions::enqueueUndoableRead(const base::Context& ctx, undoRecord& record,
                                          const std::vector<std::string>& message_ids) {
  // Keeping this id makes outboxIDs return two ids, so committing and undoing treat both rows as
  // one action.
  record.readActionID =
      TRY(enqueueDelayed(ctx, record, repo::kOutboxMarkRead, message_ids, "", std::nullopt));
  return base::Ok();
}

// Call this last, once the rows and the local changes are written, because the token can be undone
// as soon as the record is stored. The strings needed afterwards are copied before the record is
// moved.
std::string Actions::finishUndoable(undoRecord record) {
  std::string token = record.actionID;
  std::string account = record.accountID;
  logging::Printf("undoable action delayed: kind=%s thread=%s", record.kind, record.threadID);
  undo_.put(std::move(record), clock_());
  runner_->dispatchAfterUndoWindow(account);
  return token;
}

base::Status Actions::commitPending(const base::Context& ctx,
                                    const std::function<bool(const undoRecord&)>& pred) {
  // Removing the records comes first, so an Undo arriving from here on finds nothing to take back.
  auto records = undo_.takeMatching(pred);
  if (records.empty()) return base::Ok();
  std::vector<std::string> ids;
  std::vector<std::string> accounts;
  for (const auto& r : records) {
    for (auto& id : r.outboxIDs()) ids.push_back(std::move(id));
    // Each account is listed once: three records of one account lead to a single dispatch below.
    if (std::find(accounts.begin(), accounts.end(), r.accountID) == accounts.end()) {
      accounts.push_back(r.accountID);
    }
  }
  // Makes the rows due now, and has to come before the dispatch so that the runner finds them due.
  TRY(outbox_.CommitDelayed(ctx, ids, nowText()));
  logging::Printf("undoable actions committed early: count=%d", static_cast<int>(ids.size()));
  for (const auto& a : accounts) runner_->DispatchNow(a);
  return base::Ok();
}

// Matches on provider ids because the local thread id may change while the action waits.
base::Status Actions::commitThreadPending(const base::Context& ctx, const model::Thread& thread) {
  return commitPending(ctx, [&](const undoRecord& r) {
    return r.accountID == thread.AccountID && r.threadProviderID == thread.ProviderID;
  });
}

// Returns true when the action was taken back, false when it is too late, and an error when the
// store fails. The caller must treat false as a normal outcome.
base::Result<bool> Actions::Undo(std::string_view token) {
  if (token.starts_with("ra_")) return undoDeferred(token);
  // The record is gone from here on, whatever happens next. After a failure below, the same token
  // gives false.
  auto record = undo_.take(std::string(token));
  if (!record) {
    logging::Print("undo too late: reason=no_record");
    return false;
  }
  auto op = TRY(runner_->beginAccountOperationContext(shellContext(ctx_), record->accountID));
  const base::Context& ctx = op.ctx();

  // The rows are cancelled and the snapshot written back in one
  // transaction, so a failure or a crash in between never leaves the
  // server action gone while the local state still shows it (or the
  // other way round). The clock is read once the transaction holds the
  // write connection: a dispatch that found the rows due read its clock
  // earlier, so it cannot have claimed a row this undo still sees as
  // delayed.
  std::lock_guard read_lock(read_mu_);
  auto tx = rw_->Begin(ctx);
  if (!tx) {
    logging::Printf("undo failed: kind=%s thread=%s stage=cancel %s", record->kind,
                    record->threadID, logging::classifyError(tx.error()));
    return tx.error();
  }
  const std::vector<std::string> ids = record->outboxIDs();
  auto cancelled = repo::Outbox(*tx).CancelDelayed(ctx, ids, nowText());
  if (!cancelled) {
    logging::Printf("undo failed: kind=%s thread=%s stage=cancel %s", record->kind,
                    record->threadID, logging::classifyError(cancelled.error()));
    return cancelled.error();
  }
  // All of the action's rows or none: a row already due means part of the
  // action is on its way to the server.
  if (*cancelled != static_cast<int64_t>(ids.size())) {
    (void)tx->Rollback();
    logging::Printf("undo too late: kind=%s thread=%s reason=dispatched", record->kind,
                    record->threadID);
    return false;
  }

  bool any_unread = false;
  // True if at least one message was unread before the action. Used for the read intent once the
  // restore is committed.
  for (const auto& [id, state] : record->messages) any_unread = any_unread || state.Unread;
  std::string thread_id = record->threadID;
  auto restored = [&]() -> base::Status {
    auto found =
        TRY(repo::Threads(*tx).GetByProvider(ctx, record->accountID, record->threadProviderID));
    // The thread may have a new local id since the action began, so the current one is used for
    // the recompute and the read intent. The recorded id is the fallback.
    if (found) thread_id = found->ID;
    TRY(repo::Messages(*tx).RestoreStates(ctx, record->accountID, record->messages));
    // Runs after the message states are back, since the thread is computed from them.
    TRY(repo::Threads(*tx).Recompute(ctx, thread_id));
    repo::Snoozes snoozes(*tx);
    if (record->snoozed) return snoozes.Restore(ctx, record->snooze);
    return snoozes.Delete(ctx, record->accountID, record->threadProviderID);
  }();
  // Cancelled rows and restored state become permanent together here, and only if every restore
  // step succeeded.
  if (restored) restored = tx->Commit();
  if (!restored) {
    logging::Printf("undo failed: kind=%s thread=%s stage=restore %s", record->kind,
                    record->threadID, logging::classifyError(restored.error()));
    return restored.error();
  }
  // Only actions that touched the read flag reset the intent, and only after the commit. With one
  // of three messages unread in the snapshot, the intent becomes false; with none unread, true.
  if (record->kind == repo::kOutboxMarkUnread || !record->readActionID.empty()) {
    read_intent_[thread_id] = !any_unread;
  }
  logging::Printf("undo completed: kind=%s thread=%s", record->kind, record->threadID);
  return true;
}

}  // namespace varlo::service
