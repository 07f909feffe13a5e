// Settings: the user's settings as text key/value pairs, and the builders of
// the keys that belong to one account.
//
// Values are text by the services' convention: numbers in decimal, booleans
// "true"/"false", lists as JSON arrays of strings. Database errors come back
// unchanged.
//
// Thread-safety: holds only its querier; safe for concurrent use when the
// querier is a handle. Built on the read-only handle it can only read.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"

namespace varlo::repo {

// "signature:" + account id: the account's own signature.
std::string SignatureKey(std::string_view account_id);
// "hidden_folders:" + account id: JSON array of folder ids hidden from the sidebar.
std::string HiddenFolderIDsKey(std::string_view account_id);

class Settings {
 public:
  explicit Settings(db::Querier& q) : q_(&q) {}

  // The stored value; `fallback` when the key has no row (a value stored as
  // "" is returned as ""). On any other error: "" and the error.
  base::Result<std::string> Get(const base::Context& ctx, std::string_view key,
                                std::string_view fallback);
  // Inserts the pair or replaces the value of an existing key.
  base::Status Set(const base::Context& ctx, std::string_view key, std::string_view value);
  base::Result<std::map<std::string, std::string>> GetAll(const base::Context& ctx);

 private:
  db::Querier* q_;
};

inline Settings NewSettings(db::Querier& q) { return Settings(q); }

}  // namespace varlo::repo
