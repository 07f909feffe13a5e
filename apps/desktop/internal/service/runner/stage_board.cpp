/*
 * Keeps one setter per account in a map under a mutex; a second put replaces the first.
 */
#include "internal/service/runner/stage_board.h"

namespace varlo::service {

void stageBoard::put(const std::string& account_id, Setter fn) {
  std::lock_guard lock(mu_);
  setters_[account_id] = std::move(fn);
}

void stageBoard::take(const std::string& account_id) {
  std::lock_guard lock(mu_);
  setters_.erase(account_id);
}

void stageBoard::report(const std::string& account_id, const std::string& stage) {
  Setter setter;
  {
    std::lock_guard lock(mu_);
    // Copied so it can run unlocked; a call under way may therefore outlast take.
    if (auto it = setters_.find(account_id); it != setters_.end()) setter = it->second;
  }
  if (setter) setter(stage);
}

}  // namespace varlo::service
