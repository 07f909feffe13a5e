// Mailbox: the bound service behind the sidebar. It lists every account in
// the user's order with its visible folders and their counts, adds up the
// unread conversations of every inbox (hidden ones too) and shows that total
// on the launcher badge; it also lists one account's folders whole for the
// page and the agent server.
//
// Everything is read on the read-only handle; the folder counts come from
// the store in one query for all accounts.
//
// Thread-safety: keeps no state; every method may run on several threads at
// once. The badge is set by every successful Sidebar call, the last one
// winning.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/db/db.h"
#include "internal/model/account.h"
#include "internal/model/folder.h"
#include "internal/notify/notify.h"
#include "internal/repo/accounts.h"
#include "internal/repo/folders.h"
#include "internal/repo/settings.h"
#include "internal/service/common/bound_json.h"
#include "internal/service/common/ctx.h"

namespace varlo::service {

// JSON: "account" (model::Account), "folders" (list of model::Folder with
// counts; [] when none).
struct SidebarAccount {
  model::Account Account;
  std::vector<model::Folder> Folders;

  bool operator==(const SidebarAccount&) const = default;
};
VARLO_SERVICE_JSON_WRITE_DECL(SidebarAccount);

// JSON: "all_inboxes_unread", "accounts" ([] when there are none).
struct SidebarData {
  int64_t AllInboxesUnread = 0;
  std::vector<SidebarAccount> Accounts;

  bool operator==(const SidebarData&) const = default;
};
VARLO_SERVICE_JSON_WRITE_DECL(SidebarData);

// The accounts named in `ids` in that order (unknown ids skipped), then the
// rest in their given order. No ids, or fewer than two accounts: unchanged.
std::vector<model::Account> applyAccountOrder(std::vector<model::Account> accounts,
                                              const std::vector<std::string>& ids);

class Mailbox {
 public:
  // Shows a count on the launcher badge (0 clears it).
  using BadgeFn = std::function<void(int count)>;

  // NewMailbox: the stores over the read-only handle `ro`, which must
  // outlive the service.
  Mailbox(db::DB& ro, CtxFn ctx, BadgeFn setBadge = notify::SetBadge);

  // Every account in the user's order with its visible folders (hidden ones
  // and the Snoozed folder left out), and the unread total of every inbox,
  // which also goes to the badge. A store error, or a stored order or hidden
  // list that is not a JSON list of strings, fails the call before the badge
  // is set.
  base::Result<SidebarData> Sidebar();

  // Every folder of the account with counts, in sidebar order, hidden and
  // Snoozed folders included.
  base::Result<std::vector<model::Folder>> Folders(std::string_view account_id);

 private:
  repo::Accounts accounts_;
  repo::Folders folders_;
  repo::Settings settings_;
  CtxFn ctx_;
  BadgeFn setBadge_;
};

}  // namespace varlo::service
