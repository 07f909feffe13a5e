// The outbox dispatch: due rows handed to their kind's handler, finished
// rows deleted, failures kept with a growing retry time.

#include "internal/sync/outbox.h"

#include <chrono>

#include "internal/base/format.h"
#include "internal/base/time.h"
#include "internal/logging/logging.h"
#include "internal/model/provider_id.h"
#include "internal/sync/engine.h"

namespace varlo::sync {

namespace {

constexpr int kDispatchBatch = 50;
constexpr auto kMaxBackoff = std::chrono::minutes(60);
// The retry time of a row that no attempt can carry out: it stays, failed
// and with its error, until the user retries it (which resets the time).
constexpr std::string_view kNoRetry = "9999-12-31T23:59:59Z";

}  // namespace

std::string backoffFrom(std::string_view now, int64_t attempts) {
  auto parsed = base::ParseRFC3339(now);
  base::Time base_time = parsed ? *parsed : base::Now();
  std::chrono::minutes delay(1);
  for (int64_t i = 0; i < attempts && delay < kMaxBackoff; ++i) delay *= 2;
  if (delay > kMaxBackoff) delay = kMaxBackoff;
  return base::FormatRFC3339(base_time + delay);
}

base::Status Engine::DispatchOutbox(const base::Context& ctx, const std::string& account_id,
                                    provider::Provider& p, const std::string& now) {
  auto st = dispatchOutbox(ctx, account_id, p, now);
  if (!st) checkAfterError(st.error());
  return st;
}

base::Status Engine::dispatchOutbox(const base::Context& ctx, const std::string& account_id,
                                    provider::Provider& p, const std::string& now) {
  auto rows = TRY(outbox_.ClaimDue(ctx, account_id, now, kDispatchBatch));
  for (const auto& row : rows) {
    auto outcome = dispatchOne(ctx, p, row);
    if (!outcome) {
      logging::Error("dispatch outbox " + row.Kind, outcome.error());
      checkAfterError(outcome.error());
      // A failure that cannot be recorded ends the round: the rows after it
      // wait for a store that can record what happens to them.
      // A message the server refuses for its size is refused again at every
      // attempt: it waits for the user rather than retrying for ever.
      bool never = base::Is(outcome.error(), provider::ErrMessageTooLarge);
      TRY(outbox_.Fail(ctx, row.ID, outcome.error().text(),
                       never ? std::string(kNoRetry) : backoffFrom(now, row.Attempts)));
      continue;
    }
    // The settled note comes first: once the row is gone, a sync must
    // already know not to take the server's older state for this change.
    noteActionSettled(row);
    auto completed = outbox_.Complete(ctx, row.ID);
    if (!completed && !*outcome) return completed;
  }
  return base::Ok();
}

base::Result<std::vector<std::string>> Engine::CommitDelayedOutbox(const base::Context& ctx,
                                                                   const std::string& now) {
  return outbox_.CommitAllDelayed(ctx, now);
}

base::Result<bool> Engine::dispatchOne(const base::Context& ctx, provider::Provider& p,
                                       const repo::OutboxAction& row) {
  if (row.Kind == repo::kOutboxSend) return dispatchSend(ctx, p, row);
  if (row.Kind == repo::kOutboxMeetingReply) return dispatchMeetingReply(ctx, p, row);
  if (row.Kind == repo::kOutboxSaveDraft) return dispatchSaveDraft(ctx, p, row);
  if (row.Kind == repo::kOutboxDiscardDraft) return dispatchDiscardDraft(ctx, p, row);
  return dispatchAction(ctx, p, row);
}

base::Result<bool> Engine::dispatchAction(const base::Context& ctx, provider::Provider& p,
                                          const repo::OutboxAction& row) {
  auto payload = repo::folderChangeActionPayload::Decode(row.Payload);
  if (!payload) return true;
  std::vector<std::string> listed =
      payload->MessageProviderIDs.value_or(std::vector<std::string>{});
  std::vector<std::string> ids = model::WithoutLocalProviderIDs(listed);
  // Only local draft mirrors were named: the server has nothing to change.
  if (ids.empty() && !listed.empty()) return false;
  provider::Action action;
  action.Kind = row.Kind;
  action.MessageProviderIDs = std::move(ids);
  action.AddFolderProviderID = payload->AddFolderProviderID;
  action.RemoveFolderProviderIDs =
      payload->RemoveFolderProviderIDs.value_or(std::vector<std::string>{});
  TRY(p.ApplyAction(ctx, action));
  return false;
}

}  // namespace varlo::sync
