// Initial sync: the first full fill of an account, and the fallback of a
// delta sync whose token expired.

#include <algorithm>
#include <set>

#include "internal/base/format.h"
#include "internal/logging/logging.h"
#include "internal/model/provider_id.h"
#include "internal/sync/engine.h"
#include "internal/sync/helpers.h"

namespace varlo::sync {

namespace {

constexpr size_t kFetchBatch = 50;

}  // namespace

base::Status Engine::InitialSync(const base::Context& ctx, const std::string& account_id,
                                 provider::Provider& p) {
  return initialSync(ctx, account_id, p, false);
}

base::Status Engine::initialSync(const base::Context& ctx, const std::string& account_id,
                                 provider::Provider& p, bool refresh_stored, bool* filled) {
  TRY(accounts_.SetStatus(ctx, account_id, "syncing"));
  // Messages the provider could not deliver. They are stored nowhere until
  // the end, where they enter the backlog with the token: a fill cut short
  // before then leaves no token, and the next fill lists them again.
  std::vector<provider::FetchFailure> failed;
  auto fill = [&]() -> base::Status {
    TRY(ensureAndBackfillGmailArchive(ctx, account_id));
    logging::Printf("initial sync: starting full-window sync");
    TRY(backlog_.Clear(ctx, account_id));

    report_.stage(account_id, "Connecting...");
    std::string token = TRY(p.CurrentState(ctx));

    report_.stage(account_id, "Fetching folders...");
    TRY(ensureServerArchive(ctx, account_id, p));
    TRY(reconcileFolders(ctx, account_id, p));

    auto folder_map = TRY(folders_.ResolveIDs(ctx, account_id));
    auto folders = TRY(folders_.ListByAccount(ctx, account_id));
    logging::Printf("initial sync: %d folders, fetching messages", folders.size());
    report_.progress(account_id);

    std::map<std::string, std::vector<std::string>> windows;  // by local folder id
    for (const auto& folder : folders) {
      report_.stage(account_id, "Fetching " + folder.Name + "...");
      auto window = TRY(p.ListWindow(ctx, {folder.ProviderID, kWindowLimit, ""}));
      auto existing = TRY(messages_.ExistingProviderIDs(ctx, account_id, window));
      std::vector<std::string> to_fetch, stored;
      for (const auto& id : window) (existing.contains(id) ? stored : to_fetch).push_back(id);
      logging::Printf("initial sync: folder window %d messages, %d new to fetch", window.size(),
                      to_fetch.size());
      TRY(fetchAndStoreBatches(
          ctx, account_id, p, folder_map, to_fetch, kFetchBatch,
          [&](size_t end, const std::vector<std::string>&) -> base::Status {
            logging::Printf("initial sync: folder %d/%d fetched", end, to_fetch.size());
            report_.stage(account_id,
                          base::Sprintf("Fetching %s... %d/%d", folder.Name, end, to_fetch.size()));
            report_.progress(account_id);
            return base::Ok();
          },
          failed));
      if (refresh_stored && !stored.empty()) {
        TRY(refreshStoredWindow(ctx, account_id, p, folder_map, stored, failed));
      }
      TRY(recordWindowCoverage(ctx, account_id, folder.ID, p, window));
      TRY(folders_.WindowFilled(ctx, folder.ID));
      windows[folder.ID] = std::move(window);
    }
    if (refresh_stored) TRY(removeVanished(ctx, account_id, p, folder_map, windows, failed));

    report_.stage(account_id, "Finishing up...");
    // The token read before the listing would skip the failed messages
    // forever on its own; recorded with them, the delta passes after it
    // fetch them until they arrive. A stored message whose refresh failed
    // is an update; one never stored is created, so that a later pass
    // stores it whatever folder it is in.
    repo::Backlog later;
    if (!failed.empty()) {
      std::vector<std::string> ids;
      for (const provider::FetchFailure& f : failed) ids.push_back(f.ProviderID);
      auto stored = TRY(messages_.ExistingProviderIDs(ctx, account_id, ids));
      for (auto& id : ids) (stored.contains(id) ? later.Updated : later.Created).push_back(id);
    }
    TRY(backlog_.Record(ctx, account_id, token, later));
    TRY(accounts_.SetSpecialFoldersBackfilled(ctx, account_id));
    logging::Printf("initial sync: complete");
    if (filled != nullptr) *filled = true;
    TRY(accounts_.SetStatus(ctx, account_id, "ok"));
    if (!failed.empty()) return fetchFailuresError("initial sync", failed);
    return base::Ok();
  };
  auto st = fill();
  if (!st) logging::Error("initial sync", st.error());
  return endPass(account_id, std::move(st));
}

// Brings stored messages up to the server's read state and folders (a state
// fetch where the provider offers one, else a full fetch); the ones the
// server no longer answers for are deleted locally.
base::Status Engine::refreshStoredWindow(const base::Context& ctx, const std::string& account_id,
                                         provider::Provider& p,
                                         const std::map<std::string, std::string>& folder_map,
                                         const std::vector<std::string>& stored,
                                         std::vector<provider::FetchFailure>& failed) {
  std::set<std::string> answered;
  if (auto* sf = provider::Capability<provider::StateFetcher>(p)) {
    for (size_t i = 0; i < stored.size(); i += kDeltaChunk) {
      size_t end = std::min(stored.size(), i + kDeltaChunk);
      base::Time fetch_start = now();
      auto states = TRY(
          sf->FetchStates(ctx, std::vector<std::string>(stored.begin() + i, stored.begin() + end)));
      for (const auto& s : states) answered.insert(s.ProviderID);
      TRY(reconcileStates(ctx, account_id, states, folder_map, fetch_start));
    }
  } else {
    for (size_t i = 0; i < stored.size(); i += kFetchBatch) {
      size_t end = std::min(stored.size(), i + kFetchBatch);
      base::Time fetch_start = now();
      provider::PartialFetch got = TRY(
          fetchPartial(ctx, p, std::vector<std::string>(stored.begin() + i, stored.begin() + end),
                       "initial sync"));
      for (const auto& r : got.Messages) answered.insert(r.ProviderID);
      // Still on the server, only not deliverable: kept, not taken as gone.
      for (auto& f : got.Failed) {
        answered.insert(f.ProviderID);
        failed.push_back(std::move(f));
      }
      TRY(reconcileMessages(ctx, account_id, got.Messages, folder_map, fetch_start));
    }
  }
  std::vector<std::string> gone;
  for (const auto& id : stored) {
    if (!answered.contains(id)) gone.push_back(id);
  }
  if (gone.empty()) return base::Ok();
  TRY(deleteLocalMessages(ctx, account_id, gone));
  TRY(cleanupDraftsForDestroyed(ctx, account_id, gone));
  return base::Ok();
}

// After an expired token nothing tells which stored mail changed or went
// away during the gap, inside the fresh windows or not: every stored message
// of the filled folders that no window listed is checked with the server
// (a state fetch where the provider offers one), taking its new state and
// deleting the ones it no longer has.
base::Status Engine::removeVanished(const base::Context& ctx, const std::string& account_id,
                                    provider::Provider& p,
                                    const std::map<std::string, std::string>& folder_map,
                                    const std::map<std::string, std::vector<std::string>>& windows,
                                    std::vector<provider::FetchFailure>& failed) {
  std::set<std::string> listed;
  for (const auto& [folder_id, window] : windows) listed.insert(window.begin(), window.end());
  std::vector<std::string> suspects;
  std::set<std::string> seen;
  for (const auto& [folder_id, window] : windows) {
    auto local = TRY(messages_.ProviderIDsInFolder(ctx, folder_id));
    for (auto& id : local) {
      if (model::IsLocalProviderID(id) || listed.contains(id)) continue;
      if (seen.insert(id).second) suspects.push_back(std::move(id));
    }
  }
  if (suspects.empty()) return base::Ok();
  return refreshStoredWindow(ctx, account_id, p, folder_map, suspects, failed);
}

}  // namespace varlo::sync
