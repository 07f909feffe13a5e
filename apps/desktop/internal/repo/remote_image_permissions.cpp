/*
 * Stores each permission as one row per account and sender, with one SQL statement per operation.
 * The two list operations differ only in their query and share ReadSenders to collect the rows.
 * Database errors go back to the caller through TRY.
 */
#include "internal/repo/remote_image_permissions.h"

namespace varlo::repo {

namespace {

base::Result<std::optional<std::vector<std::string>>> ReadSenders(db::Rows rows) {
  std::optional<std::vector<std::string>> out;
  while (rows.Next()) {
    std::string sender;
    TRY(rows.Scan(sender));
    // Created on the first row, so a query without rows leaves nullopt.
    if (!out) out.emplace();
    out->push_back(std::move(sender));
  }
  // The loop also ends when reading fails; unchecked, a partial list would pass for a complete
  // one.
  TRY(rows.Err());
  return out;
}

}  // namespace

base::Status RemoteImagePermissions::Allow(const base::Context& ctx, std::string_view account_id,
                                           std::string_view sender) {
  // DO NOTHING covers only a repeated pair; an unknown account still fails with a constraint
  // error.
  TRY(q_->Exec(ctx,
               "INSERT INTO remote_image_permissions (account_id, sender_email) VALUES (?, ?) "
               "ON CONFLICT(account_id, sender_email) DO NOTHING",
               account_id, sender));
  return base::Ok();
}

base::Result<bool> RemoteImagePermissions::Allowed(const base::Context& ctx,
                                                   std::string_view account_id,
                                                   std::string_view sender) {
  bool allowed = false;
  // EXISTS yields one row either way, so Scan has a value to read even without a match.
  TRY(q_->QueryRow(ctx,
                   "SELECT EXISTS (SELECT 1 FROM remote_image_permissions "
                   "WHERE account_id = ? AND sender_email = ?)",
                   account_id, sender)
          .Scan(allowed));
  return allowed;
}

base::Result<std::optional<std::vector<std::string>>> RemoteImagePermissions::ListByAccount(
    const base::Context& ctx, std::string_view account_id) {
  return ReadSenders(TRY(q_->Query(ctx,
                                   "SELECT sender_email FROM remote_image_permissions "
                                   "WHERE account_id = ? ORDER BY sender_email",
                                   account_id)));
}

base::Result<std::optional<std::vector<std::string>>> RemoteImagePermissions::ListSenders(
    const base::Context& ctx) {
  return ReadSenders(TRY(q_->Query(
      ctx, "SELECT DISTINCT sender_email FROM remote_image_permissions ORDER BY sender_email")));
}

base::Status RemoteImagePermissions::RemoveSender(const base::Context& ctx,
                                                  std::string_view sender) {
  // Matching no row is still success.
  TRY(q_->Exec(ctx, "DELETE FROM remote_image_permissions WHERE sender_email = ?", sender));
  return base::Ok();
}

}  // namespace varlo::repo
