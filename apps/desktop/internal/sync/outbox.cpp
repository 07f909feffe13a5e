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

base::Time Engine::messageDate(const repo::OutboxAction& row) const {
  // Only a message already out keeps its date; any new attempt is built
  // afresh.
  if (auto at = base::ParseRFC3339(row.MessageDate); at && !row.Step.empty()) return *at;
  return std::chrono::floor<std::chrono::seconds>(now());
}

base::Result<Engine::delivery> Engine::beginDelivery(const base::Context& ctx,
                                                     provider::Provider& p,
                                                     const repo::OutboxAction& row,
                                                     std::string_view folder_role,
                                                     repo::SendingMark mark) {
  delivery d;
  d.messageID = row.MessageID;
  d.date = messageDate(row);
  if (d.messageID.empty()) {
    // A row queued before rows carried their Message-ID.
    auto account = TRY(accounts_.Get(ctx, row.AccountID));
    d.messageID = repo::NewMessageID(account.Email);
  }
  if (row.Sending) {
    // The last attempt may have reached the server before the program
    // stopped: what the server holds decides, not what the outbox says.
    d.found = TRY(p.FindByMessageID(ctx, d.messageID, folder_role));
    if (!d.found.empty()) {
      logging::Printf("outbox %s: found on the server, not made again", row.Kind);
      return d;
    }
  }
  // Committed before the call, so a crash after the server took the message
  // leaves a row that looks first. When this cannot be written (a full
  // disk), nothing is sent.
  mark.MessageID = d.messageID;
  mark.MessageDate = base::FormatRFC3339(d.date);
  if (!TRY(outbox_.MarkSending(ctx, row.ID, mark))) d.gone = true;
  return d;
}

void Engine::recordStep(const repo::OutboxAction& row, std::string_view step, std::string& at) {
  at = std::string(step);
  auto recorded = outbox_.RecordStep(base::Context::Background(), row.ID, step);
  if (!recorded) logging::Error("record outbox step", recorded.error());
}

base::Result<bool> Engine::deliverSteps(const base::Context& ctx, provider::Provider& p,
                                        const repo::OutboxAction& row, provider::OutgoingMessage& m,
                                        const std::string& label, std::string& at) {
  auto* staged = provider::Capability<provider::StagedSender>(p);
  m.MessageID = row.MessageID;
  m.Date = messageDate(row);
  if (at.empty()) {
    auto d = TRY(beginDelivery(ctx, p, row, model::kRoleSent));
    if (d.gone) return false;
    m.MessageID = d.messageID;
    m.Date = d.date;
    if (!d.found.empty()) {
      // Submitted and filed before the program stopped.
      recordStep(row, repo::kStepSentCopied, at);
    } else if (staged) {
      reached("send:marked", row);
      provider::SubmitObserver observer;
      observer.DataWritten = [&] { reached("send:data-written", row); };
      // Recorded before anything else happens, the session's close
      // included: from here on no restart submits this row again.
      observer.Accepted = [&] {
        reached("send:accepted", row);
        recordStep(row, repo::kStepSubmitted, at);
        reached("send:submitted", row);
      };
      auto done = activity(label);
      base::Status sent = staged->SubmitMessage(ctx, m, observer);
      done(sent);
      if (!sent) return sent.error();
      // A server that accepted without the client reading a reply cannot
      // happen; an implementation that never calls back still submitted.
      if (at.empty()) recordStep(row, repo::kStepSubmitted, at);
    } else {
      reached("send:marked", row);
      auto done = activity(label);
      base::Status sent = p.SendMessage(ctx, m);
      done(sent);
      if (!sent) return sent.error();
      reached("send:sent", row);
      // One call submits and files the Sent copy.
      recordStep(row, repo::kStepSentCopied, at);
      reached("send:sent-copied", row);
    }
  }
  if (at == repo::kStepSubmitted) {
    if (staged) {
      base::Status copied = staged->StoreSentCopy(ctx, m);
      // Stopping: the copy is made by the next run.
      if (!copied && ctx.Done()) return copied.error();
      // Delivered is delivered: a server that refuses the copy does not
      // turn the send into a failure to repeat.
      if (!copied) logging::Error("store sent copy after delivery", copied.error());
      reached("send:sent-copy-stored", row);
    }
    recordStep(row, repo::kStepSentCopied, at);
    reached("send:sent-copied", row);
  }
  return true;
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
