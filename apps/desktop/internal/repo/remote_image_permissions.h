// RemoteImagePermissions: per account, the senders whose remote images the
// reading pane loads without asking. Callers pass sender addresses already
// trimmed and lower-cased; the store compares them exactly. Permissions go
// with their account (foreign-key cascade).
//
// The two list operations answer std::nullopt, not an empty list, when no
// sender matches: the page receives JSON null there.
//
// Thread-safety: holds only its querier; safe for concurrent use when the
// querier is a handle.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"

namespace varlo::repo {

class RemoteImagePermissions {
 public:
  explicit RemoteImagePermissions(db::Querier& q) : q_(&q) {}

  // Permitting a sender twice is no error and keeps one row.
  base::Status Allow(const base::Context& ctx, std::string_view account_id,
                     std::string_view sender);
  base::Result<bool> Allowed(const base::Context& ctx, std::string_view account_id,
                             std::string_view sender);
  // The account's permitted senders, ascending; nullopt when there are none.
  base::Result<std::optional<std::vector<std::string>>> ListByAccount(const base::Context& ctx,
                                                                      std::string_view account_id);
  // Every sender permitted in any account, once each, ascending; nullopt
  // when there are none.
  base::Result<std::optional<std::vector<std::string>>> ListSenders(const base::Context& ctx);
  // Withdraws the sender's permission in every account.
  base::Status RemoveSender(const base::Context& ctx, std::string_view sender);

 private:
  db::Querier* q_;
};

inline RemoteImagePermissions NewRemoteImagePermissions(db::Querier& q) {
  return RemoteImagePermissions(q);
}

}  // namespace varlo::repo
