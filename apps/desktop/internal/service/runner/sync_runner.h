// SyncRunner: the one background coordinator of the desktop program.
//
// It owns the per-account operation gate (a count of running operations per
// account that account removal blocks and waits on), the cache of one
// provider per account, the poll task and the sync passes (never two at once
// for one account), outbox dispatch under a per-account lock, the undo
// window's timers, the shutdown flush and the "sync:updated" events. Helpers
// of their own keep the folder refresh schedule (folder_refresh.h), the
// stages of running passes (stage_board.h) and the desktop notifications of
// new and returning mail (mail_notices.h).
//
// Every task the runner starts holds a gate count of its account and runs
// in the runner's task set; Close cancels them all (account contexts derive
// from the runner's own) and joins them with a bounded wait, so nothing
// reaches the database after the shell closes it. A provider dropped from
// the cache (replaced, forgotten, removed) is released outside the state
// lock and closes its connections as soon as the last task using it ends.
//
// Lock order: `mu_` is never held while a dispatch lock is taken, a cancel
// function runs, the tracker or the notifier is called or a task is
// started; its one long hold is building a provider. `hooks_mu_`,
// `dispatch_mu_` and the helpers' locks are leaves.
//
// Thread-safety: every method may be called from any thread. stopAndWait
// must not be called by an operation that holds a count of the same
// account: it would wait for itself.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/activity/tracker.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/tasks.h"
#include "internal/base/time.h"
#include "internal/base/timer.h"
#include "internal/config/config.h"
#include "internal/httpx/client.h"
#include "internal/localstorage/security.h"
#include "internal/model/account.h"
#include "internal/notify/notify.h"
#include "internal/provider/provider.h"
#include "internal/repo/accounts.h"
#include "internal/repo/settings.h"
#include "internal/secret/store.h"
#include "internal/service/common/shell.h"
#include "internal/service/runner/account_runner.h"
#include "internal/service/runner/folder_refresh.h"
#include "internal/service/runner/mail_notices.h"
#include "internal/service/runner/provider_factory.h"
#include "internal/service/runner/stage_board.h"
#include "internal/sync/engine.h"

namespace varlo::service {

class SyncRunner;

// One gate count of a service operation on an account, with the context
// its provider calls use. The context ends when the caller's does, when the
// account's work is cancelled, or at Release. Release (or destruction)
// gives the count back exactly once.
class AccountOperation {
 public:
  AccountOperation() = default;
  AccountOperation(AccountOperation&& o) noexcept { *this = std::move(o); }
  AccountOperation& operator=(AccountOperation&& o) noexcept;
  ~AccountOperation() { Release(); }

  const base::Context& ctx() const { return ctx_; }
  void Release();

 private:
  friend class SyncRunner;
  SyncRunner* runner_ = nullptr;
  std::string account_id_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  base::Context::AfterFuncHandle hook_;
};

class SyncRunner : public AccountRunner {
 public:
  struct Deps {
    sync::Engine* engine = nullptr;
    repo::Accounts accounts;
    repo::Settings settings;
    secret::Store* secrets = nullptr;
    ShellFn shell;
    const localstorage::SecurityStatusChecker* gmailSecurity = nullptr;
    config::Config config;
    ProviderBuilders builders;
    // Replaceable for tests: the wall clock, the timers of undo windows,
    // and demonstration mode (unset: VARLO_DEMO is set and not empty).
    base::Clock clock;
    base::AfterFunc after;
    std::optional<bool> demo;
    // How long stopAndWait waits for an account's cancelled operations;
    // zero: kStopWait.
    std::chrono::milliseconds stopWait{0};
  };

  // Cancelled work ends within a second; what is still running after this
  // does not heed its context, and removal must not hang on it.
  static constexpr std::chrono::seconds kStopWait{5};

  // Reads the removal jobs and installs the engine's callbacks; starts no
  // task. The engine, stores and secret store must outlive the runner.
  explicit SyncRunner(Deps deps);
  // Close with a short bound, then waits for whatever is left.
  ~SyncRunner();
  SyncRunner(const SyncRunner&) = delete;
  SyncRunner& operator=(const SyncRunner&) = delete;

  void SetNotifier(std::shared_ptr<notify::Notifier> notifier);
  // The network manager's shared client; a plain client stands in until set.
  void SetHTTPClient(HTTPClientFunc fn);
  // Keeps the tracker and makes it the engine's activity hook.
  void SetActivity(std::shared_ptr<activity::Tracker> tracker);

  // What the services reach through the runner beside the gate: the sync
  // engine, and the activity tracker (none until SetActivity).
  sync::Engine& engine() { return *engine_; }
  std::shared_ptr<activity::Tracker> activity() { return tracker(); }
  // Demonstration mode: the runner never synchronises.
  bool disabled() const { return disabled_; }

  // Cancels every task and context of the runner, stops the poll task and
  // every undo timer, and waits at most `timeout` for the tasks to end. An
  // error says how many were still running; later calls start nothing.
  base::Status Close(std::chrono::milliseconds timeout);

  // ---- the gate ----
  bool beginAccountOperation(const std::string& account_id);
  void endAccountOperation(const std::string& account_id);
  // The gate for services called from the page and from agents; fails with
  // errAccountRemovalInProgress for a blocked account.
  base::Result<AccountOperation> beginAccountOperationContext(const base::Context& parent,
                                                              const std::string& account_id);
  base::Context contextFor(const std::string& account_id);
  void cancelAccount(const std::string& account_id);
  // Caches a provider built elsewhere (sign-in, reconnection).
  void registerProvider(const std::string& account_id, ProviderPtr p);
  // Drops the provider and folder-refresh state and cancels the account's
  // work (reconnection of a Microsoft account).
  void forget(const std::string& account_id);
  // Blocks the account for good, cancels its work and waits until none of
  // its operations runs (the first phase of account removal). Fails with
  // "account operations still running after %v: count=%d" when some have
  // not ended within the stop wait; the account stays blocked and its state
  // is kept, so a later call waits again.
  base::Status stopAndWait(const std::string& account_id) override;
  void markFailing(const std::string& account_id);
  void markHealthy(const std::string& account_id);

  // ---- providers ----
  base::Result<ProviderPtr> providerFor(const std::string& account_id);
  std::shared_ptr<httpx::Doer> httpClient();

  // ---- polling and passes ----
  // Starts the poll task under the shell's context; nothing in demo mode.
  void StartPolling(const base::Context& ctx);
  // Hands a new interval to the poll task; never blocks; the newest wins.
  void UpdatePollInterval(std::chrono::milliseconds d);
  void SyncNow(const std::string& account_id) { syncNow(account_id, false); }
  void ForceSyncNow(const std::string& account_id) { syncNow(account_id, true); }
  void syncNow(const std::string& account_id, bool force);
  std::chrono::seconds pollInterval();

  // ---- dispatch ----
  void DispatchNow(const std::string& account_id);
  std::mutex& dispatchLockFor(const std::string& account_id);
  // The end of an undo window that starts now, as stored due time.
  std::string undoableAt();
  // Dispatches the account one second after an undo window starting now.
  void dispatchAfterUndoWindow(const std::string& account_id);
  // Commits every delayed action and dispatches the accounts affected,
  // waiting at most `timeout`.
  void FlushDelayed(std::chrono::milliseconds timeout);
  void emit(const std::string& account_id);
  void NotifyChanged(const std::string& account_id) { emit(account_id); }
  using TaskFunc = std::function<base::Status(const base::Context&, provider::Provider&)>;
  // Runs `operation` with the account's provider as a background task with
  // an activity entry, then emits "sync:updated".
  void RunTask(const std::string& account_id, const std::string& label, TaskFunc operation);
  // Runs `fn` as one of the runner's background tasks, which Close waits
  // for; false (and `fn` never runs) once the runner is closed.
  bool startBackground(std::function<void()> fn) { return spawn(std::move(fn)); }

  // The desktop notifications of new and returning mail.
  mailNotices& notices() { return notices_; }

  // ---- the pass ----
  void deltaSyncAndDispatchWithIntent(const base::Context& ctx, const std::string& account_id,
                                      const ProviderPtr& p, bool force);
  void runDeltaSyncAndDispatch(const base::Context& ctx, const std::string& account_id,
                               const ProviderPtr& p, bool refresh_folders);
  void startCoverageBackfill(const base::Context& ctx, const std::string& account_id,
                             ProviderPtr p);
  std::string labelFor(const std::string& account_id);

  // The undo window.
  static constexpr std::chrono::seconds kUndoDelay{6};

 private:
  friend class AccountOperation;

  bool blockedLocked(const std::string& account_id) const {
    return block_all_accounts_ || blocked_accounts_.contains(account_id);
  }
  void endAccountOperationLocked(const std::string& account_id);
  // Starts `fn` in the task set for an account whose gate count the caller
  // took; the count is given back when `fn` ends, or at once when the
  // runner is closed (false).
  bool startTask(const std::string& account_id, std::function<void()> fn);
  // Starts `fn` in the task set unless the runner is closed.
  bool spawn(std::function<void()> fn);
  // A provider leaving the cache is released here, never under `mu_`.
  static void release(ProviderPtr dropped) { dropped.reset(); }

  void pollLoop(base::Context ctx);
  void commitDelayedOnStart();
  void sweepSnoozes();
  void sweepAccountSnoozes(const std::string& account_id, const std::string& now);
  void sweepDirtyDrafts();
  void syncAllAccounts();
  bool beginSync(const std::string& account_id, bool force);
  void endSync(const std::string& account_id);
  void dispatch(const std::string& account_id);
  std::string nowText();

  std::shared_ptr<activity::Tracker> tracker();
  std::pair<activity::StageFunc, activity::DoneFunc> beginStaged(const std::string& label);

  sync::Engine* engine_;
  repo::Accounts accounts_;
  repo::Settings settings_;
  ShellFn shell_;
  const localstorage::SecurityStatusChecker* gmail_security_;
  base::Clock clock_;
  bool disabled_;
  std::chrono::milliseconds stop_wait_;

  // The runner's lifetime: every account context and background read
  // derives from it, and Close cancels it.
  base::Context root_ctx_;
  base::CancelFunc root_cancel_;

  providerFactory factory_;
  mailNotices notices_;
  // The folder refresh of each account, and the stage of its running pass.
  folderRefreshSchedule folder_refresh_;
  stageBoard stages_;

  std::mutex hooks_mu_;
  std::shared_ptr<activity::Tracker> tracker_;
  HTTPClientFunc http_;
  std::shared_ptr<httpx::Doer> plain_http_;

  std::mutex mu_;
  std::map<std::string, ProviderPtr> providers_;
  std::set<std::string> blocked_accounts_;
  std::map<std::string, int> active_operations_;
  std::condition_variable operation_condition_;
  bool block_all_accounts_ = false;
  std::set<std::string> syncing_;
  std::set<std::string> failing_;
  std::map<std::string, base::Context> account_ctx_;
  std::map<std::string, base::CancelFunc> account_cancel_;
  std::set<std::string> coverage_backfill_started_;
  bool closed_ = false;
  base::CancelFunc poll_cancel_;
  std::map<uint64_t, std::function<bool()>> undo_timers_;
  uint64_t next_undo_timer_ = 0;

  std::mutex dispatch_mu_;
  std::map<std::string, std::unique_ptr<std::mutex>> dispatch_locks_;

  // The poll task's mailbox: a changed interval (capacity one).
  std::mutex poll_mu_;
  std::condition_variable poll_cv_;
  std::optional<std::chrono::milliseconds> poll_update_;

  base::TaskSet tasks_;
  // Last, so it is destroyed first: no timer fires into a half-destroyed
  // runner.
  std::unique_ptr<base::TimerService> own_timers_;
  base::AfterFunc after_;
};

}  // namespace varlo::service
