// The runner's record, construction, shutdown and per-account gate.
#include "internal/service/runner/sync_runner.h"

#include <cstdlib>

#include "internal/base/format.h"
#include "internal/logging/logging.h"

namespace varlo::service {

// Gives back the count held so far before taking over the other's. Clearing the source's runner
// keeps its destructor from returning the same count twice, and the self-check keeps an operation
// from releasing itself.
AccountOperation& AccountOperation::operator=(AccountOperation&& o) noexcept {
  if (this != &o) {
    Release();
    runner_ = std::exchange(o.runner_, nullptr);
    account_id_ = std::move(o.account_id_);
    ctx_ = o.ctx_;
    cancel_ = std::move(o.cancel_);
    hook_ = std::move(o.hook_);
  }
  return *this;
}

void AccountOperation::Release() {
  // A null runner marks an empty, moved-from or released operation, which makes a second Release
  // harmless.
  if (runner_ == nullptr) return;
  hook_.Stop();
  if (cancel_) cancel_();
  // Comes after the cancel, because giving back the last count lets a waiting stopAndWait go on
  // and drop the account's state.
  runner_->endAccountOperation(account_id_);
  runner_ = nullptr;
}

SyncRunner::SyncRunner(Deps deps)
    : engine_(deps.engine),
      accounts_(deps.accounts),
      settings_(deps.settings),
      shell_(std::move(deps.shell)),
      gmail_security_(deps.gmailSecurity),
      clock_(deps.clock ? std::move(deps.clock) : base::SystemClock()),
      stop_wait_(deps.stopWait > std::chrono::milliseconds::zero()
                     ? deps.stopWait
                     : std::chrono::milliseconds(kStopWait)),
      root_ctx_(base::Context::Background()),
      factory_(deps.accounts, deps.secrets, std::move(deps.config), std::move(deps.builders),
               [this] { return httpClient(); }),
      notices_(deps.settings),
      after_(std::move(deps.after)) {
  // An explicit value wins over the environment. Otherwise any non-empty VARLO_DEMO turns the mode
  // on, even "0".
  if (deps.demo) {
    disabled_ = *deps.demo;
  } else {
    const char* demo = std::getenv("VARLO_DEMO");
    disabled_ = demo != nullptr && *demo != '\0';
  }
  // Replaces the plain background context before anything derives from it; contexts made earlier
  // would not end at Close.
  std::tie(root_ctx_, root_cancel_) = base::Context::WithCancel(base::Context::Background());
  if (!after_) {
    own_timers_ = std::make_unique<base::TimerService>();
    after_ = own_timers_->AsAfterFunc();
  }
  notices_.setNotifier(notify::New());
  plain_http_ = std::make_shared<httpx::Client>();

  // Accounts whose removal is still under way start out blocked, so no operation can begin on
  // them.
  auto ids = accounts_.ActiveRemovalIDs(root_ctx_);
  if (!ids) {
    logging::Error("load active Account removals", ids.error());
    // Without the list nobody can tell which accounts are being removed, so all of them are
    // blocked.
    block_all_accounts_ = true;
  } else {
    blocked_accounts_.insert(ids->begin(), ids->end());
  }

  // These callbacks hold a bare pointer to the runner, so the destructor has to clear them.
  engine_->SetProgress([this](const std::string& id) { emit(id); });
  engine_->SetStage(
      [this](const std::string& id, const std::string& stage) { stages_.report(id, stage); });
  engine_->SetNewInbox([this](const std::string&, const std::vector<sync::NewMessage>& m) {
    notices_.batch(root_ctx_, notify::kNewMail, static_cast<int>(m.size()));
  });
  engine_->SetDraftSynced([this](const std::string& id) { SyncNow(id); });
}

SyncRunner::~SyncRunner() {
  if (auto st = Close(std::chrono::seconds(5)); !st) logging::Error("close sync runner", st);
  // Waits without a limit for what Close gave up on; the callbacks and members must stay until no
  // task can use them.
  tasks_.Wait();
  // The engine outlives the runner: leave it no hook into a dead object.
  engine_->SetProgress(nullptr);
  engine_->SetStage(nullptr);
  engine_->SetNewInbox(nullptr);
  engine_->SetDraftSynced(nullptr);
  engine_->SetActivity(nullptr);
}

void SyncRunner::SetNotifier(std::shared_ptr<notify::Notifier> notifier) {
  notices_.setNotifier(std::move(notifier));
}

void SyncRunner::SetHTTPClient(HTTPClientFunc fn) {
  std::lock_guard lock(hooks_mu_);
  http_ = std::move(fn);
}

void SyncRunner::SetActivity(std::shared_ptr<activity::Tracker> tracker) {
  {
    std::lock_guard lock(hooks_mu_);
    tracker_ = tracker;
  }
  // The engine is called after hooks_mu_ is released, which keeps that lock a leaf.
  if (tracker) {
    engine_->SetActivity([t = tracker.get()](const std::string& label) -> sync::ActivityDoneFunc {
      return t->Begin(label);
    });
  } else {
    engine_->SetActivity(nullptr);
  }
}

std::shared_ptr<activity::Tracker> SyncRunner::tracker() {
  std::lock_guard lock(hooks_mu_);
  // Returns a shared copy, so the caller can use the tracker after the lock is dropped, even if
  // another one is set meanwhile.
  return tracker_;
}

std::pair<activity::StageFunc, activity::DoneFunc> SyncRunner::beginStaged(
    const std::string& label) {
  if (auto t = tracker()) return t->BeginStaged(label);
  // Callbacks that do nothing, so a pass need not ask whether there is a tracker.
  return {[](const std::string&) {}, [](const base::Status&) {}};
}

base::Status SyncRunner::Close(std::chrono::milliseconds timeout) {
  base::CancelFunc poll_cancel;
  std::vector<std::function<bool()>> timers;
  {
    std::lock_guard lock(mu_);
    // Set under the lock that spawn checks, so a spawn that looks later is refused. The timers and
    // the poll task's cancel function are moved out here and called below without the lock.
    closed_ = true;
    poll_cancel = std::move(poll_cancel_);
    for (auto& [id, cancel] : undo_timers_) timers.push_back(std::move(cancel));
    undo_timers_.clear();
  }
  for (auto& cancel : timers) cancel();
  if (poll_cancel) poll_cancel();
  // Ends the account contexts too, as contextFor derives them from this one.
  root_cancel_();
  if (!tasks_.WaitFor(timeout)) {
    return base::Errorf("sync runner: %d tasks still running after %v",
                        static_cast<int>(tasks_.Running()), timeout);
  }
  return {};
}

bool SyncRunner::spawn(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
  }
  tasks_.Spawn(std::move(fn));
  return true;
}

bool SyncRunner::startTask(const std::string& account_id, std::function<void()> fn) {
  // The count goes back inside the task, after fn, so stopAndWait also waits for a task that has
  // not begun to run.
  bool started = spawn([this, account_id, fn = std::move(fn)] {
    fn();
    endAccountOperation(account_id);
  });
  if (!started) endAccountOperation(account_id);
  return started;
}

// ---- the gate ----

bool SyncRunner::beginAccountOperation(const std::string& account_id) {
  std::lock_guard lock(mu_);
  // Test and increment share one lock with the blocking in stopAndWait: an operation is either
  // counted before the block, and waited for, or refused.
  if (blockedLocked(account_id)) return false;
  ++active_operations_[account_id];
  return true;
}

void SyncRunner::endAccountOperation(const std::string& account_id) {
  std::lock_guard lock(mu_);
  endAccountOperationLocked(account_id);
}

// The caller holds mu_. Going from 2 to 1 wakes nobody; going from 1 removes the entry, because
// waiters look for a missing entry and not for a zero.
void SyncRunner::endAccountOperationLocked(const std::string& account_id) {
  auto it = active_operations_.find(account_id);
  if (it != active_operations_.end() && it->second > 1) {
    --it->second;
    return;
  }
  if (it != active_operations_.end()) active_operations_.erase(it);
  operation_condition_.notify_all();
}

base::Result<AccountOperation> SyncRunner::beginAccountOperationContext(
    const base::Context& parent, const std::string& account_id) {
  if (!beginAccountOperation(account_id)) {
    logging::Print("Account operation blocked: outcome=removal_in_progress");
    return errAccountRemovalInProgress;
  }
  // If the account gets blocked after the gate let this call in, the context returned here is
  // already cancelled.
  base::Context account_ctx = contextFor(account_id);
  AccountOperation op;
  // A context has one parent, so the caller's is used for that and the account's is tied in by a
  // hook that calls the same cancel function.
  std::tie(op.ctx_, op.cancel_) = base::Context::WithCancel(parent);
  op.hook_ = account_ctx.AfterFunc([cancel = op.cancel_] { cancel(); });
  op.runner_ = this;
  op.account_id_ = account_id;
  return op;
}

base::Context SyncRunner::contextFor(const std::string& account_id) {
  std::lock_guard lock(mu_);
  if (blockedLocked(account_id)) {
    // A blocked account gets a dead context instead of an error, so callers need no extra check;
    // it is not cached.
    auto [ctx, cancel] = base::Context::WithCancel(root_ctx_);
    cancel();
    return ctx;
  }
  // Work on an account shares one context until cancelAccount or stopAndWait drops it; for an
  // account that is not blocked, the next call then makes a fresh one.
  if (auto it = account_ctx_.find(account_id); it != account_ctx_.end()) return it->second;
  auto [ctx, cancel] = base::Context::WithCancel(root_ctx_);
  account_ctx_.emplace(account_id, ctx);
  account_cancel_.emplace(account_id, cancel);
  return ctx;
}

// Ends the running work without blocking the account, so new work can start right after.
void SyncRunner::cancelAccount(const std::string& account_id) {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    if (auto it = account_cancel_.find(account_id); it != account_cancel_.end()) {
      cancel = std::move(it->second);
      account_cancel_.erase(it);
    }
    account_ctx_.erase(account_id);
  }
  if (cancel) cancel();
}

void SyncRunner::registerProvider(const std::string& account_id, ProviderPtr p) {
  ProviderPtr dropped;
  {
    std::lock_guard lock(mu_);
    if (blockedLocked(account_id)) {
      // A blocked account must not get a provider back into the cache, so the new one is let go
      // instead of the old.
      dropped = std::move(p);
    } else {
      auto& slot = providers_[account_id];
      // Null for a first registration, which release accepts.
      dropped = std::exchange(slot, std::move(p));
      folder_refresh_.restart(account_id);
    }
  }
  release(std::move(dropped));
}

// Does not wait for running operations: a task that still holds the provider keeps it alive until
// it ends.
void SyncRunner::forget(const std::string& account_id) {
  ProviderPtr dropped;
  {
    std::lock_guard lock(mu_);
    if (auto it = providers_.find(account_id); it != providers_.end()) {
      dropped = std::move(it->second);
      providers_.erase(it);
    }
    folder_refresh_.forget(account_id);
  }
  release(std::move(dropped));
  cancelAccount(account_id);
  markHealthy(account_id);
}

base::Status SyncRunner::stopAndWait(const std::string& account_id) {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    // Blocks before it cancels. The other way round, an operation could start between the two with
    // a fresh context and outlast the cancel.
    blocked_accounts_.insert(account_id);
    if (auto it = account_cancel_.find(account_id); it != account_cancel_.end()) {
      // Copied, not moved: after a timeout the entry is still there, and a later call can cancel
      // again.
      cancel = it->second;
    }
  }
  if (cancel) cancel();
  ProviderPtr dropped;
  {
    std::unique_lock lock(mu_);
    // The wait gives up mu_, which ending operations need to return their counts. An account
    // without operations passes at once.
    if (!operation_condition_.wait_for(lock, stop_wait_,
                                       [&] { return !active_operations_.contains(account_id); })) {
      return base::Errorf("account operations still running after %v: count=%d", stop_wait_,
                          active_operations_[account_id]);
    }
    // Reached when the count is gone and the block keeps new ones out, so no counted operation
    // still needs this state.
    if (auto it = providers_.find(account_id); it != providers_.end()) {
      dropped = std::move(it->second);
      providers_.erase(it);
    }
    folder_refresh_.forget(account_id);
    stages_.take(account_id);
    account_cancel_.erase(account_id);
    account_ctx_.erase(account_id);
  }
  release(std::move(dropped));
  markHealthy(account_id);
  return base::Ok();
}

void SyncRunner::markFailing(const std::string& account_id) {
  std::lock_guard lock(mu_);
  failing_.insert(account_id);
}

void SyncRunner::markHealthy(const std::string& account_id) {
  bool ack;
  {
    std::lock_guard lock(mu_);
    // True when this account was failing and was the last one. With a_1 and a_2 failing, a_1
    // recovering acknowledges nothing and a_2 then does. An account that was not failing does not
    // acknowledge, so a routine good pass leaves unseen errors unseen.
    ack = failing_.erase(account_id) > 0 && failing_.empty();
  }
  if (ack) {
    if (auto t = tracker()) t->AckErrors();
  }
}

}  // namespace varlo::service
