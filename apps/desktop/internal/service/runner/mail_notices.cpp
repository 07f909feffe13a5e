/*
 * Turns a count of new items into notifications, after asking the stored preference, and logs how
 * the delivery went. Nothing is returned or retried, so the log is the only trace of a failure.
 */
#include "internal/service/runner/mail_notices.h"

#include <optional>

#include "internal/base/format.h"
#include "internal/logging/logging.h"
#include "internal/service/settings/settings.h"

namespace varlo::service {

// At this many items a batch becomes one notification giving the count.
constexpr int kSummaryAt = 4;

// Stands in for the result of a send when no notifier is set.
const base::Error errNoNotifier = base::Error::New("no notifier");

mailNotices::mailNotices(repo::Settings settings) : settings_(std::move(settings)) {}

void mailNotices::setNotifier(std::shared_ptr<notify::Notifier> notifier) {
  std::lock_guard lock(mu_);
  notifier_ = std::move(notifier);
}

void mailNotices::batch(const base::Context& ctx, notify::Category category, int count) {
  if (count <= 0) return;
  const std::string cat(notify::String(category));
  // A preference never stored counts as on. One that cannot be read stops the batch, since the
  // user may have turned notifications off.
  auto enabled = settings_.Get(ctx, kNotificationsEnabledKey, "true");
  if (!enabled) {
    logging::Printf(
        "notification delivery stopped: category=%s stage=preference outcome=failed "
        "item_count=%d notification_count=0 retry=false %s",
        cat, count, logging::Classification(enabled.error()));
    return;
  }
  if (*enabled != "true") return;

  // Three items give three notifications of one each; four give a single one carrying the count 4.
  const int notifications = count < kSummaryAt ? count : 1;
  const int per = count < kSummaryAt ? 1 : count;
  logging::Printf(
      "notification delivery attempted: category=%s item_count=%d notification_count=%d", cat,
      count, notifications);
  std::shared_ptr<notify::Notifier> notifier;
  {
    // Copied under the lock and used outside it, so a slow Send does not block setNotifier, and
    // the copy keeps the notifier alive if it is replaced meanwhile.
    std::lock_guard lock(mu_);
    notifier = notifier_;
  }
  int succeeded = 0, failed = 0;
  std::optional<base::Error> first;
  for (int i = 0; i < notifications; ++i) {
    // Without a notifier nothing was shown: that is a failure, not a success.
    auto st = notifier ? notifier->Send(category, per) : base::Status(errNoNotifier);
    if (st) {
      ++succeeded;
    } else {
      ++failed;
      // A failed send does not stop the rest; only the first error is classified in the log.
      if (!first) first = st.error();
    }
  }
  if (failed > 0) {
    logging::Printf(
        "notification delivery completed: category=%s outcome=failed notification_count=%d "
        "succeeded=%d failed=%d retry=false %s",
        cat, notifications, succeeded, failed, logging::Classification(*first));
  } else {
    logging::Printf(
        "notification delivery completed: category=%s outcome=succeeded notification_count=%d "
        "succeeded=%d failed=0 retry=false",
        cat, notifications, succeeded);
  }
}

}  // namespace varlo::service
