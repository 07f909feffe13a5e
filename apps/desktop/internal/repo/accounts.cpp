/*
 * Runs short SQL statements against the accounts table and a few tables tied to it, through the
 * one querier the object holds, and hands back decoded rows or the first error. TRY leaves a
 * method at the step that fails, so the lines after it can count on its success. Erase alone opens
 * a transaction of its own; the other methods run straight on the querier. ReclaimDeletedContent
 * belongs after a committed Erase and has to stay a separate call, because SQLite refuses VACUUM
 * inside a transaction.
 */
#include "internal/repo/accounts.h"

#include <nlohmann/json.hpp>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/repo/jsonlist.h"
#include "internal/repo/settings.h"

namespace varlo::repo {

namespace {

// Columns are read by position, so this order must match the Scan arguments in both ScanAccount
// and Get. Two swapped text columns would raise no error and just fill the wrong fields.
constexpr std::string_view kAccountColumns =
    "id, kind, email, display_name, color, keychain_ref, status, transport";

// The legacy allow-list of senders that belonged to no account; nothing
// writes it any more, but an erase clears it should an old file still hold it.
constexpr std::string_view kLegacyImageAllowlistKey = "image_allowlist";

base::Status ScanAccount(db::Rows& rows, model::Account& a) {
  return rows.Scan(a.ID, a.Kind, a.Email, a.DisplayName, a.Color, a.KeychainRef, a.Status,
                   a.Transport);
}

// Runs "PRAGMA wal_checkpoint(TRUNCATE)" and insists that it could finish.
base::Status CheckpointTruncate(const base::Context& ctx, db::Querier& q) {
  int64_t busy = 0, log_frames = 0, checkpointed = 0;
  auto st = q.QueryRow(ctx, "PRAGMA wal_checkpoint(TRUNCATE)").Scan(busy, log_frames, checkpointed);
  if (!st) return base::Errorf("checkpoint Account removal WAL: %w", st.error());
  if (busy != 0) return base::Error::New("checkpoint Account removal WAL: database busy");
  return base::Ok();
}

}  // namespace

base::Status Accounts::Insert(const base::Context& ctx, const model::Account& a) {
  // One arm is a temporary and the other a named string, so the conditional yields a temporary
  // copy; binding it to the const reference keeps it alive until the function returns.
  const std::string& transport =
      a.Transport.empty() ? std::string(model::kTransportAPI) : a.Transport;
  // Columns left out here, such as sync_token and agent_access, start with their schema defaults.
  TRY(q_->Exec(ctx,
               "INSERT INTO accounts (id, kind, email, display_name, color, keychain_ref, "
               "status, transport) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
               a.ID, a.Kind, a.Email, a.DisplayName, a.Color, a.KeychainRef, a.Status, transport));
  return base::Ok();
}

base::Result<bool> Accounts::ExistsByEmail(const base::Context& ctx, std::string_view email) {
  bool exists = false;
  TRY(q_->QueryRow(ctx, "SELECT EXISTS (SELECT 1 FROM accounts WHERE email = ?)", email)
          .Scan(exists));
  return exists;
}

base::Result<std::vector<model::Account>> Accounts::List(const base::Context& ctx) {
  db::Rows rows = TRY(q_->Query(
      ctx, "SELECT " + std::string(kAccountColumns) + " FROM accounts ORDER BY created_at, email"));
  std::vector<model::Account> out;
  while (rows.Next()) {
    model::Account a;
    TRY(ScanAccount(rows, a));
    out.push_back(std::move(a));
  }
  // The loop also ends when stepping fails. Without this check a list cut short by an error would
  // pass for a complete one.
  TRY(rows.Err());
  return out;
}

base::Result<model::Account> Accounts::Get(const base::Context& ctx, std::string_view id) {
  model::Account a;
  TRY(q_->QueryRow(ctx, "SELECT " + std::string(kAccountColumns) + " FROM accounts WHERE id = ?",
                   id)
          .Scan(a.ID, a.Kind, a.Email, a.DisplayName, a.Color, a.KeychainRef, a.Status,
                a.Transport));
  return a;
}

base::Status Accounts::SetSyncToken(const base::Context& ctx, std::string_view id,
                                    std::string_view token) {
  // An UPDATE that matches no row is still a success, so a token for an unknown id is dropped
  // without an error. The other setters for one account behave the same, except SetAgentAccess,
  // which looks at the row count.
  TRY(q_->Exec(ctx, "UPDATE accounts SET sync_token = ? WHERE id = ?", token, id));
  return base::Ok();
}

base::Result<std::string> Accounts::GetSyncToken(const base::Context& ctx, std::string_view id) {
  std::string token;
  TRY(q_->QueryRow(ctx, "SELECT sync_token FROM accounts WHERE id = ?", id).Scan(token));
  return token;
}

base::Result<bool> Accounts::IsSpecialFoldersBackfilled(const base::Context& ctx,
                                                        std::string_view id) {
  int64_t flag = 0;
  TRY(q_->QueryRow(ctx, "SELECT special_folders_backfilled FROM accounts WHERE id = ?", id)
          .Scan(flag));
  return flag != 0;
}

base::Status Accounts::SetSpecialFoldersBackfilled(const base::Context& ctx, std::string_view id) {
  TRY(q_->Exec(ctx, "UPDATE accounts SET special_folders_backfilled = 1 WHERE id = ?", id));
  return base::Ok();
}

base::Result<std::string> Accounts::SnoozedFolderProviderID(const base::Context& ctx,
                                                            std::string_view id) {
  std::string provider_id;
  TRY(q_->QueryRow(ctx, "SELECT snoozed_folder_provider_id FROM accounts WHERE id = ?", id)
          .Scan(provider_id));
  return provider_id;
}

base::Status Accounts::SetSnoozedFolderProviderID(const base::Context& ctx, std::string_view id,
                                                  std::string_view provider_id) {
  TRY(q_->Exec(ctx, "UPDATE accounts SET snoozed_folder_provider_id = ? WHERE id = ?", provider_id,
               id));
  return base::Ok();
}

base::Status Accounts::SetStatus(const base::Context& ctx, std::string_view id,
                                 std::string_view status) {
  // The table's CHECK decides which statuses are accepted. It is evaluated for rows being written,
  // so an unknown id succeeds whatever the status text is.
  TRY(q_->Exec(ctx, "UPDATE accounts SET status = ? WHERE id = ?", status, id));
  return base::Ok();
}

base::Status Accounts::Delete(const base::Context& ctx, std::string_view id) {
  TRY(q_->Exec(ctx, "DELETE FROM accounts WHERE id = ?", id));
  return base::Ok();
}

base::Status Accounts::Erase(const base::Context& ctx, std::string_view id) {
  // The order of the steps matters. The search_docs rows are found through messages, so they must
  // go while the messages still exist, before the account row and its cascade. An early return
  // anywhere below skips Commit, and the work done so far is rolled back.
  db::Tx tx = TRY(q_->Begin(ctx));

  // The account's words must not stay in the index segments. The rebuild
  // indexes again what search_content still holds, so removing the
  // account's rows from search_docs is all it needs; deleting them from the
  // full-text table first would only rewrite segments the rebuild replaces.
  // It runs where SQLite has no secure-delete option (before 3.42) too.
  TRY(tx.Exec(ctx,
              "DELETE FROM search_docs WHERE message_id IN "
              "(SELECT id FROM messages WHERE account_id = ?)",
              id));
  // This is an FTS5 command and stores no row: writing to the column named after the table makes
  // the index rebuild itself.
  TRY(tx.Exec(ctx, "INSERT INTO search_index(search_index) VALUES('rebuild')"));

  TRY(tx.Exec(ctx, "DELETE FROM settings WHERE key IN (?, ?, ?)", SignatureKey(id),
              HiddenFolderIDsKey(id), kLegacyImageAllowlistKey));

  std::string order_text;
  // The status is kept instead of passed to TRY because having no saved order is a normal state
  // that must not stop the erase.
  auto order_st = tx.QueryRow(ctx, "SELECT value FROM settings WHERE key = ?", kAccountOrderKey)
                      .Scan(order_text);
  if (order_st) {
    auto order = DecodeStringList(order_text);
    // Leaving here also undoes the deletions above, so an order that cannot be read keeps the
    // whole account in place.
    if (!order) return base::Errorf("decode Account order: %w", order.error());
    std::vector<std::string> kept;
    for (std::string& other : *order) {
      // Every occurrence of the id is dropped and the rest keep their sequence:
      // ["a_1","a_2","a_1"] without a_1 becomes ["a_2"], and ["a_1"] becomes []. The setting is
      // written back even when the id was not in it.
      if (other != id) kept.push_back(std::move(other));
    }
    TRY(tx.Exec(ctx, "UPDATE settings SET value = ? WHERE key = ?", EncodeStringList(kept),
                kAccountOrderKey));
  } else if (!base::Is(order_st.error(), db::ErrNoRows)) {
    return order_st.error();
  }

  TRY(tx.Exec(ctx, "DELETE FROM draft_attachment_owners WHERE account_id = ?", id));
  TRY(tx.Exec(ctx, "DELETE FROM accounts WHERE id = ?", id));
  // The messages' address rows went with them; rebuilding the address index
  // from the rows left takes the erased names out of its segments as well.
  TRY(tx.Exec(ctx, "INSERT INTO search_addresses(search_addresses) VALUES('rebuild')"));
  TRY(tx.Commit());
  return base::Ok();
}

base::Status Accounts::ReclaimDeletedContent(const base::Context& ctx) {
  // Going first, this checkpoint stops the call before the costly vacuum if a reader still needs
  // the log. The closing one can report busy as well, when a reader turns up in between, and by
  // then the vacuum has already been done.
  TRY(CheckpointTruncate(ctx, *q_));
  if (auto r = q_->Exec(ctx, "VACUUM"); !r) {
    return base::Errorf("vacuum deleted Account content: %w", r.error());
  }
  // The vacuum wrote every page through the log; move them into the file and
  // cut the log back to nothing.
  return CheckpointTruncate(ctx, *q_);
}

base::Status Accounts::SetIMAPSettings(const base::Context& ctx, std::string_view id,
                                       const model::IMAPSettings& settings) {
  // ordered_json keeps members in the order they were added, so equal settings give identical
  // text.
  std::string text = base::EncodeJSON(nlohmann::ordered_json(settings));
  TRY(q_->Exec(ctx, "UPDATE accounts SET imap_settings = ? WHERE id = ?", text, id));
  return base::Ok();
}

base::Result<model::IMAPSettings> Accounts::GetIMAPSettings(const base::Context& ctx,
                                                            std::string_view id) {
  std::string text;
  TRY(q_->QueryRow(ctx, "SELECT imap_settings FROM accounts WHERE id = ?", id).Scan(text));
  auto settings = base::DecodeJSON<model::IMAPSettings>(text);
  // A missing account has already returned db::ErrNoRows above; this error means that the row
  // exists but its text does not decode.
  if (!settings) return base::Errorf("account %s: bad imap_settings: %w", id, settings.error());
  return *settings;
}

base::Result<std::map<std::string, std::string>> Accounts::AgentAccessLevels(
    const base::Context& ctx) {
  db::Rows rows = TRY(q_->Query(ctx, "SELECT id, agent_access FROM accounts"));
  std::map<std::string, std::string> out;
  while (rows.Next()) {
    std::string id, level;
    TRY(rows.Scan(id, level));
    out.emplace(std::move(id), std::move(level));
  }
  TRY(rows.Err());
  return out;
}

base::Status Accounts::SetAgentAccess(const base::Context& ctx, std::string_view id,
                                      std::string_view level) {
  db::ExecResult r =
      TRY(q_->Exec(ctx, "UPDATE accounts SET agent_access = ? WHERE id = ?", level, id));
  // SQLite counts the rows matched, even if the new value equals the old one. Zero therefore means
  // that the id has no row, and repeating a level is no error.
  if (r.rows_affected == 0) return base::Errorf("set agent access: %w", db::ErrNoRows);
  return base::Ok();
}

base::Status Accounts::SetAgentAccessForAll(const base::Context& ctx, std::string_view level) {
  TRY(q_->Exec(ctx, "UPDATE accounts SET agent_access = ?", level));
  return base::Ok();
}

base::Result<std::vector<std::string>> Accounts::ActiveRemovalIDs(const base::Context& ctx) {
  // Reads the jobs and not the accounts: a job outlives Erase, so an id returned here may no
  // longer have an account row.
  db::Rows rows = TRY(q_->Query(ctx, "SELECT account_id FROM account_removal_jobs"));
  std::vector<std::string> out;
  while (rows.Next()) {
    std::string id;
    TRY(rows.Scan(id));
    out.push_back(std::move(id));
  }
  TRY(rows.Err());
  return out;
}

}  // namespace varlo::repo
