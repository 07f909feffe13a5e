// The poll task and the start of sync passes.
#include "internal/base/format.h"
#include "internal/logging/logging.h"
#include "internal/provider/provider.h"
#include "internal/secret/store.h"
#include "internal/service/runner/sync_runner.h"
#include "internal/service/settings/settings.h"

namespace varlo::service {

// Starts at most one loop: a call that finds poll_cancel_ set, or the runner closed, does nothing.
// The test and the assignment share one hold of mu_, so two callers cannot both get through.
void SyncRunner::StartPolling(const base::Context& ctx) {
  if (disabled_) return;
  base::Context poll_ctx = base::Context::Background();
  {
    std::lock_guard lock(mu_);
    if (closed_ || poll_cancel_) return;
    base::CancelFunc cancel;
    std::tie(poll_ctx, cancel) = base::Context::WithCancel(ctx);
    poll_cancel_ = std::move(cancel);
  }
  spawn([this, poll_ctx] { pollLoop(poll_ctx); });
}

// The sweeps come before the first passes so that the passes' dispatch can carry out what the
// sweeps queued. An interval set before the loop starts is still in poll_update_ and is taken up
// on the first turn.
void SyncRunner::pollLoop(base::Context ctx) {
  commitDelayedOnStart();
  sweepSnoozes();
  sweepDirtyDrafts();
  syncAllAccounts();

  using Steady = std::chrono::steady_clock;
  std::chrono::milliseconds interval = pollInterval();
  Steady::time_point next = Steady::now() + interval;
  // Cancellation has to end the wait below. Taking poll_mu_ first means the signal cannot fall
  // between the loop's Done check and its wait, where it would be lost until the next tick.
  auto wake = ctx.AfterFunc([this] {
    std::lock_guard lock(poll_mu_);
    poll_cv_.notify_all();
  });
  std::unique_lock lock(poll_mu_);
  while (!ctx.Done()) {
    if (poll_update_) {
      // A tick that came due meanwhile is dropped: the next one is a whole
      // new interval away.
      interval = *std::exchange(poll_update_, std::nullopt);
      next = Steady::now() + interval;
      continue;
    }
    if (Steady::now() >= next) {
      // Released for the sweep, so UpdatePollInterval and the cancellation callback need not wait
      // for database work.
      lock.unlock();
      sweepSnoozes();
      syncAllAccounts();
      lock.lock();
      // Counted from the end of the tick, so a slow one is not followed by a burst: with a 60 s
      // interval and a 5 s sweep, ticks start 65 s apart.
      next = Steady::now() + interval;
      continue;
    }
    poll_cv_.wait_until(lock, next);
  }
  lock.unlock();
  wake.Stop();
}

void SyncRunner::UpdatePollInterval(std::chrono::milliseconds d) {
  {
    std::lock_guard lock(poll_mu_);
    poll_update_ = d;
  }
  poll_cv_.notify_all();
}

std::chrono::seconds SyncRunner::pollInterval() {
  auto text = settings_.Get(root_ctx_, kPollIntervalKey, "");
  return std::chrono::seconds(parsePollInterval(text ? *text : ""));
}

void SyncRunner::commitDelayedOnStart() {
  auto ids = engine_->CommitDelayedOutbox(root_ctx_, nowText());
  if (!ids) {
    logging::Error("commit delayed outbox actions on start", ids.error());
    return;
  }
  if (!ids->empty()) {
    logging::Printf("delayed outbox actions committed on start: accounts=%d",
                    static_cast<int>(ids->size()));
  }
}

void SyncRunner::sweepSnoozes() {
  auto accounts = accounts_.List(root_ctx_);
  if (!accounts) {
    logging::Error("list accounts for snooze sweep", accounts.error());
    return;
  }
  // One reading of the clock serves all accounts, so they are judged against the same moment.
  std::string now = nowText();
  for (const auto& a : *accounts) sweepAccountSnoozes(a.ID, now);
}

void SyncRunner::sweepAccountSnoozes(const std::string& account_id, const std::string& now) {
  if (!beginAccountOperation(account_id)) return;
  auto [woken, st] = engine_->WakeDueSnoozes(contextFor(account_id), account_id, now);
  // An error does not end the sweep of this account: whatever is in the woken list still gets its
  // notice and event.
  if (!st) logging::Error("wake due snoozes", st);
  if (!woken.empty()) {
    notices_.batch(root_ctx_, notify::kSnoozedMail, static_cast<int>(woken.size()));
    emit(account_id);
  }
  endAccountOperation(account_id);
}

void SyncRunner::sweepDirtyDrafts() {
  auto ids = engine_->EnqueueDirtyDraftPushes(root_ctx_);
  if (!ids) {
    logging::Error("enqueue dirty Drafts", ids.error());
    return;
  }
  for (const auto& id : *ids) DispatchNow(id);
}

void SyncRunner::syncAllAccounts() {
  auto accounts = accounts_.List(root_ctx_);
  if (!accounts) {
    logging::Error("list accounts for sync", accounts.error());
    return;
  }
  for (const auto& a : *accounts) SyncNow(a.ID);
}

void SyncRunner::syncNow(const std::string& account_id, bool force) {
  if (disabled_) return;
  if (!beginSync(account_id, force)) return;
  bool started = spawn([this, account_id, force] {
    base::Context ctx = contextFor(account_id);
    auto p = providerFor(account_id);
    if (!p) {
      logging::Error("build provider for sync", p.error());
      // Only a refused sign-in or a missing secret marks the account; other build failures leave
      // its status alone.
      if (base::Is(p.error(), provider::ErrAuthenticationFailed) ||
          base::Is(p.error(), secret::ErrNotFound)) {
        (void)accounts_.SetStatus(ctx, account_id, "auth-error");
      }
      emit(account_id);
    } else {
      deltaSyncAndDispatchWithIntent(ctx, account_id, *p, force);
      emit(account_id);
    }
    endSync(account_id);
  });
  // The job that would have called endSync never ran. Without this the account would stay in
  // syncing_ and later requests would be turned away.
  if (!started) endSync(account_id);
}

bool SyncRunner::beginSync(const std::string& account_id, bool force) {
  std::lock_guard lock(mu_);
  if (blockedLocked(account_id)) return false;
  if (syncing_.contains(account_id)) {
    // A forced request during a pass is remembered for endSync, a plain one is dropped. Blocked
    // accounts were refused above, so they leave no rerun behind.
    if (force) folder_refresh_.askRerun(account_id);
    return false;
  }
  syncing_.insert(account_id);
  ++active_operations_[account_id];
  return true;
}

void SyncRunner::endSync(const std::string& account_id) {
  bool rerun;
  {
    std::lock_guard lock(mu_);
    syncing_.erase(account_id);
    endAccountOperationLocked(account_id);
    // Taken under the same lock as the erase: a forced request either was recorded in time to be
    // seen here, or finds the account free and starts its own pass.
    rerun = folder_refresh_.takeRerun(account_id);
  }
  // Called with mu_ released, because beginSync takes it again.
  if (rerun) ForceSyncNow(account_id);
}

}  // namespace varlo::service
