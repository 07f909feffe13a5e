/*
 * Builds the sidebar from the store: accounts are put in the user's order, each gets its folders,
 * and the unread counts of the inboxes are summed for the badge. The sum is taken before hidden
 * folders are removed, so hiding an inbox does not lower it. Each store read can end the call
 * early, and the badge is set only after the last of them.
 */
#include "internal/service/reading/sidebar.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/service/settings/settings.h"

namespace varlo::service {
namespace {

template <class J>
void write(J& j, const SidebarAccount& v) {
  j = J::object();
  j["account"] = v.Account;
  // Set to an array up front, because a JSON value that nothing is pushed to would stay null.
  j["folders"] = J::array();
  for (const model::Folder& f : v.Folders) j["folders"].push_back(f);
}

template <class J>
void write(J& j, const SidebarData& v) {
  j = J::object();
  j["all_inboxes_unread"] = v.AllInboxesUnread;
  j["accounts"] = J::array();
  for (const SidebarAccount& a : v.Accounts) j["accounts"].push_back(a);
}

}  // namespace

VARLO_SERVICE_JSON_WRITE(SidebarAccount)
VARLO_SERVICE_JSON_WRITE(SidebarData)

std::vector<model::Account> applyAccountOrder(std::vector<model::Account> accounts,
                                              const std::vector<std::string>& ids) {
  if (ids.empty() || accounts.size() < 2) return accounts;
  std::vector<model::Account> out;
  out.reserve(accounts.size());
  // Marks the accounts already moved out, so their emptied entries are not compared again and a
  // repeated id has no effect. Accounts a, b, c with ids x, b, b give b, a, c.
  std::vector<bool> placed(accounts.size(), false);
  for (const std::string& id : ids) {
    for (size_t i = 0; i < accounts.size(); ++i) {
      if (!placed[i] && accounts[i].ID == id) {
        placed[i] = true;
        out.push_back(std::move(accounts[i]));
        break;
      }
    }
  }
  for (size_t i = 0; i < accounts.size(); ++i) {
    if (!placed[i]) out.push_back(std::move(accounts[i]));
  }
  return out;
}

Mailbox::Mailbox(db::DB& ro, CtxFn ctx, BadgeFn setBadge)
    : accounts_(ro),
      folders_(ro),
      settings_(ro),
      ctx_(std::move(ctx)),
      setBadge_(std::move(setBadge)) {}

base::Result<SidebarData> Mailbox::Sidebar() {
  const base::Context ctx = shellContext(ctx_);
  std::vector<model::Account> accounts = TRY(accounts_.List(ctx));
  std::vector<std::string> order = TRY(loadStringList(ctx, settings_, repo::kAccountOrderKey));
  accounts = applyAccountOrder(std::move(accounts), order);
  auto folders = TRY(folders_.ListAllWithCounts(ctx));

  SidebarData data;
  for (model::Account& account : accounts) {
    std::vector<model::Folder> list;
    // An account without folders may have no entry in the map and then keeps an empty list.
    if (auto it = folders.find(account.ID); it != folders.end()) list = std::move(it->second);
    for (const model::Folder& f : list) {
      if (f.Role == model::kRoleInbox) data.AllInboxesUnread += f.UnreadCount;
    }
    std::vector<std::string> hidden_ids =
        TRY(loadStringList(ctx, settings_, repo::HiddenFolderIDsKey(account.ID)));
    const std::set<std::string> hidden(hidden_ids.begin(), hidden_ids.end());
    const std::string snoozed = TRY(accounts_.SnoozedFolderProviderID(ctx, account.ID));
    // Hidden folders are matched by local id, the Snoozed folder by provider id. An empty Snoozed
    // id means there is none and must not match a folder whose provider id is empty.
    std::erase_if(list, [&](const model::Folder& f) {
      return hidden.contains(f.ID) || (!snoozed.empty() && f.ProviderID == snoozed);
    });
    // Moved last, since the lookups above still need the account's id.
    data.Accounts.push_back({std::move(account), std::move(list)});
  }
  if (setBadge_) {
    // The badge takes an int, so the 64-bit total is capped at 2147483647 for it; the returned
    // data keeps the full number.
    setBadge_(static_cast<int>(std::min<int64_t>(data.AllInboxesUnread, INT32_MAX)));
  }
  return data;
}

base::Result<std::vector<model::Folder>> Mailbox::Folders(std::string_view account_id) {
  return folders_.ListByAccount(shellContext(ctx_), account_id);
}

}  // namespace varlo::service
