// AccountRemovals: the durable checkpoint of account removals.
//
// Removing an account runs in phases (stop_account, filesystem, database,
// credential) that must survive a crash or quit between any two of them. One
// row per account being removed records the phase reached, the keychain item
// of the account's secret (the credential phase runs after the account row is
// gone), the manifest of draft ids whose attachment folders must be deleted,
// whether revoking the Google grant was requested, and the error class and
// count of failed attempts. The row has no foreign key to the account, so it
// outlives the account's erasure.
//
// Errors: db::ErrNoRows for a missing job (or account, in Start), "decode
// Account removal Draft manifest: %w", "account removal job update affected
// %d rows" when an update that must change exactly one row did not; other
// database errors unchanged.
//
// Thread-safety: holds only its querier; safe for concurrent use. Callers
// serialise the lifecycle work on one account (two unserialised Start calls
// may race; the second then fails on the primary key).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"

namespace varlo::repo {

// The phase a removal job runs next. The removal service runs them in the
// order stop_account, filesystem, database, credential.
using AccountRemovalPhase = std::string;
inline constexpr std::string_view kAccountRemovalStopAccount = "stop_account";
inline constexpr std::string_view kAccountRemovalFilesystem = "filesystem";
inline constexpr std::string_view kAccountRemovalDatabase = "database";
inline constexpr std::string_view kAccountRemovalCredential = "credential";

struct AccountRemoval {
  std::string AccountID;
  std::string KeychainRef;
  std::vector<std::string> DraftIDs;
  AccountRemovalPhase Phase;
  std::string FailureClass;  // error class of the last failure; "" after an advance
  int64_t RetryCount = 0;    // every failed attempt over the job's life
  bool GoogleRevocationRequested = false;
  std::string CreatedAt;
  std::string UpdatedAt;

  bool operator==(const AccountRemoval&) const = default;
};

class AccountRemovals {
 public:
  explicit AccountRemovals(db::Querier& q) : q_(&q) {}

  // Creates the job in phase stop_account, copying the account's keychain
  // reference (the account id when that is empty) and its current draft
  // owners; `now` becomes created_at and updated_at. An existing job is
  // returned unchanged (flag and times included). An account without a row
  // gives db::ErrNoRows and no job.
  base::Result<AccountRemoval> Start(const base::Context& ctx, std::string_view account_id,
                                     bool google_revocation_requested, std::string_view now);
  base::Result<AccountRemoval> Get(const base::Context& ctx, std::string_view account_id);
  // Every job, oldest first (created_at, then account id).
  base::Result<std::vector<AccountRemoval>> List(const base::Context& ctx);
  // Merges the account's current draft owners into the manifest, stores it
  // sorted without duplicates and returns it.
  base::Result<std::vector<std::string>> CaptureDraftIDs(const base::Context& ctx,
                                                         std::string_view account_id);
  // Moves to `phase`, clears the failure class; the retry count stays.
  base::Status Advance(const base::Context& ctx, std::string_view account_id,
                       std::string_view phase, std::string_view now);
  // Records a failed attempt of the current phase.
  base::Status RecordFailure(const base::Context& ctx, std::string_view account_id,
                             std::string_view failure_class, std::string_view now);
  // Deletes the job; a missing job is no error.
  base::Status Complete(const base::Context& ctx, std::string_view account_id);
  // Whether the account has a job, whatever its phase.
  base::Result<bool> Active(const base::Context& ctx, std::string_view account_id);

 private:
  db::Querier* q_;
};

inline AccountRemovals NewAccountRemovals(db::Querier& q) { return AccountRemovals(q); }

}  // namespace varlo::repo
