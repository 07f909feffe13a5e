/*
 * Keeps a list of contacts per account, filled from sightings and read back as suggestions. Writes
 * and Hide pass the email through NormalizeEmail first, because account and email form the
 * conflict key and Hide compares exactly. The hidden flag ties the calls together: Hide sets it,
 * Suggest filters on it, Observe leaves it alone and Save clears it.
 */
#include "internal/repo/contacts.h"

#include <string>

#include "internal/base/text.h"
#include "internal/repo/text.h"

namespace varlo::repo {

namespace {

std::string NormalizeEmail(std::string_view email) {
  return ToLower(base::TrimUnicodeSpace(email));
}

}  // namespace

base::Status Contacts::Observe(const base::Context& ctx, std::string_view account_id,
                               const std::vector<model::Address>& addresses,
                               std::string_view seen_at) {
  if (account_id.empty() || addresses.empty()) return base::Ok();
  // An error in the loop returns before Commit, so a batch is never committed in part.
  db::Tx tx = TRY(q_->Begin(ctx));
  for (const model::Address& a : addresses) {
    std::string email = NormalizeEmail(a.Email);
    if (email.empty()) continue;
    // "excluded" is the row the insert proposed. A contact with count 3, name "Amy" and time
    // 10:00, seen again without a name at 09:00, ends with count 4, "Amy" and 10:00. MAX compares
    // the times as text, so callers must use one format.
    TRY(tx.Exec(ctx,
                "INSERT INTO contacts (account_id, email, name, seen_count, last_seen_at) "
                "VALUES (?, ?, ?, 1, ?) "
                "ON CONFLICT(account_id, email) DO UPDATE SET "
                "seen_count = seen_count + 1, "
                "name = CASE WHEN excluded.name <> '' THEN excluded.name ELSE name END, "
                "last_seen_at = MAX(last_seen_at, excluded.last_seen_at)",
                account_id, email, base::TrimUnicodeSpace(a.Name), seen_at));
  }
  TRY(tx.Commit());
  return base::Ok();
}

base::Result<std::vector<model::Address>> Contacts::Suggest(const base::Context& ctx,
                                                            std::string_view account_id,
                                                            std::string_view query, int limit) {
  if (limit <= 0 || limit > kMaxContactSuggestions) limit = kMaxContactSuggestions;
  const std::string needle = ToLower(base::TrimUnicodeSpace(query));
  // The substring test runs here rather than as SQL LIKE: SQLite's lower()
  // and LIKE fold ASCII letters only, so a name such as "Émile" typed as
  // written would not find itself (emails filled by the first migration
  // were lower-cased the same way, so they are folded here too). Rows come most-seen first, so
  // reading stops as soon as the limit is reached.
  db::Rows rows = TRY(q_->Query(ctx,
                                "SELECT name, email FROM contacts "
                                "WHERE account_id = ? AND hidden = 0 "
                                "ORDER BY seen_count DESC, last_seen_at DESC",
                                account_id));
  std::vector<model::Address> out;
  // The size is tested before Next, so no further row is fetched once the list is full.
  while (static_cast<int>(out.size()) < limit && rows.Next()) {
    model::Address a;
    TRY(rows.Scan(a.Name, a.Email));
    // Only temporary copies are lower-cased; the suggestion keeps the name as stored.
    if (needle.empty() || ToLower(a.Email).find(needle) != std::string::npos ||
        ToLower(a.Name).find(needle) != std::string::npos) {
      out.push_back(std::move(a));
    }
  }
  TRY(rows.Err());
  return out;
}

base::Status Contacts::Save(const base::Context& ctx, std::string_view account_id,
                            const model::Address& address, std::string_view seen_at) {
  std::string email = NormalizeEmail(address.Email);
  if (account_id.empty() || email.empty()) return base::Ok();
  // A new row starts at count 1, but the conflict branch leaves seen_count alone, so saving a
  // known contact does not raise its rank by count. Setting hidden to 0 brings back a dismissed
  // one.
  TRY(q_->Exec(ctx,
               "INSERT INTO contacts (account_id, email, name, seen_count, last_seen_at, hidden) "
               "VALUES (?, ?, ?, 1, ?, 0) "
               "ON CONFLICT(account_id, email) DO UPDATE SET "
               "hidden = 0, "
               "name = CASE WHEN excluded.name <> '' THEN excluded.name ELSE name END, "
               "last_seen_at = MAX(last_seen_at, excluded.last_seen_at)",
               account_id, email, base::TrimUnicodeSpace(address.Name), seen_at));
  return base::Ok();
}

base::Status Contacts::Hide(const base::Context& ctx, std::string_view account_id,
                            std::string_view email) {
  std::string normal = NormalizeEmail(email);
  if (account_id.empty() || normal.empty()) return base::Ok();
  // The row keeps its count, and Observe goes on raising it while the contact is hidden, so a
  // later Save brings it back with its full history.
  TRY(q_->Exec(ctx, "UPDATE contacts SET hidden = 1 WHERE account_id = ? AND email = ?", account_id,
               normal));
  return base::Ok();
}

}  // namespace varlo::repo
