#include "internal/repo/folders.h"

#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace varlo::repo {

namespace {

constexpr std::string_view kFolderColumns =
    "f.id, f.account_id, f.provider_id, f.name, COALESCE(f.parent_id, ''), f.role";

// A folder's parent as stored: the top level is NULL, never "".
std::optional<std::string> nullableFolderParentID(std::string_view parent_id) {
  if (parent_id.empty()) return std::nullopt;
  return std::string(parent_id);
}

base::Status ScanFolder(db::Rows& rows, model::Folder& f) {
  return rows.Scan(f.ID, f.AccountID, f.ProviderID, f.Name, f.ParentID, f.Role);
}

base::Result<std::vector<model::Folder>> ScanFolders(db::Rows& rows) {
  std::vector<model::Folder> out;
  while (rows.Next()) {
    model::Folder f;
    TRY(ScanFolder(rows, f));
    out.push_back(std::move(f));
  }
  TRY(rows.Err());
  return out;
}

constexpr std::string_view kSidebarOrder =
    "CASE f.role WHEN 'inbox' THEN 0 WHEN 'drafts' THEN 1 WHEN 'sent' THEN 2 "
    "WHEN 'archive' THEN 3 WHEN 'spam' THEN 4 WHEN 'trash' THEN 5 ELSE 6 END, "
    "f.name COLLATE NOCASE";

// The counts are kept by the triggers of migration 042 in the same
// statement as every change they count; a folder without a row has none.
std::string CountsQuery(bool one_account) {
  std::string sql = "SELECT " + std::string(kFolderColumns) +
                    ", COALESCE(c.unread_threads, 0), COALESCE(c.total, 0), "
                    "COALESCE(c.threads, 0) FROM folders f "
                    "LEFT JOIN folder_counts c ON c.folder_id = f.id ";
  if (one_account) {
    sql += "WHERE f.account_id = ? ORDER BY " + std::string(kSidebarOrder);
  } else {
    sql += "ORDER BY f.account_id, " + std::string(kSidebarOrder);
  }
  return sql;
}

}  // namespace

base::Status Folders::Upsert(const base::Context& ctx, const model::Folder& f) {
  TRY(q_->Exec(ctx,
               "INSERT INTO folders (id, account_id, provider_id, name, parent_id, role) "
               "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (account_id, provider_id) DO UPDATE SET "
               "name = excluded.name, parent_id = excluded.parent_id, role = excluded.role",
               f.ID, f.AccountID, f.ProviderID, f.Name, nullableFolderParentID(f.ParentID),
               f.Role));
  return base::Ok();
}

base::Status Folders::ApplySnapshot(const base::Context& ctx, std::string_view account_id,
                                    const std::vector<model::Folder>& snapshot) {
  db::Tx tx = TRY(q_->Begin(ctx));
  std::unordered_map<std::string, model::Folder> stored;  // by provider id
  bool stored_inbox = false;
  {
    db::Rows rows = TRY(tx.Query(
        ctx, "SELECT " + std::string(kFolderColumns) + " FROM folders f WHERE f.account_id = ?",
        account_id));
    while (rows.Next()) {
      model::Folder f;
      TRY(ScanFolder(rows, f));
      stored_inbox = stored_inbox || f.Role == model::kRoleInbox;
      std::string key = f.ProviderID;
      stored.emplace(std::move(key), std::move(f));
    }
    TRY(rows.Err());
  }
  if (stored_inbox) {
    bool snapshot_inbox = false;
    for (const model::Folder& f : snapshot)
      snapshot_inbox = snapshot_inbox || f.Role == model::kRoleInbox;
    if (!snapshot_inbox) return ErrSnapshotWithoutInbox;
  }

  std::unordered_set<std::string> seen;
  for (const model::Folder& f : snapshot) {
    seen.insert(f.ProviderID);
    auto it = stored.find(f.ProviderID);
    if (it == stored.end()) {
      TRY(tx.Exec(ctx,
                  "INSERT INTO folders (id, account_id, provider_id, name, parent_id, role, "
                  "needs_window) VALUES (?, ?, ?, ?, ?, ?, 1)",
                  f.ID, account_id, f.ProviderID, f.Name, nullableFolderParentID(f.ParentID),
                  f.Role));
      continue;
    }
    const model::Folder& old = it->second;
    if (old.Name == f.Name && old.ParentID == f.ParentID && old.Role == f.Role) continue;
    TRY(tx.Exec(ctx, "UPDATE folders SET name = ?, parent_id = ?, role = ? WHERE id = ?", f.Name,
                nullableFolderParentID(f.ParentID), f.Role, old.ID));
  }
  for (const auto& [provider_id, f] : stored) {
    if (!seen.contains(provider_id)) TRY(tx.Exec(ctx, "DELETE FROM folders WHERE id = ?", f.ID));
  }
  TRY(tx.Commit());
  return base::Ok();
}

base::Result<std::vector<model::Folder>> Folders::NeedingWindow(const base::Context& ctx,
                                                                std::string_view account_id) {
  db::Rows rows = TRY(q_->Query(ctx,
                                "SELECT " + std::string(kFolderColumns) +
                                    " FROM folders f WHERE f.account_id = ? AND f.needs_window = 1 "
                                    "ORDER BY f.rowid",
                                account_id));
  return ScanFolders(rows);
}

base::Status Folders::WindowFilled(const base::Context& ctx, std::string_view folder_id) {
  TRY(q_->Exec(ctx, "UPDATE folders SET needs_window = 0 WHERE id = ?", folder_id));
  return base::Ok();
}

base::Result<std::map<std::string, std::string>> Folders::ResolveIDs(const base::Context& ctx,
                                                                     std::string_view account_id) {
  db::Rows rows =
      TRY(q_->Query(ctx, "SELECT provider_id, id FROM folders WHERE account_id = ?", account_id));
  std::map<std::string, std::string> out;
  while (rows.Next()) {
    std::string provider_id, id;
    TRY(rows.Scan(provider_id, id));
    out.emplace(std::move(provider_id), std::move(id));
  }
  TRY(rows.Err());
  return out;
}

base::Result<std::vector<model::Folder>> Folders::listWithCounts(const base::Context& ctx,
                                                                 const std::string* account_id) {
  base::Result<db::Rows> queried = account_id ? q_->Query(ctx, CountsQuery(true), *account_id)
                                              : q_->Query(ctx, CountsQuery(false));
  db::Rows rows = TRY(std::move(queried));
  std::vector<model::Folder> out;
  while (rows.Next()) {
    model::Folder f;
    TRY(rows.Scan(f.ID, f.AccountID, f.ProviderID, f.Name, f.ParentID, f.Role, f.UnreadCount,
                  f.TotalCount, f.ThreadCount));
    out.push_back(std::move(f));
  }
  TRY(rows.Err());
  return out;
}

base::Result<std::map<std::string, std::vector<model::Folder>>> Folders::ListAllWithCounts(
    const base::Context& ctx) {
  std::vector<model::Folder> all = TRY(listWithCounts(ctx, nullptr));
  std::map<std::string, std::vector<model::Folder>> out;
  for (model::Folder& f : all) {
    std::string account = f.AccountID;
    out[account].push_back(std::move(f));
  }
  return out;
}

base::Result<std::vector<model::Folder>> Folders::ListByAccount(const base::Context& ctx,
                                                                std::string_view account_id) {
  const std::string id(account_id);
  return listWithCounts(ctx, &id);
}

base::Result<int64_t> Folders::InboxesUnread(const base::Context& ctx) {
  int64_t n = 0;
  TRY(q_->QueryRow(ctx,
                   "SELECT COALESCE(SUM(c.unread_threads), 0) FROM folders f "
                   "JOIN folder_counts c ON c.folder_id = f.id WHERE f.role = 'inbox'")
          .Scan(n));
  return n;
}

base::Result<std::vector<model::Folder>> Folders::ListPlainByAccount(const base::Context& ctx,
                                                                     std::string_view account_id) {
  db::Rows rows = TRY(q_->Query(
      ctx, "SELECT " + std::string(kFolderColumns) + " FROM folders f WHERE f.account_id = ?",
      account_id));
  return ScanFolders(rows);
}

base::Result<model::Folder> Folders::Get(const base::Context& ctx, std::string_view id) {
  model::Folder f;
  TRY(q_->QueryRow(ctx, "SELECT " + std::string(kFolderColumns) + " FROM folders f WHERE f.id = ?",
                   id)
          .Scan(f.ID, f.AccountID, f.ProviderID, f.Name, f.ParentID, f.Role));
  return f;
}

namespace {

// The single text of a lookup, "" when it found no row.
template <class... T>
base::Result<std::string> TextOrEmpty(const base::Context& ctx, db::Querier& q,
                                      std::string_view sql, const T&... args) {
  std::string s;
  auto st = q.QueryRow(ctx, sql, args...).Scan(s);
  if (!st && !base::Is(st.error(), db::ErrNoRows)) return st.error();
  return s;
}

}  // namespace

base::Result<std::string> Folders::ProviderIDByID(const base::Context& ctx, std::string_view id) {
  return TextOrEmpty(ctx, *q_, "SELECT provider_id FROM folders WHERE id = ?", id);
}

base::Result<std::string> Folders::ProviderIDByRole(const base::Context& ctx,
                                                    std::string_view account_id,
                                                    std::string_view role) {
  return TextOrEmpty(ctx, *q_,
                     "SELECT provider_id FROM folders WHERE account_id = ? AND role = ? LIMIT 1",
                     account_id, role);
}

base::Result<std::string> Folders::IDByRole(const base::Context& ctx, std::string_view account_id,
                                            std::string_view role) {
  return TextOrEmpty(ctx, *q_, "SELECT id FROM folders WHERE account_id = ? AND role = ? LIMIT 1",
                     account_id, role);
}

}  // namespace varlo::repo
