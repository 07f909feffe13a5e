/*
 * Keeps text values under text keys in one settings table: Set upserts a row, Get reads one with a
 * caller-supplied fallback, and GetAll loads the whole table into a map sorted by key.
 */
#include "internal/repo/settings.h"

namespace varlo::repo {

std::string SignatureKey(std::string_view account_id) {
  return "signature:" + std::string(account_id);
}

std::string HiddenFolderIDsKey(std::string_view account_id) {
  return "hidden_folders:" + std::string(account_id);
}

base::Result<std::string> Settings::Get(const base::Context& ctx, std::string_view key,
                                        std::string_view fallback) {
  std::string value;
  auto st = q_->QueryRow(ctx, "SELECT value FROM settings WHERE key = ?", key).Scan(value);
  if (!st) {
    // Only a missing row yields the fallback; other failures are passed on, so a broken read can't
    // be mistaken for an unset key.
    if (base::Is(st.error(), db::ErrNoRows)) return std::string(fallback);
    return st.error();
  }
  return value;
}

base::Status Settings::Set(const base::Context& ctx, std::string_view key, std::string_view value) {
  TRY(q_->Exec(ctx,
               "INSERT INTO settings (key, value) VALUES (?, ?) "
               "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
               key, value));
  return base::Ok();
}

base::Result<std::map<std::string, std::string>> Settings::GetAll(const base::Context& ctx) {
  db::Rows rows = TRY(q_->Query(ctx, "SELECT key, value FROM settings"));
  std::map<std::string, std::string> out;
  while (rows.Next()) {
    std::string key, value;
    TRY(rows.Scan(key, value));
    out.emplace(std::move(key), std::move(value));
  }
  // Checked after the loop so that an iteration error isn't returned as a shorter, seemingly
  // complete map.
  TRY(rows.Err());
  return out;
}

}  // namespace varlo::repo
