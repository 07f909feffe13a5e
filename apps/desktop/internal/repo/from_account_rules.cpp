/*
 * Runs every operation as a single SQL statement, so a change needs no transaction of its own, and
 * hands database errors to the caller through TRY.
 */
#include "internal/repo/from_account_rules.h"

namespace varlo::repo {

base::Status FromAccountRules::Set(const base::Context& ctx, std::string_view pattern,
                                   std::string_view account_id) {
  // ON CONFLICT needs pattern to be unique in the table; a second Set for the same pattern changes
  // the account in the existing row.
  TRY(q_->Exec(ctx,
               "INSERT INTO from_account_rules (pattern, account_id) VALUES (?, ?) "
               "ON CONFLICT(pattern) DO UPDATE SET account_id = excluded.account_id",
               pattern, account_id));
  return base::Ok();
}

base::Result<std::vector<model::FromAccountRule>> FromAccountRules::List(const base::Context& ctx) {
  db::Rows rows =
      TRY(q_->Query(ctx, "SELECT pattern, account_id FROM from_account_rules ORDER BY pattern"));
  std::vector<model::FromAccountRule> out;
  while (rows.Next()) {
    model::FromAccountRule rule;
    TRY(rows.Scan(rule.Pattern, rule.AccountID));
    out.push_back(std::move(rule));
  }
  // The loop ends whenever Next returns false; Err tells a failed read from the end of the rows,
  // so a cut-off list is not returned as complete.
  TRY(rows.Err());
  return out;
}

base::Status FromAccountRules::Remove(const base::Context& ctx, std::string_view pattern) {
  TRY(q_->Exec(ctx, "DELETE FROM from_account_rules WHERE pattern = ?", pattern));
  return base::Ok();
}

}  // namespace varlo::repo
