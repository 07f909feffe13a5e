// Folder reconciliation, the Gmail archive folder and window backfill.

#include <algorithm>
#include <set>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/idgen/idgen.h"
#include "internal/logging/logging.h"
#include "internal/model/account.h"
#include "internal/model/folder.h"
#include "internal/model/provider_id.h"
#include "internal/sync/engine.h"
#include "internal/sync/folder_list_error.h"
#include "internal/sync/helpers.h"

namespace varlo::sync {

namespace {

// Chunk size handed to fetchAndStoreBatches; a backfill works in smaller steps than the 200 ids of
// kDeltaChunk.
constexpr size_t kBackfillChunk = 50;
constexpr std::string_view kGmailArchiveName = "Archive";

// The archive role is left out on purpose of the caller: gmailArchiveContext keeps the archive
// folder apart from the mailboxes. An unknown or empty role is no mailbox either.
bool IsMailboxRole(std::string_view role) {
  return role == model::kRoleInbox || role == model::kRoleSent || role == model::kRoleDrafts ||
         role == model::kRoleTrash || role == model::kRoleSpam || role == model::kRoleCustom;
}

}  // namespace

base::Error folderListError::Wrap(base::Error err) {
  // The marker carries the payload; the listing error itself stays a cause
  // so its sentinels are still found through the wrap.
  base::Error marker = base::Error::Typed<folderListError>(err.text(), folderListError{err});
  return base::Error::Wrap(err.text(), {marker, err});
}

// Matches the typed marker Wrap put in, not the text, so another error with the same words is not
// taken for a listing failure.
bool folderListError::Is(const base::Error& err) {
  return base::As<folderListError>(err) != nullptr;
}

// Builds a full snapshot from the provider's listing and hands it to ApplySnapshot in one call.
// Two failures come back as a folderListError: the listing itself and a listing without the inbox.
// Every other error is returned as it is, so a store failure does not pass for a listing failure.
base::Status Engine::reconcileFolders(const base::Context& ctx, const std::string& account_id,
                                      provider::Provider& p) {
  auto account = TRY(accounts_.Get(ctx, account_id));
  auto listed = p.ListFolders(ctx);
  if (!listed) return folderListError::Wrap(listed.error());
  // Provider ID to local ID of the stored folders. A folder already known keeps its local ID
  // through the refresh; only an unknown one gets a new ID.
  auto folder_map = TRY(folders_.ResolveIDs(ctx, account_id));

  std::vector<model::Folder> snapshot;
  for (const auto& f : *listed) {
    model::Folder local;
    if (auto it = folder_map.find(f.ProviderID); it != folder_map.end()) {
      local.ID = it->second;
    } else {
      local.ID = idgen::New(idgen::kFolder);
      folder_map[f.ProviderID] = local.ID;  // a provider listing a folder twice
    }
    local.AccountID = account_id;
    local.ProviderID = f.ProviderID;
    local.Name = f.Name;
    local.Role = f.Role;
    snapshot.push_back(std::move(local));
  }
  // A server listing the same folder twice would fail the snapshot's insert.
  {
    std::set<std::string> seen;
    // The first entry of a provider ID stays, so its name and role win. For a listing of A, B, A
    // the second A is dropped. The set lives outside the lambda because the algorithm may copy its
    // predicate.
    std::erase_if(snapshot,
                  [&](const model::Folder& f) { return !seen.insert(f.ProviderID).second; });
  }
  // The Gmail archive is a local folder with a fixed provider ID, so it is added to every Gmail
  // snapshot whether or not the provider listed it.
  if (account.Kind == model::kKindGmail) {
    model::Folder archive;
    auto it = folder_map.find(std::string(provider::kGmailArchiveFolderID));
    // Reuses the stored ID, or the one given above if the listing named this folder, so a refresh
    // does not give the archive a new identity.
    archive.ID = it != folder_map.end() ? it->second : idgen::New(idgen::kFolder);
    archive.AccountID = account_id;
    archive.ProviderID = std::string(provider::kGmailArchiveFolderID);
    archive.Name = std::string(kGmailArchiveName);
    archive.Role = std::string(model::kRoleArchive);
    // A listed entry with the archive's provider ID has to go first, otherwise the snapshot would
    // hold that ID twice. The local name and role replace the listed ones.
    std::erase_if(snapshot, [](const model::Folder& f) {
      return f.ProviderID == provider::kGmailArchiveFolderID;
    });
    snapshot.push_back(std::move(archive));
  }
  if (auto st = folders_.ApplySnapshot(ctx, account_id, snapshot); !st) {
    // A list without the inbox is a broken answer of the server, not a
    // reason to drop the inbox and its mail.
    if (base::Is(st.error(), repo::ErrSnapshotWithoutInbox)) {
      return folderListError::Wrap(st.error());
    }
    return st.error();
  }
  // The snoozed folder is looked for only while none is recorded, so a recorded choice outlives
  // later listings. The first custom folder whose name matches wins, in any ASCII case: "SNOOZED"
  // is found too.
  auto snoozed = TRY(accounts_.SnoozedFolderProviderID(ctx, account_id));
  if (snoozed.empty()) {
    for (const auto& f : *listed) {
      if (f.Role == model::kRoleCustom && base::EqualFoldAscii(f.Name, "Snoozed")) {
        TRY(accounts_.SetSnoozedFolderProviderID(ctx, account_id, f.ProviderID));
        break;
      }
    }
  }
  return base::Ok();
}

// The order matters: reconciling stores new folders, filling then works on the folders marked as
// needing a window, and the IDs are read last so that the returned map includes what this refresh
// added. An error in any step ends it without a map.
base::Result<std::map<std::string, std::string>> Engine::refreshFoldersAndBackfill(
    const base::Context& ctx, const std::string& account_id, provider::Provider& p) {
  TRY(reconcileFolders(ctx, account_id, p));
  TRY(fillFoundFolders(ctx, account_id, p));
  return folders_.ResolveIDs(ctx, account_id);
}

// Folders are filled one after another and the first error ends the loop. If the second of three
// fails, the first is done, and the second and third keep their mark.
base::Status Engine::fillFoundFolders(const base::Context& ctx, const std::string& account_id,
                                      provider::Provider& p) {
  // The mark was stored with the folder and goes only with its window, so a
  // fill that failed or was cut short is taken up again by the next pass.
  auto found = TRY(folders_.NeedingWindow(ctx, account_id));
  for (const auto& f : found) {
    TRY(backfillDiscoveredFolderWindow(ctx, account_id, p, f.ProviderID, f.ID));
  }
  return base::Ok();
}

// Messages already stored only need the membership in the new folder; the missing ones are
// fetched. Coverage is recorded after the fetch, once the fetched messages had their chance to be
// stored.
base::Status Engine::backfillDiscoveredFolderWindow(const base::Context& ctx,
                                                    const std::string& account_id,
                                                    provider::Provider& p,
                                                    const std::string& folder_provider_id,
                                                    const std::string& folder_id) {
  auto [window, missing] =
      TRY(listWindowMessagesToBackfill(ctx, account_id, p, folder_provider_id));
  TRY(messages_.AddFolderMembershipByProviderIDs(ctx, account_id, window, folder_id));
  TRY(fetchBackfillMessages(ctx, account_id, p, missing));
  TRY(recordWindowCoverage(ctx, account_id, folder_id, p, window));
  // Has to stay last: it ends the folder's need for a window, and every error above returns before
  // it.
  return folders_.WindowFilled(ctx, folder_id);
}

// Returns the whole window and the part of it not yet stored, both in the provider's order. With
// window a, b, c and only b stored, missing is a, c.
base::Result<std::pair<std::vector<std::string>, std::vector<std::string>>>
Engine::listWindowMessagesToBackfill(const base::Context& ctx, const std::string& account_id,
                                     provider::Provider& p, const std::string& folder_provider_id) {
  auto window = TRY(p.ListWindow(ctx, {folder_provider_id, kWindowLimit, ""}));
  auto existing = TRY(messages_.ExistingProviderIDs(ctx, account_id, window));
  std::vector<std::string> missing;
  for (const auto& id : window) {
    if (!existing.contains(id)) missing.push_back(id);
  }
  return std::pair{std::move(window), std::move(missing)};
}

base::Status Engine::fetchBackfillMessages(const base::Context& ctx, const std::string& account_id,
                                           provider::Provider& p,
                                           const std::vector<std::string>& ids) {
  // IDs that exist only locally cannot be asked of the provider, so they are taken out first. If
  // nothing is left, neither the folder map nor the backlog is touched.
  auto to_fetch = model::WithoutLocalProviderIDs(ids);
  if (to_fetch.empty()) return base::Ok();
  auto folder_map = TRY(folders_.ResolveIDs(ctx, account_id));
  // Collects the messages that failed one by one. An error returned by fetchAndStoreBatches ends
  // the method instead, before the backlog is written.
  std::vector<provider::FetchFailure> failed;
  TRY(fetchAndStoreBatches(
      ctx, account_id, p, folder_map, to_fetch, kBackfillChunk,
      [&](size_t, const std::vector<std::string>& batch_ids) {
        return removeGraphSearchCopiesAfterFetch(ctx, account_id, batch_ids);
      },
      failed));
  // The window is marked filled after this, so what could not be fetched
  // is left to the delta passes, which name it while it still fails.
  repo::Backlog later;
  for (const provider::FetchFailure& f : failed) later.Created.push_back(f.ProviderID);
  return backlog_.Keep(ctx, account_id, later);
}

// False covers three cases: the provider cannot create an archive, an archive is already stored,
// or creating it failed. That last failure is only logged, so it does not stop the caller; a
// failed lookup of the stored folders is returned as an error.
base::Result<bool> Engine::ensureServerArchive(const base::Context& ctx,
                                               const std::string& account_id,
                                               provider::Provider& p) {
  auto* ensurer = provider::Capability<provider::ArchiveEnsurer>(p);
  if (ensurer == nullptr) return false;
  auto existing = TRY(folders_.ProviderIDByRole(ctx, account_id, model::kRoleArchive));
  if (!existing.empty()) return false;
  auto created = ensurer->EnsureArchive(ctx);
  if (!created) {
    logging::Printf("sync: create archive mailbox: %v", created.error());
    return false;
  }
  return *created;
}

// Does nothing once the archive folder is stored. reconcileFolders puts the same folder into its
// snapshot without this membership backfill, so mail already stored gets its archive membership
// here only if this runs before that.
base::Status Engine::ensureAndBackfillGmailArchive(const base::Context& ctx,
                                                   const std::string& account_id) {
  auto account = TRY(accounts_.Get(ctx, account_id));
  if (account.Kind != model::kKindGmail) return base::Ok();
  auto folder_map = TRY(folders_.ResolveIDs(ctx, account_id));
  if (folder_map.contains(std::string(provider::kGmailArchiveFolderID))) return base::Ok();
  model::Folder archive;
  archive.ID = idgen::New(idgen::kFolder);
  archive.AccountID = account_id;
  archive.ProviderID = std::string(provider::kGmailArchiveFolderID);
  archive.Name = std::string(kGmailArchiveName);
  archive.Role = std::string(model::kRoleArchive);
  // The folder and its memberships commit together: once the folder exists
  // it is never backfilled again.
  return db::WithTx(ctx, db_, [&](db::Tx& tx) -> base::Status {
    // Both repositories are built on tx, not taken from the engine's members, so that the two
    // writes belong to this transaction.
    TRY(repo::Folders(tx).Upsert(ctx, archive));
    return repo::Messages(tx).BackfillArchiveMembership(ctx, account_id, archive.ID);
  });
}

// Gathers the local IDs of the archive folder and of the mailbox folders. For an account that is
// not Gmail the result stays at its defaults.
base::Result<Engine::archiveContext> Engine::gmailArchiveContext(const base::Context& ctx,
                                                                 const std::string& account_id) {
  auto account = TRY(accounts_.Get(ctx, account_id));
  archiveContext out;
  if (account.Kind != model::kKindGmail) return out;
  auto folders = TRY(folders_.ListPlainByAccount(ctx, account_id));
  auto snoozed = TRY(accounts_.SnoozedFolderProviderID(ctx, account_id));
  for (const auto& f : folders) {
    if (f.Role == model::kRoleArchive) out.archiveFolderID = f.ID;
    // The snoozed folder counts as a mailbox whatever its role. The check for an empty ID keeps an
    // account without a recorded snoozed folder from matching a folder by accident.
    if (IsMailboxRole(f.Role) || (!snoozed.empty() && f.ProviderID == snoozed)) {
      out.mailboxIDs.insert(f.ID);
    }
  }
  return out;
}

// Runs to completion once per account. The flag is set only after every target is filled, so after
// an error a later call starts again from the archive; messages stored by then are no longer
// missing and are not fetched twice.
base::Status Engine::backfillGmailSpecialFolders(const base::Context& ctx,
                                                 const std::string& account_id,
                                                 provider::Provider& p) {
  auto account = TRY(accounts_.Get(ctx, account_id));
  if (account.Kind != model::kKindGmail) return base::Ok();
  if (TRY(accounts_.IsSpecialFoldersBackfilled(ctx, account_id))) return base::Ok();
  std::vector<std::string> targets{std::string(provider::kGmailArchiveFolderID)};
  for (auto role : {model::kRoleTrash, model::kRoleSpam}) {
    auto pid = TRY(folders_.ProviderIDByRole(ctx, account_id, role));
    // An account may have no stored trash or spam folder; that role is then skipped.
    if (!pid.empty()) targets.push_back(pid);
  }
  for (const auto& pid : targets) TRY(backfillWindow(ctx, account_id, p, pid));
  return accounts_.SetSpecialFoldersBackfilled(ctx, account_id);
}

// Unlike backfillDiscoveredFolderWindow, this adds no membership to messages already stored and
// leaves the folder's window mark alone.
base::Status Engine::backfillWindow(const base::Context& ctx, const std::string& account_id,
                                    provider::Provider& p, const std::string& folder_provider_id) {
  auto [window, missing] =
      TRY(listWindowMessagesToBackfill(ctx, account_id, p, folder_provider_id));
  TRY(fetchBackfillMessages(ctx, account_id, p, missing));
  auto folder_map = TRY(folders_.ResolveIDs(ctx, account_id));
  std::string folder_id;
  // Without a stored folder for this provider ID, folder_id stays empty and is passed on like
  // that.
  if (auto it = folder_map.find(folder_provider_id); it != folder_map.end()) folder_id = it->second;
  TRY(recordWindowCoverage(ctx, account_id, folder_id, p, window));
  return base::Ok();
}

}  // namespace varlo::sync
