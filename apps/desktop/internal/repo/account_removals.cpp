/*
 * Keeps one row in account_removal_jobs for each account under removal and reads it back as an
 * AccountRemoval. Start must come first: CaptureDraftIDs, Advance and RecordFailure fail without a
 * row, while Complete and Active accept its absence. Start and CaptureDraftIDs read and write in
 * one transaction because what they store depends on what they read; the other writes are single
 * statements. Full jobs are read through ScanJob, so an undecodable manifest fails Get, List and a
 * repeated Start, but not Active, Advance, RecordFailure or Complete.
 */
#include "internal/repo/account_removals.h"

#include <algorithm>

#include "internal/base/format.h"
#include "internal/repo/jsonlist.h"

namespace varlo::repo {

namespace {

// ScanJob binds these by position, so a column added or moved here needs the same change in its
// Scan call.
constexpr std::string_view kJobColumns =
    "account_id, keychain_ref, draft_ids_json, phase, failure_class, retry_count, "
    "google_revocation_requested, created_at, updated_at";

base::Result<std::vector<std::string>> DecodeManifest(std::string_view text) {
  auto ids = DecodeStringList(text);
  if (!ids) return base::Errorf("decode Account removal Draft manifest: %w", ids.error());
  return std::move(*ids);
}

// Source is a db::Row in Get and a db::Rows in List. With a db::Row, a missing job first shows up
// as the error of Scan, which is where Get's db::ErrNoRows comes from.
template <class Source>
base::Result<AccountRemoval> ScanJob(Source& src) {
  AccountRemoval job;
  std::string manifest;
  TRY(src.Scan(job.AccountID, job.KeychainRef, manifest, job.Phase, job.FailureClass,
               job.RetryCount, job.GoogleRevocationRequested, job.CreatedAt, job.UpdatedAt));
  job.DraftIDs = TRY(DecodeManifest(manifest));
  return job;
}

// An update that must find its job: a job that disappeared is reported,
// never silently lost.
base::Status ExpectOneRow(const db::ExecResult& r) {
  if (r.rows_affected != 1) {
    return base::Errorf("account removal job update affected %d rows", r.rows_affected);
  }
  return base::Ok();
}

// Takes the querier as a parameter so that both callers can run it inside their open transaction.
// The ORDER BY is what makes the manifest written by Start sorted.
base::Result<std::vector<std::string>> OwnedDraftIDs(const base::Context& ctx, db::Querier& q,
                                                     std::string_view account_id) {
  db::Rows rows = TRY(q.Query(
      ctx, "SELECT draft_id FROM draft_attachment_owners WHERE account_id = ? ORDER BY draft_id",
      account_id));
  std::vector<std::string> ids;
  while (rows.Next()) {
    std::string id;
    TRY(rows.Scan(id));
    ids.push_back(std::move(id));
  }
  // The loop also ends when reading fails; without this check a partial list would pass for the
  // full one and draft folders would be missed.
  TRY(rows.Err());
  return ids;
}

}  // namespace

base::Result<AccountRemoval> AccountRemovals::Start(const base::Context& ctx,
                                                    std::string_view account_id,
                                                    bool google_revocation_requested,
                                                    std::string_view now) {
  auto existing = Get(ctx, account_id);
  if (existing) return existing;
  // Only a missing row leads on to creation. Any other error, a damaged manifest included, is
  // returned, so an existing job is not mistaken for an absent one.
  if (!base::Is(existing.error(), db::ErrNoRows)) return existing.error();

  {
    // The block ends the transaction's scope before the job is read again through q_ below. A step
    // that fails in it returns before Commit.
    db::Tx tx = TRY(q_->Begin(ctx));
    std::string keychain_ref;
    TRY(tx.QueryRow(ctx, "SELECT keychain_ref FROM accounts WHERE id = ?", account_id)
            .Scan(keychain_ref));
    if (keychain_ref.empty()) keychain_ref = std::string(account_id);
    std::vector<std::string> drafts = TRY(OwnedDraftIDs(ctx, tx, account_id));
    // failure_class and retry_count are left to their column defaults.
    TRY(tx.Exec(ctx,
                "INSERT INTO account_removal_jobs (account_id, keychain_ref, draft_ids_json, "
                "phase, google_revocation_requested, created_at, updated_at) "
                "VALUES (?, ?, ?, ?, ?, ?, ?)",
                account_id, keychain_ref, EncodeStringList(drafts), kAccountRemovalStopAccount,
                google_revocation_requested, now, now));
    TRY(tx.Commit());
  }
  // Reading the row back gives the caller the same value a repeated Start would return, defaults
  // included.
  return Get(ctx, account_id);
}

base::Result<AccountRemoval> AccountRemovals::Get(const base::Context& ctx,
                                                  std::string_view account_id) {
  db::Row row = q_->QueryRow(
      ctx, "SELECT " + std::string(kJobColumns) + " FROM account_removal_jobs WHERE account_id = ?",
      account_id);
  return ScanJob(row);
}

// One undecodable manifest fails the whole list; the row is not skipped.
base::Result<std::vector<AccountRemoval>> AccountRemovals::List(const base::Context& ctx) {
  db::Rows rows = TRY(q_->Query(ctx, "SELECT " + std::string(kJobColumns) +
                                         " FROM account_removal_jobs "
                                         "ORDER BY created_at, account_id"));
  std::vector<AccountRemoval> out;
  while (rows.Next()) out.push_back(TRY(ScanJob(rows)));
  TRY(rows.Err());
  return out;
}

// Ids already in the manifest stay even when their owner row is gone, since their folders may
// still need deleting. Running it again with the same owners gives the same list. updated_at is
// not touched.
base::Result<std::vector<std::string>> AccountRemovals::CaptureDraftIDs(
    const base::Context& ctx, std::string_view account_id) {
  db::Tx tx = TRY(q_->Begin(ctx));
  std::string manifest;
  TRY(tx.QueryRow(ctx, "SELECT draft_ids_json FROM account_removal_jobs WHERE account_id = ?",
                  account_id)
          .Scan(manifest));
  std::vector<std::string> ids = TRY(DecodeManifest(manifest));
  std::vector<std::string> owned = TRY(OwnedDraftIDs(ctx, tx, account_id));
  ids.insert(ids.end(), owned.begin(), owned.end());
  // std::unique drops only adjacent duplicates, so the sort must come first: d_3, d_2, d_3 merged
  // with owners d_1, d_2 sorts to d_1, d_2, d_2, d_3, d_3 and ends as d_1, d_2, d_3.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  db::ExecResult r =
      TRY(tx.Exec(ctx, "UPDATE account_removal_jobs SET draft_ids_json = ? WHERE account_id = ?",
                  EncodeStringList(ids), account_id));
  TRY(ExpectOneRow(r));
  TRY(tx.Commit());
  return ids;
}

// The new phase is stored as given, without comparing it to the current one; keeping the order is
// up to the caller.
base::Status AccountRemovals::Advance(const base::Context& ctx, std::string_view account_id,
                                      std::string_view phase, std::string_view now) {
  db::ExecResult r = TRY(q_->Exec(ctx,
                                  "UPDATE account_removal_jobs SET phase = ?, failure_class = '', "
                                  "updated_at = ? WHERE account_id = ?",
                                  phase, now, account_id));
  return ExpectOneRow(r);
}

// The phase stays as it is, so the same one is due again. The count is raised inside the
// statement, so no earlier read is needed.
base::Status AccountRemovals::RecordFailure(const base::Context& ctx, std::string_view account_id,
                                            std::string_view failure_class, std::string_view now) {
  db::ExecResult r = TRY(q_->Exec(ctx,
                                  "UPDATE account_removal_jobs SET failure_class = ?, "
                                  "retry_count = retry_count + 1, updated_at = ? "
                                  "WHERE account_id = ?",
                                  failure_class, now, account_id));
  return ExpectOneRow(r);
}

// The row count is deliberately not checked, so repeating the call after a crash succeeds.
base::Status AccountRemovals::Complete(const base::Context& ctx, std::string_view account_id) {
  TRY(q_->Exec(ctx, "DELETE FROM account_removal_jobs WHERE account_id = ?", account_id));
  return base::Ok();
}

// EXISTS yields a row either way, so a missing job reads as false and not as db::ErrNoRows.
base::Result<bool> AccountRemovals::Active(const base::Context& ctx, std::string_view account_id) {
  bool active = false;
  TRY(q_->QueryRow(ctx, "SELECT EXISTS (SELECT 1 FROM account_removal_jobs WHERE account_id = ?)",
                   account_id)
          .Scan(active));
  return active;
}

}  // namespace varlo::repo
