// Snoozes: one row per snoozed thread, saying when it should wake, when it
// was snoozed and when it actually woke.
//
// Rows are keyed by the account and the thread's provider id, not by local
// ids, because sync may delete and re-create local thread rows while the
// snooze must survive. A woken row stays (the thread list uses its wake time
// as the thread's recency) until the thread is archived, trashed, moved,
// unsnoozed or snoozed again.
//
// Times are text in the store's one UTC form; wake_at and woke_at are stored
// exactly as given and due-ness is a text comparison with the caller's now.
// Database errors come back unchanged.
//
// Thread-safety: holds only its querier; every operation is one statement,
// safe for concurrent use when the querier is a handle.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"

namespace varlo::repo {

struct Snooze {
  std::string AccountID;
  std::string ThreadProviderID;
  std::string WakeAt;
  std::string CreatedAt;
  std::string WokeAt;  // "" while the snooze is active

  bool operator==(const Snooze&) const = default;
};

class Snoozes {
 public:
  explicit Snoozes(db::Querier& q) : q_(&q) {}

  // Snoozes the thread until WakeAt: a new row is created now; an existing
  // one (active or woken) takes the new wake time and becomes active again,
  // keeping its creation time. CreatedAt and WokeAt of the record are unused.
  base::Status Upsert(const base::Context& ctx, const Snooze& s);
  // The row; none (and no error) when the thread is not snoozed.
  base::Result<std::optional<Snooze>> Get(const base::Context& ctx, std::string_view account_id,
                                          std::string_view thread_provider_id);
  // Writes the record exactly as given (an undo puts back what Get returned).
  base::Status Restore(const base::Context& ctx, const Snooze& s);
  // A missing row is no error.
  base::Status Delete(const base::Context& ctx, std::string_view account_id,
                      std::string_view thread_provider_id);
  // The account's active rows whose wake time is not later than now,
  // earliest first.
  base::Result<std::vector<Snooze>> ListDue(const base::Context& ctx, std::string_view account_id,
                                            std::string_view now);
  // Records the waking; a missing row is no error.
  base::Status MarkWoken(const base::Context& ctx, std::string_view account_id,
                         std::string_view thread_provider_id, std::string_view woke_at);

 private:
  db::Querier* q_;
};

inline Snoozes NewSnoozes(db::Querier& q) { return Snoozes(q); }

}  // namespace varlo::repo
