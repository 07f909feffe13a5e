// Taking server-search threads local: listing a row's thread on the server,
// fetching and storing the messages missing locally, and the deferred
// actions on rows that run once their thread is local.
#include <chrono>

#include "internal/base/format.h"
#include "internal/logging/logging.h"
#include "internal/provider/provider.h"
#include "internal/service/accounts/accounts.h"
#include "internal/service/actions/actions.h"
#include "internal/service/reading/remote_search.h"
#include "internal/service/runner/sync_runner.h"

namespace varlo::service {
namespace {

// What one take-local reports in its log line.
struct takeLocalCounters {
  std::string provider = "unknown";
  int64_t providerCalls = 0;
  int64_t listed = 0;
  int64_t fetched = 0;
};

base::Error unavailable(const base::Error& cause) { return remoteError(kRemoteUnavailable, cause); }
base::Error gone(const base::Error& cause) { return remoteError(kRemoteGone, cause); }

// The local thread of the server thread: the account's thread with that
// provider id, else the thread of the first listed message stored (the
// server may thread differently from the local store).
base::Result<std::string> localThreadID(const base::Context& ctx, repo::Threads& threads,
                                        repo::Messages& messages, const std::string& account_id,
                                        const std::string& provider_thread_id,
                                        const std::vector<std::string>& listed) {
  auto thread = TRY(threads.GetByProvider(ctx, account_id, provider_thread_id));
  if (thread) return thread->ID;
  auto ids = TRY(messages.ThreadIDsByProviderIDs(ctx, account_id, listed));
  if (!ids.empty()) return ids.front();
  return gone(provider::ErrThreadNotFound);
}

}  // namespace

base::Result<TakeLocalResult> RemoteSearch::TakeLocal(const TakeLocalInput& input) {
  auto thread_id = TRY(takeLocal(input.AccountID, input.ProviderThreadID));
  return TakeLocalResult{std::move(thread_id)};
}

base::Result<std::string> RemoteSearch::takeLocal(const std::string& account_id,
                                                  const std::string& provider_thread_id) {
  if (account_id.empty() || provider_thread_id.empty()) {
    return base::Error::New("take local: account id and provider thread id are required");
  }
  const takeLocalKey key{account_id, provider_thread_id};
  std::shared_ptr<takeLocalFlight> flight;
  bool leader = false;
  {
    std::lock_guard lock(mu_);
    std::shared_ptr<takeLocalFlight>& slot = flights_[key];
    if (!slot) {
      slot = std::make_shared<takeLocalFlight>();
      leader = true;
    }
    flight = slot;
  }
  if (!leader) {
    // The running flight ends within its own time limit.
    flight->done.wait();
    if (flight->err) return *flight->err;
    return flight->threadID;
  }

  auto thread_id = fetchThread(account_id, provider_thread_id);
  if (thread_id) {
    flight->threadID = *thread_id;
  } else {
    flight->err = thread_id.error();
  }
  {
    // Removed before the waiters are released: a request after this point
    // starts afresh and finds the messages stored.
    std::lock_guard lock(mu_);
    flights_.erase(key);
  }
  flight->finish.set_value();
  return thread_id;
}

base::Result<std::string> RemoteSearch::fetchThread(const std::string& account_id,
                                                    const std::string& provider_thread_id) {
  const base::Time start = now_();
  takeLocalCounters counters;
  auto steps = [&]() -> base::Result<std::string> {
    if (!enabled()) return unavailable(base::Error::New("server search is off"));
    auto [ctx, cancel] = base::Context::WithTimeout(this->ctx(), kTakeLocalTimeout);
    onExit release(cancel);

    auto account = accounts_.Get(ctx, account_id);
    if (!account) return unavailable(account.error());
    counters.provider = providerKind(*account);
    auto op = runner_->beginAccountOperationContext(ctx, account_id);
    if (!op) return unavailable(op.error());
    const base::Context& gated = op->ctx();
    auto p = runner_->providerFor(account_id);
    if (!p) return unavailable(p.error());

    ++counters.providerCalls;
    auto listed = (*p)->ListThread(gated, provider_thread_id);
    if (!listed) {
      if (base::Is(listed.error(), provider::ErrThreadNotFound)) return gone(listed.error());
      return unavailable(listed.error());
    }
    counters.listed = static_cast<int64_t>(listed->size());
    if (listed->empty()) return gone(provider::ErrThreadNotFound);

    auto stored = TRY(readMessages_.ExistingProviderIDs(gated, account_id, *listed));
    std::vector<std::string> missing;
    for (const std::string& id : *listed) {
      if (!stored.contains(id)) missing.push_back(id);
    }
    if (!missing.empty()) {
      ++counters.providerCalls;
      auto fetched = runner_->engine().FetchAndStore(gated, account_id, **p, missing);
      if (!fetched) return unavailable(fetched.error());
      counters.fetched = static_cast<int64_t>(missing.size());
      runner_->NotifyChanged(account_id);
    }
    return localThreadID(gated, threads_, messages_, account_id, provider_thread_id, *listed);
  };
  auto result = steps();

  std::string outcome = "ok";
  if (!result) {
    outcome = remoteCode(result.error());
    if (outcome.empty()) outcome = "failed";
  }
  std::string line = base::Sprintf(
      "remote take-local: provider=%s outcome=%s duration_ms=%d "
      "provider_calls=%d listed=%d "
      "fetched=%d",
      counters.provider, outcome,
      std::chrono::duration_cast<std::chrono::milliseconds>(now_() - start).count(),
      counters.providerCalls, counters.listed, counters.fetched);
  if (!result) line += " " + logging::classifyError(result.error());
  logging::Print(line);
  return result;
}

base::Status RemoteSearch::validateAction(const RemoteActionInput& input) {
  const std::string& name = input.Action;
  if (name == "move") {
    auto folder = folders_.Get(ctx(), input.FolderID);
    if (!folder || folder->AccountID != input.AccountID) {
      return base::Error::New("remote action: move destination is not a folder of the account");
    }
    return base::Ok();
  }
  if (name == "trash" || name == "archive" || name == "mark_read" || name == "mark_unread") {
    return base::Ok();
  }
  if (name == "snooze") {
    // The same check and UTC form as a snooze on a local thread.
    auto wake = snoozeWakeTime(input.WakeAt);
    if (!wake) return base::Errorf("remote action: wake time is not RFC3339: %w", wake.error());
    return base::Ok();
  }
  return base::Errorf("remote action: unknown action %q", name);
}

base::Result<std::string> RemoteSearch::TakeLocalAndAct(const RemoteActionInput& input) {
  if (input.AccountID.empty() || input.ProviderThreadID.empty()) {
    return base::Error::New("remote action: account id and provider thread id are required");
  }
  TRY(validateAction(input));
  auto [token, action] = actions_->deferred().begin(input.Action);
  logging::Printf("remote action %s started", input.Action);

  deferredArgs args{input.Action, input.ViewedFolderID, input.FolderID, input.WakeAt};
  auto run = [this, action = action, account = input.AccountID, thread = input.ProviderThreadID,
              args = std::move(args)] {
    actions_->runDeferred(
        *action, [&] { return takeLocal(account, thread); },
        [&](const std::string& thread_id) { return actions_->actOnThread(thread_id, args); });
  };
  // Without a runner to run it in (server search off, or the runner
  // closed) it runs here, where the take-local fails at once: the record
  // still ends, so no waiter is left hanging.
  if (!runner_ || !runner_->startBackground(run)) run();
  return token;
}

base::Result<RemoteActionResult> RemoteSearch::AwaitAction(std::string_view token) {
  auto action = actions_->deferred().get(std::string(token));
  if (!action) return base::Error::New("remote action: unknown token");
  base::Context shell = ctx();
  // Whichever ends first: the run, or the shell.
  auto [wait, stop] = base::Context::WithCancel(shell);
  auto hook = action->done.AfterFunc(stop);
  wait.Wait();
  hook.Stop();
  stop();
  if (!action->done.Done()) return *shell.Err();
  std::lock_guard lock(action->mu);
  if (action->err) return *action->err;
  return RemoteActionResult{action->threadID, action->cancelled};
}

}  // namespace varlo::service
