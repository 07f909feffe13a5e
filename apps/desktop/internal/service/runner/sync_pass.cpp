// One sync pass of an account: delta sync, status and health, the dispatch
// of due outbox actions, and the once-per-run coverage task.
#include <chrono>
#include <vector>

#include "internal/base/format.h"
#include "internal/logging/logging.h"
#include "internal/service/runner/sync_runner.h"

namespace varlo::service {
namespace {

using Steady = std::chrono::steady_clock;

// Durations of the named stages of one pass, for its timing line.
class stageTimer {
 public:
  // Both time points start from one reading, so the first stage and the total count from the same
  // instant.
  stageTimer() : start_(Steady::now()), last_(start_) {}
  // Closes the running stage and opens the next, so an entry carries the name of the stage that
  // just ended. With the first mark, "after sync", coming 120 ms after construction, the entry
  // reads "start"=120ms.
  void mark(const std::string& next) {
    auto now = Steady::now();
    // Quoted because stage names may hold spaces, which also separate the entries.
    entries_.push_back(base::Sprintf("%q=%s", current_, rounded(now - last_)));
    current_ = next;
    last_ = now;
  }
  std::string line(bool refresh_folders) const {
    return base::Sprintf("sync timing: refresh_folders=%t %s total=%s", refresh_folders, joined(),
                         rounded(Steady::now() - start_));
  }

 private:
  std::string joined() const {
    std::string out;
    for (const auto& e : entries_) {
      if (!out.empty()) out += ' ';
      out += e;
    }
    return out;
  }
  static std::string rounded(Steady::duration d) {
    return base::FormatDuration(std::chrono::round<std::chrono::milliseconds>(d));
  }
  Steady::time_point start_, last_;
  std::string current_ = "start";
  std::vector<std::string> entries_;
};

}  // namespace

void SyncRunner::deltaSyncAndDispatchWithIntent(const base::Context& ctx,
                                                const std::string& account_id, const ProviderPtr& p,
                                                bool force) {
  runDeltaSyncAndDispatch(ctx, account_id, p, folder_refresh_.due(account_id, force, clock_()));
}

void SyncRunner::runDeltaSyncAndDispatch(const base::Context& ctx, const std::string& account_id,
                                         const ProviderPtr& p, bool refresh_folders) {
  // Read before the delta sync, so dispatch gets the time the pass began, however long the sync or
  // the wait for the lock took.
  const std::string pass_time = nowText();
  const std::string label = "Syncing " + labelFor(account_id);
  auto [set_stage, done] = beginStaged(label);
  auto timer = std::make_shared<stageTimer>();
  stages_.put(account_id, [timer, set_stage](const std::string& stage) {
    timer->mark(stage);
    set_stage(stage);
  });

  // The schedule counts from the start of the refresh, not its end: begun at 10:00 and finished at
  // 10:02, it is due again at 10:15.
  base::Time refresh_start = clock_();
  // The folder refresh reports its outcome in the result, apart from the pass, so either can fail
  // without the other.
  auto [result, pass] = engine_->DeltaSyncWithFolderRefresh(ctx, account_id, *p, refresh_folders);
  timer->mark("after sync");

  std::optional<base::Error> refresh_err = result.FolderRefresh.Failure();
  bool refresh_throttled = refresh_err && base::Is(*refresh_err, provider::ErrThrottled);
  base::Status persistent;
  if (result.FolderRefresh.Succeeded()) {
    folder_refresh_.succeeded(account_id, refresh_start);
  } else if (refresh_throttled) {
    logging::Print("folder refresh throttled; retrying next tick");
  } else if (refresh_err) {
    // Stays OK for the first two failures in a row and carries the error from the third on.
    persistent = folder_refresh_.failed(account_id, *refresh_err);
  }
  stages_.take(account_id);

  // A failed pass is judged by its own error: a throttled refresh does not excuse a delta sync
  // that failed for another reason.
  const bool throttled = pass ? refresh_throttled : base::Is(pass.error(), provider::ErrThrottled);
  const bool cancelled = !pass && base::Is(pass.error(), base::ErrCanceled);
  if (cancelled || throttled) {
    // Ends the activity entry without an error, as the account itself is not at fault.
    done({});
  } else if (!pass) {
    done(pass);
  } else {
    done(persistent);
  }

  if (!cancelled) {
    // Tested before the general failure branch, which would otherwise take it and leave the status
    // without "auth-error".
    if (!pass && base::Is(pass.error(), provider::ErrAuthenticationFailed)) {
      markFailing(account_id);
      logging::Error("delta sync authentication", pass.error());
      (void)accounts_.SetStatus(ctx, account_id, "auth-error");
    } else if (!pass && base::Is(pass.error(), provider::ErrThrottled)) {
      logging::Print("delta sync throttled; retrying next tick");
    } else if (!pass) {
      markFailing(account_id);
      logging::Error("delta sync", pass.error());
    } else if (!persistent) {
      (void)accounts_.SetStatus(ctx, account_id, "ok");
      // The mail itself did arrive, so the last sync moves on while the account still counts as
      // failing and its errors stay listed.
      if (auto t = tracker()) t->SetLastSynced(clock_());
      markFailing(account_id);
      logging::Error("persistent folder refresh", persistent.error());
    } else if (refresh_throttled) {
      // The next tick retries; status and last sync stay as they were.
    } else {
      (void)accounts_.SetStatus(ctx, account_id, "ok");
      if (auto t = tracker()) {
        t->SetLastSynced(clock_());
        // Must be the same label the activity entry was begun with, as the errors are found by it.
        t->ResolveErrors(label);
      }
      markHealthy(account_id);
    }
  }

  timer->mark("dispatch lock");
  {
    // Taken whatever the outcome above, so a failed or cancelled pass still reaches dispatch. The
    // wait is timed as its own stage, apart from the dispatch.
    std::lock_guard lock(dispatchLockFor(account_id));
    timer->mark("dispatch");
    (void)engine_->DispatchOutbox(ctx, account_id, *p, pass_time);
  }

  if (pass) startCoverageBackfill(ctx, account_id, p);
  // Closes the "dispatch" entry; the empty stage it opens is not printed.
  timer->mark("");
  logging::Print(timer->line(refresh_folders));
}

void SyncRunner::startCoverageBackfill(const base::Context& ctx, const std::string& account_id,
                                       ProviderPtr p) {
  {
    std::lock_guard lock(mu_);
    // Check and mark are one step under the lock, so two passes cannot both start the task.
    if (!coverage_backfill_started_.insert(account_id).second) return;
  }
  // The count taken here is given back by startTask, also when the runner is closed.
  if (!beginAccountOperation(account_id)) return;
  startTask(account_id, [this, ctx, account_id, p = std::move(p)] {
    (void)engine_->RemoveGraphSearchCopies(ctx, account_id);
    (void)engine_->BackfillFolderCoverage(ctx, account_id, *p);
  });
}

std::string SyncRunner::labelFor(const std::string& account_id) {
  auto a = accounts_.Get(root_ctx_, account_id);
  // A failed lookup or an empty address falls back to the id, so the label still names the
  // account.
  if (!a || a->Email.empty()) return account_id;
  return a->Email;
}

}  // namespace varlo::service
