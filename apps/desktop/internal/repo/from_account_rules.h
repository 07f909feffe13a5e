// FromAccountRules: rules that pick the sending account of a new message from
// its recipients; an address or a domain (the pattern) maps to one account.
// Callers pass patterns already trimmed and lower-cased; the store compares
// them exactly. A rule goes with its account (foreign-key cascade).
//
// Thread-safety: holds only its querier; safe for concurrent use when the
// querier is a handle.
#pragma once

#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"
#include "internal/model/account.h"

namespace varlo::repo {

class FromAccountRules {
 public:
  explicit FromAccountRules(db::Querier& q) : q_(&q) {}

  // Inserts the rule, or moves an existing pattern to `account_id`. An
  // account id without an account row fails on the foreign key.
  base::Status Set(const base::Context& ctx, std::string_view pattern, std::string_view account_id);
  // Every rule, by pattern ascending.
  base::Result<std::vector<model::FromAccountRule>> List(const base::Context& ctx);
  // Removing a pattern without a rule is no error.
  base::Status Remove(const base::Context& ctx, std::string_view pattern);

 private:
  db::Querier* q_;
};

inline FromAccountRules NewFromAccountRules(db::Querier& q) { return FromAccountRules(q); }

}  // namespace varlo::repo
