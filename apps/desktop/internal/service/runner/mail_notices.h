// Desktop notifications of new and returning mail: a batch of a few items
// is shown item by item, a larger one as one notification giving the count,
// and none at all while the user's notification setting is off. Failures
// are logged, never returned.
//
// Thread-safety: safe for concurrent use.
#pragma once

#include <memory>
#include <mutex>

#include "internal/base/context.h"
#include "internal/notify/notify.h"
#include "internal/repo/settings.h"

namespace varlo::service {

class mailNotices {
 public:
  explicit mailNotices(repo::Settings settings);

  void setNotifier(std::shared_ptr<notify::Notifier> notifier);
  // Reads the setting under `ctx`.
  void batch(const base::Context& ctx, notify::Category category, int count);

 private:
  repo::Settings settings_;
  std::mutex mu_;
  std::shared_ptr<notify::Notifier> notifier_;
};

}  // namespace varlo::service
