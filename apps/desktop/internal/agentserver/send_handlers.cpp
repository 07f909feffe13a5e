// The "send", "status" and "outbox" methods. An agent's send skips the undo
// window and then waits a while for its outcome; the daily cap counts the
// draft ledger's first queue times.
#include <cmath>

#include "internal/agentserver/activity.h"
#include "internal/agentserver/handlers.h"
#include "internal/agentserver/params.h"
#include "internal/logging/logging.h"

namespace varlo::agentserver {
namespace {

using agentapi::Json;

const base::Error errNoSending = base::Error::New("agent sends: no compose service");

base::Result<SendResult> awaitSend(const base::Context& ctx, const Backend& b,
                                   const std::string& email, repo::AgentDraft row) {
  // Handed to the compose service, the draft is on its way: one back in the
  // store without a pending send still reads "queued".
  row.Status = "queued";
  const base::Time deadline = b.now() + kSendOutcomeWait;
  for (;;) {
    SendResult r = TRY(b.currentStatus(row)).first;
    r.Account = email;
    if (r.Status != "queued" || b.now() >= deadline) {
      logging::Printf("agent send answered: status=%s", r.Status);
      return r;
    }
    // The request's end stops the wait whatever the pause does.
    if (ctx.Done() || !b.sleep(ctx, kSendOutcomePause) || ctx.Done()) return r;
  }
}

// A draft that already left "draft" queues nothing new: a sent one is
// answered, a pending one dispatched again and waited for.
base::Result<SendResult> sendAgain(const base::Context& ctx, const Backend& b,
                                   const repo::AgentDraft& row, SendResult status,
                                   const std::string& email) {
  if (status.Status == "sent") {
    status.Account = email;
    return status;
  }
  if (status.Status == "discarded") {
    return agentapi::Errorf(agentapi::kCodeNotFound, "Draft %s was discarded and cannot be sent.",
                            row.DraftID);
  }
  // The draft may go out between the look above and this call; the wait
  // then finds it sent.
  if (auto again = b.Compose->SendNow(row.DraftID); !again && !isNoRows(again.error())) {
    return again.error();
  }
  return awaitSend(ctx, b, email, row);
}

base::Result<Json> send(const base::Context& ctx, const Backend& b, const Call& call) {
  DraftIDParams p;
  TRY(decodeParams(call.Params, p));
  repo::AgentDraft row = TRY(b.ownedDraft(p.ID));
  auto [status, state] = TRY(b.currentStatus(row));
  model::Account account = TRY(b.accountByIDWithAccess(state.AccountID, kLevelAct));
  if (status.Status != "draft") return TRY(sendAgain(ctx, b, row, status, account.Email)).ToJSON();
  if (state.Recipients == 0) {
    return agentapi::Errorf(agentapi::kCodeInvalidInput, "Draft %s has no recipients.",
                            row.DraftID);
  }
  // A cap already reached costs no token; the count that decides is taken
  // again inside the slot.
  TRY(checkDailyCap(b, account.ID));
  SlotGuard slot(TRY(b.Limiter->Acquire(ctx, account.ID, kClassSend, 1)));
  // The account's slot makes the count and the queueing one step for all
  // of its sends, so sends racing each other cannot pass the cap together.
  row = TRY(b.Ledger->Get(ledgerContext(), row.DraftID));
  if (row.Status != "draft") {
    // A send of the same draft got here first: this one sends nothing new
    // and records nothing.
    slot.reset();
    status = TRY(b.currentStatus(row)).first;
    return TRY(sendAgain(ctx, b, row, status, account.Email)).ToJSON();
  }
  TRY(checkDailyCap(b, account.ID));
  TRY(b.Ledger->MarkQueued(ledgerContext(), row.DraftID, account.ID, nowRFC3339(b.now())));
  base::Status queued = b.Compose->SendNow(row.DraftID);
  // Refused at once, the send never counts towards the cap.
  if (!queued) (void)b.Ledger->Unqueue(ledgerContext(), row.DraftID);
  slot.reset();
  TRY(queued);
  logging::Print("agent send queued");

  int64_t activity =
      b.record(call.Agent, account.ID, kActivitySend, sendSummary(state.Subject, state.Recipients),
               "", row.DraftID, "queued");
  SendResult r = TRY(awaitSend(ctx, b, account.Email, row));
  b.setActivityResult(activity, r.Status);
  return r.ToJSON();
}

base::Result<Json> status(const Backend& b, const Call& call) {
  DraftIDParams p;
  TRY(decodeParams(call.Params, p));
  repo::AgentDraft row = TRY(b.ownedDraft(p.ID));
  auto [status, state] = TRY(b.currentStatus(row));
  status.Account = TRY(b.accountByIDWithAccess(state.AccountID, kLevelRead)).Email;
  return status.ToJSON();
}

base::Result<Json> outbox(const Backend& b) {
  std::vector<service::OutboxItem> items = TRY(b.Compose->ListOutbox());
  std::map<std::string, std::string> levels = TRY(b.Access->AgentAccessLevels());
  std::map<std::string, std::string> emails;
  if (auto all = b.Accounts->List()) {
    for (const model::Account& a : *all) emails.emplace(a.ID, a.Email);
  }
  Json out = Json::array();
  for (const service::OutboxItem& item : items) {
    auto level = levels.find(item.AccountID);
    if (level == levels.end() || levelRank(level->second) < levelRank(kLevelRead)) continue;
    auto email = emails.find(item.AccountID);
    Json j{{"draft_id", item.DraftID},
           {"account", email == emails.end() ? std::string() : email->second},
           {"subject", item.Subject},
           {"recipients", item.Recipients},
           {"failed", item.Failed}};
    if (!item.LastError.empty()) j["last_error"] = cutErrorText(item.LastError);
    if (!item.SendAt.empty()) j["send_at"] = item.SendAt;
    j["by_agent"] = bool(b.Ledger->Get(ledgerContext(), item.DraftID));
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace

base::Status checkDailyCap(const Backend& b, const std::string& account_id) {
  const base::Time now = b.now();
  repo::QueuedCount queued =
      TRY(b.Ledger->QueuedSince(ledgerContext(), account_id, nowRFC3339(now - kSendCapWindow)));
  if (queued.count < kDailySendCap) return base::Ok();
  int64_t wait = kCapRetryUnknown.count();
  if (auto oldest = base::ParseRFC3339(queued.oldest)) {
    double left = std::chrono::duration<double>(*oldest + kSendCapWindow - now).count();
    wait = std::max<int64_t>(1, int64_t(std::ceil(left)));
  }
  return agentapi::MakeError(
      {std::string(agentapi::kCodeRateLimited),
       base::Sprintf("Agents have sent the daily maximum of %d messages from this account. Varlo "
                     "caps agent sending to protect the account from its provider's abuse "
                     "limits.",
                     kDailySendCap),
       wait});
}

void addSendHandlers(Handlers& table, std::shared_ptr<const Backend> b) {
  table.emplace(kMethodSend, [b](const base::Context& ctx, const Call& call) -> base::Result<Json> {
    if (!b->Compose) return errNoSending;
    return send(ctx, *b, call);
  });
  table.emplace(kMethodStatus, [b](const base::Context&, const Call& call) -> base::Result<Json> {
    return status(*b, call);
  });
  table.emplace(kMethodOutbox, [b](const base::Context&, const Call&) -> base::Result<Json> {
    if (!b->Compose) return errNoSending;
    return outbox(*b);
  });
}

}  // namespace varlo::agentserver
