// Account removal: a durable job of four phases with a checkpoint after
// each, carried on after a failure or a restart.
#include <filesystem>
#include <system_error>

#include "internal/base/format.h"
#include "internal/base/syserr.h"
#include "internal/base/time.h"
#include "internal/logging/logging.h"
#include "internal/service/accounts/accounts.h"

namespace varlo::service {
namespace {

namespace fs = std::filesystem;

AccountRemovalStatus statusOf(const repo::AccountRemoval& job) {
  return {job.AccountID, job.Phase, job.FailureClass, job.RetryCount,
          job.GoogleRevocationRequested};
}

// A path error whose cause is a sentence rather than an errno value:
// "<op> <path>: <cause>".
base::Error pathError(const std::string& op, const std::string& path, const std::string& cause) {
  return base::Error::Typed(op + " " + path + ": " + cause, base::PathError{op, path, 0});
}

// Removes a folder and everything in it; a folder that is not there counts
// as removed. A symbolic link in its place is removed, not followed.
base::Status removeTree(const std::string& path) {
  std::error_code ec;
  // The error_code overload reports failure through ec instead of throwing, so it can travel as a
  // Status.
  fs::remove_all(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::MakePathError("remove Account files", path, ec.value());
  }
  return base::Ok();
}

void logAccountFilesystemFailure(std::string_view stage, size_t removed, size_t total,
                                 const base::Error& err) {
  // The attachment count is a fixed 0 because that folder is removed last: whenever this is
  // called, it has not been fully removed.
  logging::Printf(
      "Account filesystem cleanup stopped: stage=%s outcome=failed draft_directories_removed=%d "
      "draft_directories_total=%d attachment_directories_removed=%d %s",
      stage, removed, total, 0, logging::classifyError(err));
}

}  // namespace

std::string removalTimestamp() { return base::FormatRFC3339(base::Now()); }

base::Result<std::string> accountOwnedDirectory(std::string_view base, std::string_view area,
                                                std::string_view identifier) {
  // The result is deleted recursively, so the identifier must be exactly one path component.
  // Joined to /d/attachments, ".." would reach /d, and an identifier starting with "/" would
  // replace the whole path, as fs::path does with an absolute right side. A NUL would cut the path
  // short at the system call.
  if (identifier.empty() || identifier == "." || identifier == ".." ||
      identifier.find('/') != std::string_view::npos ||
      identifier.find('\0') != std::string_view::npos) {
    return pathError("resolve Account files", std::string(identifier),
                     "invalid storage identifier");
  }
  return (fs::path(base) / area / identifier).string();
}

base::Status removeAccountFilesystem(const base::Context& ctx, std::string_view data_directory,
                                     std::string_view account_id,
                                     const std::vector<std::string>& draft_ids) {
  // With an empty base the joined path would be relative, and the delete would run under the
  // working directory.
  if (data_directory.empty()) {
    return pathError("remove Account files", "", "data directory is unavailable");
  }
  logging::Printf(
      "Account filesystem cleanup started: draft_directories=%d attachment_directories=1",
      draft_ids.size());
  size_t removed = 0;
  for (const std::string& draft_id : draft_ids) {
    // Cancellation is looked at before each draft folder, so a folder whose removal is under way
    // is finished first.
    base::Status st = ctx.Check();
    if (st) {
      auto dir = accountOwnedDirectory(data_directory, "draft_attachments", draft_id);
      st = dir ? removeTree(*dir) : base::Status(dir.error());
    }
    // Folders already removed are not restored. A later run can start again from the first id,
    // because removeTree counts a missing folder as removed.
    if (!st) {
      logAccountFilesystemFailure("draft_directories", removed, draft_ids.size(), st.error());
      return st;
    }
    ++removed;
  }
  auto dir = accountOwnedDirectory(data_directory, "attachments", account_id);
  base::Status st = dir ? removeTree(*dir) : base::Status(dir.error());
  if (!st) {
    logAccountFilesystemFailure("attachment_directory", removed, draft_ids.size(), st.error());
    return st;
  }
  logging::Printf(
      "Account filesystem cleanup completed: draft_directories_removed=%d "
      "attachment_directories_removed=%d",
      removed, 1);
  return base::Ok();
}

// Only records the job, along with whether Google revocation was requested; no phase runs here.
base::Status Accounts::BeginRemoval(const std::string& account_id, bool revoke_google) {
  logging::Print("Account removal intent started");
  // Does not wait: if the account's lock is held elsewhere, the caller is told at once that a
  // removal is in progress.
  std::unique_lock lock(lifecycleLock(account_id), std::try_to_lock);
  if (!lock.owns_lock()) {
    logging::Print("Account removal intent stopped: outcome=retry reason=in_progress");
    return errAccountRemovalInProgress;
  }
  auto job =
      removals_.Start(base::Context::Background(), account_id, revoke_google, removalTimestamp());
  if (!job) {
    logging::Error("record Account removal intent", job.error());
    return job.error();
  }
  logging::Printf("Account removal intent completed: phase=%s", job->Phase);
  return base::Ok();
}

// Records the job and runs its phases in the calling thread. The lock is held until return, so it
// covers the phases as well as the start.
base::Status Accounts::Remove(const std::string& account_id) {
  std::unique_lock lock(lifecycleLock(account_id), std::try_to_lock);
  if (!lock.owns_lock()) return errAccountRemovalInProgress;
  base::Context bg = base::Context::Background();
  auto job = removals_.Start(bg, account_id, false, removalTimestamp());
  if (!job) {
    logging::Error("start Account removal", job.error());
    return job.error();
  }
  logging::Printf("Account removal started: phase=%s", job->Phase);
  return continueAccountRemoval(bg, std::move(*job));
}

base::Result<AccountRemovalStatus> Accounts::RemovalStatus(const std::string& account_id) {
  repo::AccountRemoval job = TRY(removals_.Get(ctx(), account_id));
  return statusOf(job);
}

base::Result<std::vector<AccountRemovalStatus>> Accounts::RemovalStatuses() {
  std::vector<repo::AccountRemoval> jobs = TRY(removals_.List(ctx()));
  std::vector<AccountRemovalStatus> out;
  for (const auto& job : jobs) out.push_back(statusOf(job));
  return out;
}

// Carries on each listed job in turn. One that fails does not hold back the rest:
// continueAccountRemoval has already tried to record the failure, so its status is dropped here.
void Accounts::resumeAccountRemovals() {
  base::Context bg = base::Context::Background();
  auto jobs = removals_.List(bg);
  if (!jobs) {
    logging::Error("list Account removals to resume", jobs.error());
    return;
  }
  for (repo::AccountRemoval& job : *jobs) {
    // Waits for the lock, unlike BeginRemoval and Remove, so a job is not skipped because its
    // account is busy.
    std::lock_guard lock(lifecycleLock(job.AccountID));
    logging::Printf("Account removal resuming: phase=%s retry=%d", job.Phase, job.RetryCount);
    (void)continueAccountRemoval(bg, std::move(job));
  }
}

// Runs the job from its saved phase: stop account, filesystem, database, credential, then
// Complete. The checkpoint follows the work, so a stop between the two repeats that phase on the
// next run, and each phase must bear being run twice. A job saved at the database phase, for
// example, goes on through database and credential without returning to the files.
base::Status Accounts::continueAccountRemoval(const base::Context& c, repo::AccountRemoval job) {
  while (true) {
    logging::Printf("Account removal phase started: phase=%s", job.Phase);
    if (auto st = runAccountRemovalPhase(c, job); !st) {
      return recordAccountRemovalFailure(c, "Account removal phase " + job.Phase, st.error(), job);
    }
    logging::Printf("Account removal phase completed: phase=%s", job.Phase);
    std::string_view next;
    if (job.Phase == repo::kAccountRemovalStopAccount) {
      next = repo::kAccountRemovalFilesystem;
    } else if (job.Phase == repo::kAccountRemovalFilesystem) {
      next = repo::kAccountRemovalDatabase;
    } else if (job.Phase == repo::kAccountRemovalDatabase) {
      next = repo::kAccountRemovalCredential;
    } else {
      // Reached only after the credential phase, since runAccountRemovalPhase fails on an unknown
      // name.
      break;
    }
    if (auto st = removals_.Advance(c, job.AccountID, next, removalTimestamp()); !st) {
      return recordAccountRemovalFailure(c, "checkpoint Account removal", st.error(), job);
    }
    // Moved on only once Advance has succeeded, so a failed checkpoint is reported under the phase
    // just run.
    job.Phase = std::string(next);
    job.FailureClass.clear();
  }
  if (auto st = removals_.Complete(c, job.AccountID); !st) {
    return recordAccountRemovalFailure(c, "complete Account removal", st.error(), job);
  }
  logging::Print("Account removal completed");
  reclaimRemovedAccountDatabase(c);
  return base::Ok();
}

base::Status Accounts::runAccountRemovalPhase(const base::Context& c, repo::AccountRemoval& job) {
  if (job.Phase == repo::kAccountRemovalStopAccount) {
    // The order matters: the stop is waited for before the draft ids are captured, and they are
    // captured while the database phase, which erases the account, is still to come.
    TRY(runner_->stopAndWait(job.AccountID));
    job.DraftIDs = TRY(removals_.CaptureDraftIDs(c, job.AccountID));
    return base::Ok();
  }
  if (job.Phase == repo::kAccountRemovalFilesystem) {
    TRY(removeAccountFiles(c, job));
    // Log cleanup is not limited to this account. A failure here fails the phase, so the next run
    // goes through the account's files again as well.
    auto removed = removeAccountLogs();
    if (!removed) {
      logging::Printf("Account log cleanup stopped: outcome=failed %s",
                      logging::classifyError(removed.error()));
      return removed.error();
    }
    logging::Printf("Account log cleanup completed: scope=all log_files_removed=%d", *removed);
    return base::Ok();
  }
  if (job.Phase == repo::kAccountRemovalDatabase) return accounts_.Erase(c, job.AccountID);
  // Runs after the account is erased from the database, so the reference comes from the job. If
  // Complete then fails, this phase is repeated, and Delete of a missing key succeeds.
  if (job.Phase == repo::kAccountRemovalCredential) return secrets_->Delete(job.KeychainRef);
  return base::Errorf("unknown Account removal phase %q", job.Phase);
}

base::Error Accounts::recordAccountRemovalFailure(const base::Context& c,
                                                  std::string_view operation,
                                                  const base::Error& err,
                                                  const repo::AccountRemoval& job) {
  std::string failure_class = logging::classifyError(err);
  // The job's record is given just the failure class; the full error is passed to the logger and,
  // wrapped, to the caller.
  auto recorded = removals_.RecordFailure(c, job.AccountID, failure_class, removalTimestamp());
  logging::Error(operation, err);
  base::Error result = base::Errorf("%s at phase %s: %w", operation, job.Phase, err);
  if (!recorded) {
    logging::Error("persist Account removal failure", recorded.error());
    // Both errors are returned, so the caller also learns that the failure could not be recorded.
    return base::Join({result, recorded.error()});
  }
  return result;
}

// Returns nothing because the job is already complete: a failure here is logged and does not turn
// a finished removal into a failed one.
void Accounts::reclaimRemovedAccountDatabase(const base::Context& c) {
  auto start = std::chrono::steady_clock::now();
  logging::Print("Account database maintenance started");
  auto st = accounts_.ReclaimDeletedContent(c);
  if (!st) {
    logging::Error("Account database maintenance", st.error());
    return;
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count();
  logging::Printf("Account database maintenance completed: duration_ms=%d", ms);
}

}  // namespace varlo::service
