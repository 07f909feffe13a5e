// Folder coverage: how far back each folder's local copy is complete.

#include <chrono>

#include "internal/base/format.h"
#include "internal/logging/logging.h"
#include "internal/sync/engine.h"
#include "internal/sync/helpers.h"

namespace varlo::sync {

namespace {

// Asks the provider when the probe message arrived and uses that as the folder's cutoff. A
// provider without arrival dates, or a failed lookup, yields an empty Coverage instead of an
// error.
base::Result<repo::Coverage> arrivalCutoff(const base::Context& ctx, provider::Provider& p,
                                           const std::string& probe_id) {
  auto* dater = provider::Capability<provider::ArrivalDater>(p);
  if (dater == nullptr) {
    logging::Printf("folder coverage: outcome=skipped reason=no_arrival_dates");
    return repo::Coverage{};
  }
  auto at = dater->ArrivalDate(ctx, probe_id);
  if (at) return repo::Coverage{std::string(repo::kCoverageSince), *at};
  // Cancellation is the exception: it is returned as an error, so the caller stops instead of
  // going on without a cutoff.
  if (auto err = ctx.Err()) return *err;
  logging::Printf("folder coverage: outcome=skipped reason=arrival_date_failed %s",
                  logging::classifyError(at.error()));
  return repo::Coverage{};
}

}  // namespace

base::Result<repo::Coverage> Engine::recordWindowCoverage(const base::Context& ctx,
                                                          const std::string& account_id,
                                                          const std::string& folder_id,
                                                          provider::Provider& p,
                                                          const std::vector<std::string>& window) {
  auto account = TRY(accounts_.Get(ctx, account_id));
  auto dates = TRY(messages_.DatesByProviderIDs(ctx, account_id, window));
  WindowCoverage wc = windowCoverage(window, dates, kWindowLimit, windowOrderIsArrival(account));
  repo::Coverage coverage{wc.State, wc.Since};
  // A probe id means the stored dates did not settle the cutoff, so the provider's answer replaces
  // the computed coverage.
  if (!wc.ProbeID.empty()) coverage = TRY(arrivalCutoff(ctx, p, wc.ProbeID));
  // An unknown result is returned but not stored, so it does not overwrite what the folder already
  // has.
  if (coverage.State == repo::kCoverageUnknown || folder_id.empty()) return coverage;
  TRY(folders_.SetCoverage(ctx, folder_id, coverage));
  return coverage;
}

// Works through the folders whose coverage is unknown. A failed listing is counted and the next
// folder tried, while a cancel or a failure to record coverage ends the run. The counts are
// returned along with the error.
std::pair<CoverageBackfillResult, base::Status> Engine::BackfillFolderCoverage(
    const base::Context& ctx, const std::string& account_id, provider::Provider& p) {
  auto start = std::chrono::steady_clock::now();
  CoverageBackfillResult result;
  std::optional<base::Error> err;
  auto run = [&]() -> base::Status {
    auto folders = TRY(folders_.ListUnknownCoverage(ctx, account_id));
    result.Folders = static_cast<int>(folders.size());
    for (const auto& f : folders) {
      TRY(ctx.Check());
      auto window = p.ListWindow(ctx, {f.ProviderID, kWindowLimit, ""});
      if (!window) {
        // A cancelled context also makes the listing fail; checking it first keeps that from being
        // counted as the folder's failure.
        TRY(ctx.Check());
        ++result.Failed;
        if (!err) err = window.error();
        continue;
      }
      auto coverage = TRY(recordWindowCoverage(ctx, account_id, f.ID, p, *window));
      if (coverage.State == repo::kCoverageSince) {
        ++result.Since;
      } else if (coverage.State == repo::kCoverageWhole) {
        ++result.Whole;
      } else {
        ++result.Unknown;
      }
    }
    return base::Ok();
  };
  if (auto st = run(); !st) err = st.error();

  std::string outcome;
  if (err && (base::Is(*err, base::ErrCanceled) || base::Is(*err, base::ErrDeadlineExceeded))) {
    outcome = "canceled";
  } else if (!err) {
    // With 5 folders, 2 failed listings give "partial" and 5 give "failed". An error with no
    // failed listing, such as from the folder query, is "failed" too. A partial run still returns
    // its first listing error.
    outcome = "ok";
  } else if (result.Failed > 0 && result.Failed < result.Folders) {
    outcome = "partial";
  } else {
    outcome = "failed";
  }
  base::Status status = err ? base::Status(*err) : base::Ok();
  // With nothing to do and no error, no log line is written.
  if (!err && result.Folders == 0) return {result, status};
  std::string cls = err ? " " + logging::classifyError(*err) : "";
  logging::Printf(
      "folder coverage backfill: outcome=%s folders=%d whole=%d since=%d unknown=%d failed=%d "
      "duration=%s%s",
      outcome, result.Folders, result.Whole, result.Since, result.Unknown, result.Failed,
      base::FormatDurationMs(std::chrono::steady_clock::now() - start), cls);
  return {result, status};
}

}  // namespace varlo::sync
