/*
 * Keeps the start of the last good refresh, the run of failures and the rerun requests of each
 * account behind one mutex. A failure leaves the start time alone, so an overdue account stays
 * due.
 */
#include "internal/service/runner/folder_refresh.h"

#include "internal/logging/logging.h"

namespace varlo::service {

bool folderRefreshSchedule::due(const std::string& account_id, bool force, base::Time now) {
  if (force) return true;
  std::lock_guard lock(mu_);
  auto it = started_at_.find(account_id);
  if (it == started_at_.end()) return true;
  // After a refresh started at 10:00:00, a pass at 10:14:59 skips the folders and one at 10:15:00
  // refreshes them.
  return now - it->second >= kInterval;
}

void folderRefreshSchedule::succeeded(const std::string& account_id, base::Time started) {
  std::lock_guard lock(mu_);
  started_at_[account_id] = started;
  failures_.erase(account_id);
}

base::Status folderRefreshSchedule::failed(const std::string& account_id, const base::Error& err) {
  int n;
  {
    std::lock_guard lock(mu_);
    n = ++failures_[account_id];
  }
  logging::Printf("folder refresh failed: attempt=%d", n);
  // Failures 1 and 2 in a row return success; the third returns the error.
  if (n <= kTolerableFailures) return {};
  return base::Errorf("refresh folders: %w", err);
}

void folderRefreshSchedule::restart(const std::string& account_id) {
  std::lock_guard lock(mu_);
  // The failure count and a pending rerun are kept.
  started_at_.erase(account_id);
}

void folderRefreshSchedule::forget(const std::string& account_id) {
  std::lock_guard lock(mu_);
  started_at_.erase(account_id);
  failures_.erase(account_id);
  rerun_.erase(account_id);
}

void folderRefreshSchedule::askRerun(const std::string& account_id) {
  std::lock_guard lock(mu_);
  rerun_.insert(account_id);
}

bool folderRefreshSchedule::takeRerun(const std::string& account_id) {
  std::lock_guard lock(mu_);
  return rerun_.erase(account_id) > 0;
}

}  // namespace varlo::service
