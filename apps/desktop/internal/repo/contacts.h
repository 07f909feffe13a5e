// Contacts: per account, the addresses seen on the account's mail with how
// often and how recently, for the compose window's address suggestions.
//
// Addresses are stored in normal form: the email trimmed and lower-cased,
// the name trimmed; an address whose email is then empty is skipped. A
// dismissed contact keeps its row with the hidden flag, so the next sync,
// which would re-insert a deleted row, does not bring it back.
//
// Thread-safety: holds only its querier; safe for concurrent use.
#pragma once

#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"
#include "internal/model/address.h"

namespace varlo::repo {

// The most suggestions Suggest returns.
inline constexpr int kMaxContactSuggestions = 8;

class Contacts {
 public:
  explicit Contacts(db::Querier& q) : q_(&q) {}

  // Counts one sighting of every listed address (each occurrence counts) in
  // one transaction: a new contact starts visible with count 1; a known one
  // gains 1, takes a non-empty new name and keeps the later of the two
  // seen-at times. The hidden flag is never touched. An empty account id or
  // list does nothing.
  base::Status Observe(const base::Context& ctx, std::string_view account_id,
                       const std::vector<model::Address>& addresses, std::string_view seen_at);
  // Visible contacts whose email or name holds `query` as a plain substring
  // (both sides Unicode lower-cased; "%", "_" and a backslash match only
  // themselves; an empty query matches all), most seen first, then most
  // recent. `limit` outside 1..8 means 8. Never null: no match gives an
  // empty list.
  base::Result<std::vector<model::Address>> Suggest(const base::Context& ctx,
                                                    std::string_view account_id,
                                                    std::string_view query, int limit);
  // Records the address as a visible contact without counting a sighting.
  base::Status Save(const base::Context& ctx, std::string_view account_id,
                    const model::Address& address, std::string_view seen_at);
  // Dismisses a known contact; an address without a row stays without one.
  base::Status Hide(const base::Context& ctx, std::string_view account_id, std::string_view email);

 private:
  db::Querier* q_;
};

inline Contacts NewContacts(db::Querier& q) { return Contacts(q); }

}  // namespace varlo::repo
