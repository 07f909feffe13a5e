// Coverage operations of the Folders store.

#include <optional>

#include "internal/base/format.h"
#include "internal/repo/folders.h"

namespace varlo::repo {

namespace {

base::Result<Coverage> parseCoverage(const std::string& state,
                                     const std::optional<std::string>& complete_since) {
  if (state == kCoverageSince) {
    auto since = base::ParseRFC3339(complete_since.value_or(""));
    if (!since) return base::Errorf("parse folder complete_since: %w", since.error());
    return Coverage{state, *since};
  }
  if (state == kCoverageWhole || state == kCoverageUnknown) return Coverage{state, base::Time{}};
  return base::Errorf("unknown folder coverage %q", state);
}

}  // namespace

base::Status Folders::SetCoverage(const base::Context& ctx, std::string_view folder_id,
                                  const repo::Coverage& coverage) {
  std::optional<std::string> since;
  if (coverage.State == kCoverageSince) {
    since = base::FormatRFC3339(coverage.Since);
  } else if (coverage.State != kCoverageWhole && coverage.State != kCoverageUnknown) {
    return base::Errorf("set folder coverage: unknown state %q", coverage.State);
  }
  TRY(q_->Exec(ctx, "UPDATE folders SET coverage = ?, complete_since = ? WHERE id = ?",
               coverage.State, since, folder_id));
  return base::Ok();
}

base::Result<Coverage> Folders::Coverage(const base::Context& ctx, std::string_view folder_id) {
  std::string state;
  std::optional<std::string> since;
  TRY(q_->QueryRow(ctx, "SELECT coverage, complete_since FROM folders WHERE id = ?", folder_id)
          .Scan(state, since));
  return parseCoverage(state, since);
}

base::Result<std::vector<FolderWindow>> Folders::ListUnknownCoverage(const base::Context& ctx,
                                                                     std::string_view account_id) {
  db::Rows rows = TRY(q_->Query(ctx,
                                "SELECT id, provider_id FROM folders WHERE account_id = ? AND "
                                "coverage = 'unknown' ORDER BY id",
                                account_id));
  std::vector<FolderWindow> out;
  while (rows.Next()) {
    FolderWindow w;
    TRY(rows.Scan(w.ID, w.ProviderID));
    out.push_back(std::move(w));
  }
  TRY(rows.Err());
  return out;
}

base::Result<Coverage> Folders::AccountCutoff(const base::Context& ctx, std::string_view account_id,
                                              const CoverageScope& scope) {
  std::string sql = "SELECT coverage, complete_since FROM folders WHERE account_id = ? AND ";
  db::Args args(account_id);
  if (!scope.FolderID.empty()) {
    sql += "id = ?";
    args.Add(scope.FolderID);
  } else if (scope.AllInboxes) {
    sql += "role = 'inbox'";
  } else {
    sql += "role NOT IN ('trash', 'spam')";
  }
  db::Rows rows = TRY(q_->QueryArgs(ctx, sql, args));
  repo::Coverage result;  // "unknown", also for an empty scope
  while (rows.Next()) {
    std::string state;
    std::optional<std::string> since;
    TRY(rows.Scan(state, since));
    repo::Coverage c = TRY(parseCoverage(state, since));
    if (c.State == kCoverageUnknown) return repo::Coverage{};
    // The latest date wins: only from there on is every folder of the scope
    // complete.
    if (c.State == kCoverageSince) {
      if (result.State != kCoverageSince || c.Since > result.Since) result = c;
    } else if (result.State == kCoverageUnknown) {
      result = c;
    }
  }
  TRY(rows.Err());
  return result;
}

}  // namespace varlo::repo
