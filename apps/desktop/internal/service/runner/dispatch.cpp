// Outbox dispatch, the undo window, the shutdown flush, change events and
// background provider tasks.
#include <nlohmann/json.hpp>

#include "internal/base/format.h"
#include "internal/logging/logging.h"
#include "internal/service/runner/sync_runner.h"

namespace varlo::service {

// Reads the injected clock, so a test can fix the time that decides which outbox rows are due.
std::string SyncRunner::nowText() { return base::FormatRFC3339(clock_()); }

void SyncRunner::DispatchNow(const std::string& account_id) {
  // An account that takes no more work, as after stopAndWait, is refused here and the call does
  // nothing.
  if (!beginAccountOperation(account_id)) return;
  startTask(account_id, [this, account_id] { dispatch(account_id); });
}

void SyncRunner::dispatch(const std::string& account_id) {
  base::Context ctx = contextFor(account_id);
  auto p = providerFor(account_id);
  if (!p) {
    logging::Error("build provider for dispatch", p.error());
    return;
  }
  std::string now = nowText();
  {
    // Two dispatches of one account could otherwise hand the same rows to the provider at once.
    // Other accounts hold other mutexes and go on in parallel.
    std::lock_guard lock(dispatchLockFor(account_id));
    // Failures stay on their rows with a retry time; nothing to do here.
    (void)engine_->DispatchOutbox(ctx, account_id, **p, now);
  }
  // Runs whatever DispatchOutbox returned, since a failed row has changed too.
  emit(account_id);
}

std::mutex& SyncRunner::dispatchLockFor(const std::string& account_id) {
  std::lock_guard lock(dispatch_mu_);
  // dispatch_mu_ guards only the map and is released before the caller locks the result, so a slow
  // dispatch does not hold up lookups for other accounts. The mutex sits behind a pointer, so its
  // address stays the same as the map grows.
  auto& slot = dispatch_locks_[account_id];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

std::string SyncRunner::undoableAt() { return base::FormatRFC3339(clock_() + kUndoDelay); }

void SyncRunner::dispatchAfterUndoWindow(const std::string& account_id) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  // The id is fixed before the timer exists so that the callback can find its own entry. mu_ stays
  // held until the entry is stored, so a callback firing early on another thread waits for it. The
  // extra second puts the firing after the time undoableAt gives: at 10:00:00.7 the rows are due
  // at 10:00:06 and the timer fires at 10:00:07.7.
  uint64_t id = ++next_undo_timer_;
  // The timer holds no gate count until it fires; Close cancels it.
  undo_timers_[id] = after_(kUndoDelay + std::chrono::seconds(1), [this, id, account_id] {
    {
      std::lock_guard inner(mu_);
      // Erasing the entry claims the firing; when it is already gone, no dispatch starts.
      if (undo_timers_.erase(id) == 0) return;
    }
    DispatchNow(account_id);
  });
}

void SyncRunner::FlushDelayed(std::chrono::milliseconds timeout) {
  // Ends the undo window early and yields the accounts that now have something to dispatch.
  auto ids = engine_->CommitDelayedOutbox(root_ctx_, nowText());
  if (!ids) {
    logging::Error("commit delayed outbox actions", ids.error());
    return;
  }
  if (ids->empty()) return;
  // Counts the accounts found, including those refused below, so both log lines can name more
  // accounts than were dispatched.
  const int n = static_cast<int>(ids->size());
  logging::Printf("delayed outbox flush started: accounts=%d", n);

  // Shared with the dispatch tasks, which may outlive this call.
  struct Group {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
  };
  auto group = std::make_shared<Group>();
  for (const auto& id : *ids) {
    if (!beginAccountOperation(id)) continue;
    {
      // Counted before the task can run, so its decrement cannot come first.
      std::lock_guard lock(group->mu);
      ++group->running;
    }
    bool started = startTask(id, [this, id, group] {
      dispatch(id);
      std::lock_guard lock(group->mu);
      --group->running;
      group->cv.notify_all();
    });
    // A task that never started will not count itself down. No notify is needed, as this same
    // thread does the waiting later.
    if (!started) {
      std::lock_guard lock(group->mu);
      --group->running;
    }
  }
  bool done;
  {
    std::unique_lock lock(group->mu);
    // One timeout covers all accounts together. With nothing running the predicate holds at once
    // and there is no wait.
    done = group->cv.wait_for(lock, timeout, [&] { return group->running == 0; });
  }
  if (done) {
    logging::Printf("delayed outbox flush completed: accounts=%d", n);
  } else {
    logging::Printf("delayed outbox flush timed out: accounts=%d timeout_ms=%d", n,
                    static_cast<int>(timeout.count()));
  }
}

void SyncRunner::emit(const std::string& account_id) {
  // Both the getter and the shell it returns may be empty, as when no window is open; the event is
  // then dropped.
  if (!shell_) return;
  auto shell = shell_();
  if (!shell) return;
  shell->Emit("sync:updated", nlohmann::ordered_json{{"account_id", account_id}});
}

void SyncRunner::RunTask(const std::string& account_id, const std::string& label,
                         TaskFunc operation) {
  if (!beginAccountOperation(account_id)) return;
  startTask(account_id, [this, account_id, label, operation = std::move(operation)] {
    base::Context ctx = contextFor(account_id);
    auto p = providerFor(account_id);
    if (!p) {
      logging::Error("build provider for background operation", p.error());
      return;
    }
    // The activity opens only once the provider exists, so a failed build leaves a log line but
    // neither an activity nor an event.
    auto done = beginStaged(label).second;
    done(operation(ctx, **p));
    emit(account_id);
  });
}

}  // namespace varlo::service
