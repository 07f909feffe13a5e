/*
 * Stores snoozes in one table, with at most one row per account and thread, and moves that row
 * through its states. Upsert makes it active by leaving woke_at empty, ListDue finds active rows
 * whose time has come, and MarkWoken fills woke_at so that ListDue passes over them from then on.
 * Restore differs from Upsert in writing all five columns, so it can bring back either state.
 */
#include "internal/repo/snoozes.h"

namespace varlo::repo {

namespace {

// The order must match the Scan arguments in Get and ListDue and the bound values in Restore,
// because columns are paired by position. A swap would compile and run, as all five fields are
// strings.
constexpr std::string_view kColumns =
    "account_id, thread_provider_id, wake_at, created_at, woke_at";

}  // namespace

base::Status Snoozes::Upsert(const base::Context& ctx, const Snooze& s) {
  // created_at is in neither half of the statement, so the table fills it on insert and a conflict
  // keeps the old one. Clearing woke_at is what lets a woken row come due again.
  TRY(q_->Exec(ctx,
               "INSERT INTO snoozes (account_id, thread_provider_id, wake_at) VALUES (?, ?, ?) "
               "ON CONFLICT (account_id, thread_provider_id) DO UPDATE SET "
               "wake_at = excluded.wake_at, woke_at = ''",
               s.AccountID, s.ThreadProviderID, s.WakeAt));
  return base::Ok();
}

base::Result<std::optional<Snooze>> Snoozes::Get(const base::Context& ctx,
                                                 std::string_view account_id,
                                                 std::string_view thread_provider_id) {
  Snooze s;
  auto st = q_->QueryRow(ctx,
                         "SELECT " + std::string(kColumns) +
                             " FROM snoozes WHERE account_id = ? AND thread_provider_id = ?",
                         account_id, thread_provider_id)
                .Scan(s.AccountID, s.ThreadProviderID, s.WakeAt, s.CreatedAt, s.WokeAt);
  if (!st) {
    if (base::Is(st.error(), db::ErrNoRows)) return std::optional<Snooze>();
    return st.error();
  }
  return std::optional<Snooze>(std::move(s));
}

base::Status Snoozes::Restore(const base::Context& ctx, const Snooze& s) {
  TRY(q_->Exec(ctx,
               "INSERT INTO snoozes (" + std::string(kColumns) +
                   ") VALUES (?, ?, ?, ?, ?) "
                   "ON CONFLICT (account_id, thread_provider_id) DO UPDATE SET "
                   "wake_at = excluded.wake_at, created_at = excluded.created_at, "
                   "woke_at = excluded.woke_at",
               s.AccountID, s.ThreadProviderID, s.WakeAt, s.CreatedAt, s.WokeAt));
  return base::Ok();
}

base::Status Snoozes::Delete(const base::Context& ctx, std::string_view account_id,
                             std::string_view thread_provider_id) {
  TRY(q_->Exec(ctx, "DELETE FROM snoozes WHERE account_id = ? AND thread_provider_id = ?",
               account_id, thread_provider_id));
  return base::Ok();
}

base::Result<std::vector<Snooze>> Snoozes::ListDue(const base::Context& ctx,
                                                   std::string_view account_id,
                                                   std::string_view now) {
  // The inclusive bound returns a snooze due exactly at now. Text order equals time order only
  // while both sides share one fixed-width form: "2024-05-02T09:59:00Z" sorts before
  // "2024-05-02T10:00:00Z".
  auto rows = TRY(q_->Query(ctx,
                            "SELECT " + std::string(kColumns) +
                                " FROM snoozes WHERE account_id = ? AND woke_at = '' "
                                "AND wake_at <= ? ORDER BY wake_at",
                            account_id, now));
  std::vector<Snooze> out;
  while (rows.Next()) {
    Snooze s;
    TRY(rows.Scan(s.AccountID, s.ThreadProviderID, s.WakeAt, s.CreatedAt, s.WokeAt));
    out.push_back(std::move(s));
  }
  TRY(rows.Err());
  return out;
}

base::Status Snoozes::MarkWoken(const base::Context& ctx, std::string_view account_id,
                                std::string_view thread_provider_id, std::string_view woke_at) {
  // An empty woke_at would leave the row active, since that is the value ListDue selects on.
  TRY(q_->Exec(ctx,
               "UPDATE snoozes SET woke_at = ? WHERE account_id = ? AND thread_provider_id = ?",
               woke_at, account_id, thread_provider_id));
  return base::Ok();
}

}  // namespace varlo::repo
