// Sending with undo: the prepared body is stored once and one "send" row is
// queued; the sync engine builds and sends the message when the row falls
// due. The undo race is settled in the store (CancelDelayed deletes a row
// only while it is unattempted and not yet due), so a send is either taken
// back or sent, never both.

#include <chrono>

#include "internal/base/format.h"
#include "internal/logging/logging.h"
#include "internal/sanitize/pipeline.h"
#include "internal/service/compose/compose.h"
#include "internal/service/compose/inline_image.h"

namespace varlo::service {

namespace {

// The steady clock does not jump when the system time is set, so logged durations cannot turn
// negative.
int64_t millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

}  // namespace

base::Status Compose::Send(std::string_view draft_id) { return send(draft_id, false); }

base::Status Compose::SendNow(std::string_view draft_id) { return send(draft_id, true); }

// The draft is loaded first because it names the account the operation is opened for. `op` stays
// alive in this frame until queueSend has returned.
base::Status Compose::send(std::string_view draft_id, bool without_undo) {
  base::Context ctx = shellContext(ctx_);
  model::Draft draft = TRY(drafts_.Get(ctx, draft_id));
  auto op = TRY(runner_->beginAccountOperationContext(ctx, draft.AccountID));
  return queueSend(op.ctx(), std::move(draft), without_undo);
}

// Send, SendNow and a retry without a row all come through here. The order is prepare, sanitize,
// store, queue, then dispatch; a failure before the transaction returns with nothing queued.
// `draft` is taken by value because its HTML is replaced on the way.
base::Status Compose::queueSend(const base::Context& op_ctx, model::Draft draft,
                                bool without_undo) {
  auto start = std::chrono::steady_clock::now();
  logging::Print("inline image send preparation attempted");
  preparedInlineImages prepared = prepareInlineImages(draft.HTML);
  if (prepared.error) {
    // The cast gives null for an error of another type, and the stage is then logged as "unknown".
    // The caller gets one fixed text that tells the user what to do, while the classified cause
    // goes to the log.
    const auto* failed = base::As<inlineImagePreparationError>(*prepared.error);
    logging::Printf(
        "inline image send preparation failed: stage=%s eligible=%d transformed=%d %s "
        "duration_ms=%d",
        failed ? failed->stage : std::string("unknown"), prepared.eligible, prepared.transformed,
        logging::Classification(*prepared.error), millisSince(start));
    return base::Error::New(
        "a resized inline image could not be prepared; remove, reinsert, or reset the image "
        "before retrying");
  }

  // Sanitizing runs last so that the HTML produced by image preparation passes through it too. The
  // result has to be stored, since the queued row carries the draft's id and not its body.
  draft.HTML = sanitize::HTML(prepared.html);
  // The result is checked by hand instead of with TRY so that a failed write is logged with its
  // stage and duration.
  auto stored = drafts_.Update(op_ctx, draft);
  if (!stored) {
    logging::Printf("inline image send preparation failed: stage=%s %s duration_ms=%d", "persist",
                    logging::Classification(stored.error()), millisSince(start));
    return stored.error();
  }
  logging::Printf("inline image send preparation succeeded: eligible=%d transformed=%d "
                  "duration_ms=%d",
                  prepared.eligible, prepared.transformed, millisSince(start));

  // The look for an existing row and the insert run in one transaction, so
  // two sends of one draft racing each other still queue a single row.
  bool already_queued = false;
  TRY(db::WithTx(op_ctx, *rw_, [&](db::Tx& tx) -> base::Status {
    repo::Outbox outbox(tx);
    already_queued = TRY(outbox.HasPendingSend(op_ctx, draft.AccountID, draft.ID));
    if (already_queued) return base::Ok();
    repo::OutboxAction row;
    row.AccountID = draft.AccountID;
    row.Kind = std::string(repo::kOutboxSend);
    row.Payload = repo::sendActionPayload{draft.ID}.Encode();
    // The due time alone separates the two kinds of send: with a six second window, a row queued
    // at 10:00:00 is due at 10:00:06, and SendNow's is due at 10:00:00.
    row.NextAttemptAt = without_undo ? nowText() : runner_->undoableAt();
    TRY(outbox.Enqueue(op_ctx, row));
    return base::Ok();
  }));
  // Takes the waiting message out of the drafts folder, also when the row was there already. A
  // failure is logged inside and does not undo the queued send.
  setDraftMirrorListed(op_ctx, false, draft);
  if (already_queued) {
    // The row keeps its due time: an early dispatch leaves a row that is
    // still in its window alone.
    runner_->DispatchNow(draft.AccountID);
    return base::Ok();
  }
  if (without_undo) {
    logging::Print("send queued without undo window");
    runner_->DispatchNow(draft.AccountID);
  } else {
    logging::Print("send delayed for undo window");
    runner_->dispatchAfterUndoWindow(draft.AccountID);
  }
  return base::Ok();
}

// Best effort by design of its signature: it returns nothing and logs errors. The lambda gives the
// TRY lines a status to return into, so a failure at any step ends up in the one log line below.
void Compose::setDraftMirrorListed(const base::Context& op_ctx, bool listed,
                                   const model::Draft& draft) {
  // Without a provider id there is no mirrored message to list or unlist.
  if (draft.ProviderMessageID.empty()) return;
  auto changed = [&]() -> base::Status {
    std::string folder = TRY(folders_.IDByRole(op_ctx, draft.AccountID, "drafts"));
    if (folder.empty()) return base::Ok();
    const std::vector<std::string> ids{draft.ProviderMessageID};
    if (listed) {
      TRY(messages_.AddFolderMembershipByProviderIDs(op_ctx, draft.AccountID, ids, folder));
    } else {
      TRY(messages_.RemoveFolderMembershipByProviderIDs(op_ctx, draft.AccountID, ids, folder));
    }
    // Threads are recomputed after the membership change, so that they are derived from the new
    // folders.
    for (const auto& thread : TRY(messages_.ThreadIDsByProviderIDs(op_ctx, draft.AccountID, ids))) {
      TRY(threads_.Recompute(op_ctx, thread));
    }
    return base::Ok();
  }();
  if (!changed) {
    logging::Error(base::Sprintf("set Draft mirror listed=%t", listed), changed.error());
  }
}

// Being too late is an ordinary answer: the three such cases return a default result and no error.
// They are a draft that is already gone, no queued row, and a row that can no longer be cancelled.
base::Result<UndoSendResult> Compose::UndoSend(std::string_view draft_id) {
  base::Context ctx = shellContext(ctx_);
  auto draft = drafts_.Get(ctx, draft_id);
  if (!draft) {
    if (!base::Is(draft.error(), db::ErrNoRows)) return draft.error();
    // A successful send deletes the draft.
    logging::Print("undo send too late: reason=sent");
    return UndoSendResult{};
  }
  auto op = TRY(runner_->beginAccountOperationContext(ctx, draft->AccountID));
  auto row = TRY(outbox_.PendingSendAction(op.ctx(), draft->AccountID, draft->ID));
  if (!row) {
    logging::Print("undo send too late: reason=no_action");
    return UndoSendResult{};
  }
  // The row may fall due or be attempted between the lookup above and this call, so the deleted
  // count decides and not the lookup. Zero means the send goes on.
  auto cancelled = outbox_.CancelDelayed(op.ctx(), {row->ID}, nowText());
  if (!cancelled) {
    logging::Printf("undo send failed: %s", logging::Classification(cancelled.error()));
    return cancelled.error();
  }
  if (*cancelled == 0) {
    logging::Print("undo send too late: reason=dispatched");
    return UndoSendResult{};
  }
  // Reverses the unlisting done by queueSend. It comes before the draft is moved into the result.
  setDraftMirrorListed(op.ctx(), true, *draft);
  logging::Print("undo send completed");
  return UndoSendResult{true, std::move(*draft)};
}

// An existing row is made due now and keeps its attempt count and last error; the body is not
// prepared again. Without a row the draft goes through a full send, undo window included.
base::Status Compose::RetrySend(std::string_view draft_id) {
  base::Context ctx = shellContext(ctx_);
  model::Draft draft = TRY(drafts_.Get(ctx, draft_id));
  auto op = TRY(runner_->beginAccountOperationContext(ctx, draft.AccountID));
  auto row = TRY(outbox_.PendingSendAction(op.ctx(), draft.AccountID, draft.ID));
  if (!row) return queueSend(op.ctx(), std::move(draft), false);
  TRY(outbox_.ResetAttemptTime(op.ctx(), row->ID, nowText()));
  runner_->DispatchNow(draft.AccountID);
  return base::Ok();
}

base::Result<std::vector<OutboxItem>> Compose::ListOutbox() {
  base::Context ctx = shellContext(ctx_);
  auto rows = TRY(outbox_.ListByKind(ctx, repo::kOutboxSend));
  // Read once, so that all rows are judged against the same moment.
  const std::string now = nowText();
  std::vector<OutboxItem> items;
  for (const auto& row : rows) {
    auto payload = repo::sendActionPayload::Decode(row.Payload);
    // A row that cannot be decoded is skipped, so one bad payload does not hide the rest of the
    // list.
    if (!payload) continue;
    // A row whose draft is gone is dropped by the engine when it falls due.
    auto draft = drafts_.Get(ctx, payload->DraftID);
    if (!draft) continue;
    OutboxItem item;
    item.AccountID = draft->AccountID;
    item.DraftID = draft->ID;
    item.Subject = draft->Subject;
    item.Recipients = formatAddressList(draft->To);
    // A row still in the outbox after an attempt counts as failed.
    item.Failed = row.Attempts > 0;
    item.LastError = row.LastError;
    // Comparing text works because the timestamps share one fixed-width UTC form, where
    // "2026-12-16T10:00:05Z" sorts before "2026-12-16T10:00:06Z". SendAt stays empty once the row
    // is due or has been attempted.
    if (row.Attempts == 0 && row.NextAttemptAt > now) item.SendAt = row.NextAttemptAt;
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace varlo::service
