// Accounts: the repository of the accounts table.
//
// Creates, reads and lists account records and keeps the per-account
// bookkeeping the sync engine and the services need between runs: the
// provider's state token, the one-time Gmail special-folder fill flag, the
// server id of the Snoozed folder, the sync status, the IMAP/SMTP server
// settings and the agent access level. Erase removes an account's local data
// as the database phase of an account removal; ReclaimDeletedContent then
// drops the freed bytes from the disk.
//
// Every lookup of one account reports a missing row as db::ErrNoRows (test
// with base::Is). Database errors come back unchanged unless an operation
// names its own wrapping.
//
// Thread-safety: holds only its querier; safe for concurrent use when the
// querier is a handle. Built on the read-only handle it can only read.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"
#include "internal/model/account.h"

namespace varlo::repo {

// The setting that orders the accounts in the sidebar (a JSON array of ids).
inline constexpr std::string_view kAccountOrderKey = "account_order";

class Accounts {
 public:
  explicit Accounts(db::Querier& q) : q_(&q) {}

  // Inserts the record's eight fields; an empty Transport is stored as "api".
  // A second account with the same id or email fails on the constraint.
  base::Status Insert(const base::Context& ctx, const model::Account& a);
  base::Result<bool> ExistsByEmail(const base::Context& ctx, std::string_view email);
  // Every account, ordered by created_at, then email.
  base::Result<std::vector<model::Account>> List(const base::Context& ctx);
  base::Result<model::Account> Get(const base::Context& ctx, std::string_view id);

  base::Status SetSyncToken(const base::Context& ctx, std::string_view id, std::string_view token);
  base::Result<std::string> GetSyncToken(const base::Context& ctx, std::string_view id);
  base::Result<bool> IsSpecialFoldersBackfilled(const base::Context& ctx, std::string_view id);
  // The flag only ever goes from 0 to 1.
  base::Status SetSpecialFoldersBackfilled(const base::Context& ctx, std::string_view id);
  base::Result<std::string> SnoozedFolderProviderID(const base::Context& ctx, std::string_view id);
  base::Status SetSnoozedFolderProviderID(const base::Context& ctx, std::string_view id,
                                          std::string_view provider_id);
  base::Status SetStatus(const base::Context& ctx, std::string_view id, std::string_view status);

  // Deletes the row alone (the cascades take its dependants); rolls back an
  // account whose sign-in failed. An account with data goes through Erase.
  base::Status Delete(const base::Context& ctx, std::string_view id);

  // Erases the account's local data in one transaction, all or nothing: its
  // search-index rows (the index is rebuilt so no segment keeps their terms),
  // its per-account settings, its place in the account order, its draft
  // attachment owners and the account row with everything that cascades
  // from it. The account's removal job stays. Erasing an id without a row
  // succeeds. Errors: "decode Account order: %w" and database errors.
  base::Status Erase(const base::Context& ctx, std::string_view id);

  // Checkpoints the write-ahead log, vacuums and checkpoints again, outside
  // any transaction (the querier must be the write handle). Errors:
  // "checkpoint Account removal WAL: %w", "checkpoint Account removal WAL:
  // database busy" (a reader still uses the log; nothing is vacuumed),
  // "vacuum deleted Account content: %w".
  base::Status ReclaimDeletedContent(const base::Context& ctx);

  base::Status SetIMAPSettings(const base::Context& ctx, std::string_view id,
                               const model::IMAPSettings& settings);
  // Errors: "account %s: bad imap_settings: %w" when the stored text does not
  // decode (also when it is empty).
  base::Result<model::IMAPSettings> GetIMAPSettings(const base::Context& ctx, std::string_view id);

  // Account id -> agent access level ("none", "read" or "act").
  base::Result<std::map<std::string, std::string>> AgentAccessLevels(const base::Context& ctx);
  // Errors: "set agent access: %w" wrapping db::ErrNoRows when no row changed.
  base::Status SetAgentAccess(const base::Context& ctx, std::string_view id,
                              std::string_view level);
  base::Status SetAgentAccessForAll(const base::Context& ctx, std::string_view level);

  // The account of every removal job, in no particular order.
  base::Result<std::vector<std::string>> ActiveRemovalIDs(const base::Context& ctx);

 private:
  db::Querier* q_;
};

inline Accounts NewAccounts(db::Querier& q) { return Accounts(q); }

}  // namespace varlo::repo
