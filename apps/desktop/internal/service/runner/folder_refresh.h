// When each account's folder list is next refreshed: every 15 minutes after
// the last refresh that succeeded, at once for an account never refreshed
// (or with a new provider) and whenever a pass is forced; a few failures in
// a row are tolerated before one becomes the pass's error. A forced pass
// asked for while the account's pass runs is remembered and run after it.
//
// Thread-safety: safe for concurrent use; its lock is a leaf, so callers
// may hold their own.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace varlo::service {

class folderRefreshSchedule {
 public:
  static constexpr std::chrono::minutes kInterval{15};
  static constexpr int kTolerableFailures = 2;

  // Whether a pass at `now` refreshes the folders.
  bool due(const std::string& account_id, bool force, base::Time now);
  // A refresh that started at `started` succeeded: the failures are forgiven.
  void succeeded(const std::string& account_id, base::Time started);
  // Counts a failed refresh and logs the attempt; past the tolerated
  // failures "refresh folders: %w", else success.
  base::Status failed(const std::string& account_id, const base::Error& err);
  // A new provider: its folders are refreshed at the next pass.
  void restart(const std::string& account_id);
  // Drops everything known of the account.
  void forget(const std::string& account_id);

  // A forced pass waits for the running one; takeRerun says (once) whether
  // one was asked for.
  void askRerun(const std::string& account_id);
  bool takeRerun(const std::string& account_id);

 private:
  std::mutex mu_;
  std::map<std::string, base::Time> started_at_;
  std::map<std::string, int> failures_;
  std::set<std::string> rerun_;
};

}  // namespace varlo::service
