// SyncBacklog: the crash-safe list of changes a delta sync took from the
// provider but has not applied yet.
//
// Record stores the new state token together with every changed message in
// one transaction, before anything is applied; the engine then works the
// list off in chunks and removes each chunk once applied. An interrupted sync
// resumes from what is left, and the token is never ahead of changes that
// could be lost.
//
// An account has at most one pending change per message. A new change of a
// message that already has one replaces it, except that an update of a
// message whose creation is still pending leaves it "created"; the row keeps
// its place in the order of first recording either way.
//
// Database errors come back unchanged.
//
// Thread-safety: holds only its querier. The engine runs one sync of an
// account at a time; different accounts' rows never interfere.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"

namespace varlo::repo {

// Provider ids of changed messages, each list in order of first recording.
struct Backlog {
  std::vector<std::string> Created;
  std::vector<std::string> Updated;
  std::vector<std::string> Destroyed;

  size_t Len() const { return Created.size() + Updated.size() + Destroyed.size(); }

  bool operator==(const Backlog&) const = default;
};

class SyncBacklog {
 public:
  explicit SyncBacklog(db::Querier& q) : q_(&q) {}

  // Merges every listed change (Created, then Updated, then Destroyed, each
  // in list order) and sets the account's sync token, all or nothing. An
  // empty backlog still stores the token.
  base::Status Record(const base::Context& ctx, std::string_view account_id, std::string_view token,
                      const Backlog& backlog);
  // Merges the changes as Record does but leaves the token alone: for
  // messages met outside a delta pass that a later pass must still apply.
  base::Status Keep(const base::Context& ctx, std::string_view account_id, const Backlog& backlog);
  // The account's pending changes.
  base::Result<Backlog> List(const base::Context& ctx, std::string_view account_id);
  // Drops the pending changes of those messages, all or nothing; ids without
  // one are ignored.
  base::Status Remove(const base::Context& ctx, std::string_view account_id,
                      const std::vector<std::string>& provider_ids);
  // Drops every pending change of the account.
  base::Status Clear(const base::Context& ctx, std::string_view account_id);

 private:
  db::Querier* q_;
};

inline SyncBacklog NewSyncBacklog(db::Querier& q) { return SyncBacklog(q); }

}  // namespace varlo::repo
