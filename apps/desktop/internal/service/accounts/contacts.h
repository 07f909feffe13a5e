// Contacts: the bound service behind recipient autocompletion. It suggests
// addresses the account has corresponded with, saves one from a contact
// card and hides one from suggestions; the store normalises addresses and
// caps the suggestions.
//
// Thread-safety: each call is one store call; safe from several threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/db/db.h"
#include "internal/model/address.h"
#include "internal/repo/contacts.h"
#include "internal/service/common/ctx.h"

namespace varlo::service {

// JSON: "account_id", "address" {"name", "email"}, "seen_at" (RFC 3339).
struct SaveContactInput {
  std::string AccountID;
  model::Address Address;
  std::string SeenAt;
};

void from_json(const nlohmann::json& j, SaveContactInput& v);
void from_json(const nlohmann::ordered_json& j, SaveContactInput& v);

class Contacts {
 public:
  Contacts(db::DB& rw, CtxFn ctx) : contacts_(rw), ctx_(std::move(ctx)) {}

  // At most `limit` (1..8, else 8) visible contacts matching the query.
  base::Result<std::vector<model::Address>> Suggest(std::string_view account_id,
                                                    std::string_view query, int limit) {
    return contacts_.Suggest(shellContext(ctx_), account_id, query, limit);
  }
  base::Status Save(const SaveContactInput& input) {
    return contacts_.Save(shellContext(ctx_), input.AccountID, input.Address, input.SeenAt);
  }
  base::Status Hide(std::string_view account_id, std::string_view email) {
    return contacts_.Hide(shellContext(ctx_), account_id, email);
  }

 private:
  repo::Contacts contacts_;
  CtxFn ctx_;
};

}  // namespace varlo::service
