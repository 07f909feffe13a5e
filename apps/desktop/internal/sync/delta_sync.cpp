// Delta sync: the provider's changes since the stored token, recorded in the
// backlog together with the new token and then applied chunk by chunk.

#include <algorithm>
#include <chrono>

#include "internal/base/format.h"
#include "internal/logging/logging.h"
#include "internal/model/account.h"
#include "internal/model/folder.h"
#include "internal/sync/delta_sync.h"
#include "internal/sync/engine.h"
#include "internal/sync/folder_list_error.h"
#include "internal/sync/helpers.h"

namespace varlo::sync {

// Brings one account's local copy in line with the provider: a pass asks for the changes, files
// their ids in the backlog, then works the backlog off as full fetches, state updates and
// deletions. deltaRun carries what the chunks of a pass share, such as the folder map, the cached
// inbox id, the failures and the counters. An id leaves the backlog only after its change has been
// stored, so an interrupted pass is picked up by the next one. An unknown folder triggers at most
// one refresh of the folder list per pass; messages that stay unresolved without a fresh list are
// held back. endPass finally turns the outcome into the account's status.
struct deltaRun {
  std::string accountID;
  provider::Provider* p = nullptr;
  // Provider folder id to local folder id. An empty local id counts as not mapped.
  std::map<std::string, std::string> folderMap;
  DeltaSyncResult* result = nullptr;
  // Set before the refresh is tried, so a failed attempt is not repeated for every later chunk.
  bool refreshedForUnknown = false;
  std::optional<base::Error> refreshErr;
  // A folder refresh of this pass succeeded, so the folder map is the
  // server's current list: a folder that still does not resolve never will.
  bool foldersFresh = false;
  // Stays set for the rest of the pass, so one held-back message is enough to end it with an
  // error.
  bool blocked = false;
  // Unset means not looked up yet. An empty string is a cached answer too, which callers take as
  // having no inbox.
  std::optional<std::string> inboxID;
  // Messages the provider could not deliver: they stay in the backlog for
  // the next pass, and this pass ends with their errors.
  std::vector<provider::FetchFailure> fetchFailures;
  int fetched = 0, states = 0, imported = 0, skipped = 0, destroyed = 0, blockedCount = 0;

  // Putting the id in `keep` is what makes finishChunk leave it in the backlog; the flag makes
  // applyBacklog report it once the other messages are done.
  void block(const std::string& id, std::set<std::string>& keep) {
    keep.insert(id);
    blocked = true;
    ++blockedCount;
  }

  // Looks the id up on first use. When the lookup fails, TRY returns before the assignment, so the
  // next call tries again.
  base::Result<std::string> inbox(const base::Context& ctx, Engine& e) {
    if (!inboxID) inboxID = TRY(e.folders_.ProviderIDByRole(ctx, accountID, model::kRoleInbox));
    return *inboxID;
  }
};

namespace {

// Calls `fn` with each slice and the number of ids covered so far, which serves as the progress
// count: 250 ids with size 100 give ends of 100, 200 and 250. The first failing slice stops the
// loop, and an empty list makes no call. `size` must be above zero or the loop would not advance.
template <class F>
base::Status forChunks(const std::vector<std::string>& ids, size_t size, F&& fn) {
  for (size_t i = 0; i < ids.size(); i += size) {
    size_t end = std::min(ids.size(), i + size);
    TRY(fn(std::vector<std::string>(ids.begin() + i, ids.begin() + end), end));
  }
  return base::Ok();
}

}  // namespace

// Gmail accounts ask for a folder refresh on every pass, other kinds only when the pass finds a
// need. If the account cannot be read, this returns before endPass and the status stays as it was.
base::Status Engine::DeltaSync(const base::Context& ctx, const std::string& account_id,
                               provider::Provider& p) {
  auto account = TRY(accounts_.Get(ctx, account_id));
  return DeltaSyncWithFolderRefresh(ctx, account_id, p, account.Kind == model::kKindGmail).second;
}

// The result comes back even when the pass fails, so a caller can tell a folder refresh that
// worked from messages that did not.
std::pair<DeltaSyncResult, base::Status> Engine::DeltaSyncWithFolderRefresh(
    const base::Context& ctx, const std::string& account_id, provider::Provider& p,
    bool refresh_folders) {
  DeltaSyncResult result;
  auto st = endPass(account_id, deltaSync(ctx, account_id, p, refresh_folders, result));
  return {result, st};
}

// Runs on the background context, so a cancelled pass can still repair. A failed repair is only
// logged and the caller's own error stands.
void Engine::checkAfterError(const base::Error& err) {
  if (!db::IsCorrupt(err)) return;
  // SQLite names no table with its corruption error; the full-text index is
  // the part that can be rebuilt from what the database holds, so it is
  // checked, and rebuilt when it fails the check.
  auto repaired = search_.RepairIndex(base::Context::Background());
  if (!repaired) {
    logging::Error("check search index", repaired.error());
  } else if (*repaired) {
    logging::Printf("search index: integrity check failed, index rebuilt");
  }
}

// Failures other than the two tested below still write "ok" and reach the caller through the
// returned outcome.
base::Status Engine::endPass(const std::string& account_id, base::Status outcome) {
  if (!outcome) checkAfterError(outcome.error());
  // Written whatever ended the pass (a cancelled context included), so no
  // account is left "syncing" by a pass that is over, unless the pass left
  // messages it could not fetch: then the copy is still being brought up to
  // date, and the next pass that fetches them says "ok".
  const char* status = "ok";
  // Tested first, so an error that matches both cases is stored as "auth-error".
  if (!outcome && base::Is(outcome.error(), provider::ErrAuthenticationFailed)) {
    status = "auth-error";
  } else if (!outcome && base::Is(outcome.error(), ErrPassIncomplete)) {
    status = "syncing";
  }
  auto set = accounts_.SetStatus(base::Context::Background(), account_id, status);
  if (!set) {
    logging::Error("set account status", set.error());
    // A failed status write becomes the result only when the pass itself succeeded; otherwise the
    // pass's own error matters more.
    if (outcome) return set.error();
  }
  return outcome;
}

// Everything up to backlog_.Record leaves the new token unsaved, so a failure there makes the next
// pass ask for the same changes again. After Record the changes are safe in the backlog, and a
// failure only postpones applying them.
base::Status Engine::deltaSync(const base::Context& ctx, const std::string& account_id,
                               provider::Provider& p, bool refresh_folders,
                               DeltaSyncResult& result) {
  // Done before any other step, so both the initial sync and the folder refresh further down start
  // with the cache dropped.
  if (refresh_folders) {
    if (auto* inv = provider::Capability<provider::FolderDeltaCacheInvalidator>(p)) {
      inv->InvalidateFolderDeltaCache();
    }
  }
  auto token = TRY(accounts_.GetSyncToken(ctx, account_id));
  // Shared by the two cases that need an initial sync. `filled` is looked at apart from the
  // status, so a folder refresh that worked is noted even if the sync failed later.
  auto fill = [&](bool refresh_stored) -> base::Status {
    bool filled = false;
    auto st = initialSync(ctx, account_id, p, refresh_stored, &filled);
    if (filled && refresh_folders) result.FolderRefresh.setSucceeded();
    return st;
  };
  if (token.empty()) return fill(false);

  TRY(ensureAndBackfillGmailArchive(ctx, account_id));
  TRY(backfillGmailSpecialFolders(ctx, account_id, p));

  report_.stage(account_id, "Checking for changes...");
  auto changes = p.ChangedSince(ctx, token);
  if (!changes) {
    // Only an expired token has a way forward; any other error ends the pass with the stored token
    // unchanged.
    if (!base::Is(changes.error(), provider::ErrSyncTokenExpired)) return changes.error();
    logging::Printf("delta sync: token expired, falling back to initial sync");
    // Mail changed or deleted during the gap is only found by looking at
    // what is already stored, not just at what is missing.
    return fill(true);
  }

  deltaRun run;
  run.accountID = account_id;
  run.p = &p;
  run.result = &result;
  bool created_archive = TRY(ensureServerArchive(ctx, account_id, p));
  // An archive folder just created on the server is new to the stored list, so the list is fetched
  // even if the caller did not ask for it.
  if (created_archive || refresh_folders) {
    report_.stage(account_id, "Fetching folders...");
    auto refreshed = refreshFoldersAndBackfill(ctx, account_id, p);
    if (!refreshed) {
      const base::Error& err = refreshed.error();
      // Only trouble with the folder list itself is tolerated, and not a failed login. The pass
      // then goes on with the stored folders, and since foldersFresh stays false, an unknown
      // folder can still trigger one more try.
      if (!folderListError::Is(err)) return err;
      if (base::Is(err, provider::ErrAuthenticationFailed)) return err;
      result.FolderRefresh.setFailed(err);
      run.folderMap = TRY(folders_.ResolveIDs(ctx, account_id));
    } else {
      result.FolderRefresh.setSucceeded();
      run.folderMap = std::move(*refreshed);
      run.foldersFresh = true;
    }
  } else {
    // The stored map may lag behind the server here, so foldersFresh stays false and the first
    // unknown folder leads to a refresh.
    TRY(fillFoundFolders(ctx, account_id, p));
    run.folderMap = TRY(folders_.ResolveIDs(ctx, account_id));
  }

  TRY(backlog_.Record(ctx, account_id, changes->NewState,
                      {changes->Created, changes->Updated, changes->Destroyed}));
  // Read back rather than taken from `changes`, because ids held back by earlier passes are in the
  // list too. `pending` can therefore be larger than the three counts logged beside it.
  auto pending = TRY(backlog_.List(ctx, account_id));
  if (pending.Len() == 0) return base::Ok();
  auto account = TRY(accounts_.Get(ctx, account_id));
  logging::Printf("delta sync: kind=%s transport=%s created=%d updated=%d destroyed=%d pending=%d",
                  account.Kind, account.Transport, changes->Created.size(), changes->Updated.size(),
                  changes->Destroyed.size(), pending.Len());
  return applyBacklog(ctx, run, pending.Created, pending.Updated, pending.Destroyed);
}

// An error returned by a chunk stops the pass at once. Blocked and undeliverable messages are only
// collected in `run`, so the rest is still applied, and they are reported at the end.
base::Status Engine::applyBacklog(const base::Context& ctx, deltaRun& run,
                                  const std::vector<std::string>& created,
                                  const std::vector<std::string>& updated,
                                  const std::vector<std::string>& destroyed) {
  auto start = std::chrono::steady_clock::now();
  const std::string& account_id = run.accountID;

  TRY(forChunks(
      created, kDeltaChunk, [&](const std::vector<std::string>& chunk, size_t end) -> base::Status {
        report_.stage(account_id, progressStage("Fetching messages...", end, created.size()));
        return applyFullChunk(ctx, run, chunk, true);
      }));

  // A provider without this capability gets its updated messages fetched in full, with `created`
  // false so that they are not announced as new mail.
  auto* sf = provider::Capability<provider::StateFetcher>(*run.p);
  TRY(forChunks(
      updated, kDeltaChunk, [&](const std::vector<std::string>& chunk, size_t end) -> base::Status {
        if (sf != nullptr) {
          report_.stage(account_id, progressStage("Updating messages...", end, updated.size()));
          return applyStateChunk(ctx, run, *sf, chunk);
        }
        report_.stage(account_id, progressStage("Fetching messages...", end, updated.size()));
        return applyFullChunk(ctx, run, chunk, false);
      }));

  if (!destroyed.empty()) {
    report_.stage(account_id, "Removing deleted messages...");
    // The backlog entry goes last: a stop between these steps leaves the ids listed, and the next
    // pass repeats them. The draft cleanup passes over drafts already gone and keeps those with
    // local edits not yet uploaded.
    TRY(deleteLocalMessages(ctx, account_id, destroyed));
    TRY(cleanupDraftsForDestroyed(ctx, account_id, destroyed));
    TRY(backlog_.Remove(ctx, account_id, destroyed));
    run.destroyed += static_cast<int>(destroyed.size());
  }

  logging::Printf(
      "delta sync: applied fetched=%d states=%d imported=%d skipped=%d destroyed=%d blocked=%d "
      "duration=%s",
      run.fetched, run.states, run.imported, run.skipped, run.destroyed, run.blockedCount,
      base::FormatDurationMs(std::chrono::steady_clock::now() - start));
  // Fetch failures outrank blocked messages. When both occurred, the blocked ones show only in the
  // log line above, but they too remain in the backlog.
  if (!run.fetchFailures.empty()) return fetchFailuresError("delta sync", run.fetchFailures);
  if (!run.blocked) return base::Ok();
  if (run.refreshErr) return base::Join({ErrUnknownProviderFolder, *run.refreshErr});
  return ErrUnknownProviderFolder;
}

// Fetches and stores whole messages, for created ids, for updated ids without a state fetcher, and
// for the imports of applyStateChunk. `created` decides whether they may be announced and whether
// the snooze step sees them as new.
base::Status Engine::applyFullChunk(const base::Context& ctx, deltaRun& run,
                                    const std::vector<std::string>& ids, bool created) {
  // Taken before the request, so a local change that settles while the answer is on its way counts
  // as newer than the fetched data.
  base::Time fetch_start = now();
  provider::PartialFetch got = TRY(fetchPartial(ctx, *run.p, ids, "delta sync"));
  std::vector<provider::Message> records = std::move(got.Messages);
  std::set<std::string> keep;
  for (provider::FetchFailure& f : got.Failed) {
    keep.insert(f.ProviderID);
    run.fetchFailures.push_back(std::move(f));
  }
  {
    std::vector<std::vector<std::string>> lists;
    lists.reserve(records.size());
    for (const auto& r : records) lists.push_back(r.FolderProviderIDs);
    // Checked for the whole chunk before the loop below, since it may replace the folder map and
    // set foldersFresh, both of which that loop reads.
    retryFolderSnapshotIfNeeded(ctx, run, lists);
  }
  std::vector<provider::Message> kept;
  for (auto& r : records) {
    // Once this pass has the server's current folder list, a folder that
    // still does not resolve never will: store the message with the folders
    // that do, rather than holding it back on every later pass.
    if (!run.foldersFresh && hasUnresolvedFolder(r.FolderProviderIDs, run.folderMap)) {
      run.block(r.ProviderID, keep);
      continue;
    }
    kept.push_back(std::move(r));
  }
  TRY(reconcileMessages(ctx, run.accountID, kept, run.folderMap, fetch_start));
  std::set<std::string> created_ids;
  if (created) created_ids.insert(ids.begin(), ids.end());
  TRY(reconcileSnoozeState(ctx, run.accountID, kept, created_ids));
  if (created) {
    // Announced while the chunk is still in the backlog: a crash before the
    // chunk leaves it announces it again after the restart rather than never.
    auto fresh = TRY(newInboxMessages(ctx, run, kept, ids));
    report_.newInbox(run.accountID, fresh);
  }
  TRY(finishChunk(ctx, run, ids, keep));
  run.fetched += static_cast<int>(kept.size());
  return base::Ok();
}

// Picks the messages of a chunk worth announcing: asked for, unread and in the inbox. Without a
// listener it returns before looking up the inbox.
base::Result<std::vector<NewMessage>> Engine::newInboxMessages(
    const base::Context& ctx, deltaRun& run, const std::vector<provider::Message>& messages,
    const std::vector<std::string>& ids) {
  std::vector<NewMessage> out;
  if (!report_.wantsNewInbox()) return out;
  std::string inbox = TRY(run.inbox(ctx, *this));
  if (inbox.empty()) return out;
  std::set<std::string> wanted(ids.begin(), ids.end());
  for (const auto& m : messages) {
    if (!wanted.contains(m.ProviderID) || !m.Unread) continue;
    const auto& f = m.FolderProviderIDs;
    if (std::find(f.begin(), f.end(), inbox) == f.end()) continue;
    out.push_back({senderLabel(m.From), m.Subject});
  }
  return out;
}

// Sorts the fetched states three ways: stored messages are updated, unstored ones now in the inbox
// are imported in full, and the others are skipped.
base::Status Engine::applyStateChunk(const base::Context& ctx, deltaRun& run,
                                     provider::StateFetcher& sf,
                                     const std::vector<std::string>& ids) {
  auto stored = TRY(messages_.ExistingProviderIDs(ctx, run.accountID, ids));
  std::string inbox;
  // Left empty when updates cannot add folders, which also switches off the import branch below.
  if (sf.UpdatesAddFolders()) inbox = TRY(run.inbox(ctx, *this));
  // Where a message reaching the inbox comes as a new id, a change to one
  // that is not stored has nothing to update: only stored ids are asked
  // for, which on a mailbox kept to its newest messages is most of the work.
  std::vector<std::string> asked;
  if (!sf.UpdatesAddFolders()) {
    for (const auto& id : ids) {
      if (stored.contains(id)) asked.push_back(id);
    }
  }
  const std::vector<std::string>& wanted = sf.UpdatesAddFolders() ? ids : asked;
  base::Time fetch_start = now();
  std::vector<provider::MessageState> states;
  if (!wanted.empty()) states = TRY(sf.FetchStates(ctx, wanted));

  std::vector<provider::MessageState> known;
  std::vector<std::string> imports;
  // Starts with the ids not asked for: of 100 ids with 60 stored, 40 are skipped at once. When
  // updates can add folders all are asked for, and this starts at 0.
  int skipped = static_cast<int>(ids.size() - wanted.size());
  for (auto& s : states) {
    if (stored.contains(s.ProviderID)) {
      known.push_back(std::move(s));
    } else if (!inbox.empty() && std::find(s.FolderProviderIDs.begin(), s.FolderProviderIDs.end(),
                                           inbox) != s.FolderProviderIDs.end()) {
      imports.push_back(s.ProviderID);
    } else {
      ++skipped;
    }
  }
  {
    std::vector<std::vector<std::string>> lists;
    for (const auto& s : known) lists.push_back(s.FolderProviderIDs);
    retryFolderSnapshotIfNeeded(ctx, run, lists);
  }
  std::set<std::string> keep;
  std::vector<provider::MessageState> resolved;
  for (auto& s : known) {
    if (!run.foldersFresh && hasUnresolvedFolder(s.FolderProviderIDs, run.folderMap)) {
      run.block(s.ProviderID, keep);
      continue;
    }
    resolved.push_back(std::move(s));
  }
  TRY(reconcileStates(ctx, run.accountID, resolved, run.folderMap, fetch_start));
  // The snooze step takes messages, so the states are dressed up as such. Sender, subject and body
  // stay empty, and that step cannot rely on them here.
  std::vector<provider::Message> shells;
  shells.reserve(resolved.size());
  for (const auto& s : resolved) {
    provider::Message m;
    m.ProviderID = s.ProviderID;
    m.ThreadProviderID = s.ThreadProviderID;
    m.FolderProviderIDs = s.FolderProviderIDs;
    m.Unread = s.Unread;
    m.Flagged = s.Flagged;
    shells.push_back(std::move(m));
  }
  TRY(reconcileSnoozeState(ctx, run.accountID, shells, {}));
  if (!imports.empty()) {
    // applyFullChunk counts imports as fetched, so the difference is moved over: with 40 before
    // and 43 after, `imported` grows by 3 and `fetched` returns to 40.
    int before = run.fetched;
    TRY(applyFullChunk(ctx, run, imports, false));
    run.imported += run.fetched - before;
    run.fetched = before;
    // The nested call has already removed the imports it finished. Keeping all of them out of this
    // chunk's removal protects those it blocked or could not fetch, which would otherwise be lost
    // from the backlog.
    keep.insert(imports.begin(), imports.end());
  }
  TRY(finishChunk(ctx, run, ids, keep));
  run.states += static_cast<int>(resolved.size());
  run.skipped += skipped;
  return base::Ok();
}

// Removes from the backlog what is not in `keep`: ids a, b, c with b kept removes a and c. An id
// the provider returned neither as a message nor as a failure is not in `keep`, so it leaves as
// well.
base::Status Engine::finishChunk(const base::Context& ctx, deltaRun& run,
                                 const std::vector<std::string>& ids,
                                 const std::set<std::string>& keep) {
  std::vector<std::string> done;
  done.reserve(ids.size());
  for (const auto& id : ids) {
    if (!keep.contains(id)) done.push_back(id);
  }
  if (done.empty()) return base::Ok();
  return backlog_.Remove(ctx, run.accountID, done);
}

// Returns no status on purpose: a failed refresh is remembered in `run`, and the callers then
// block the messages concerned while the rest of the chunk goes ahead.
void Engine::retryFolderSnapshotIfNeeded(const base::Context& ctx, deltaRun& run,
                                         const std::vector<std::vector<std::string>>& lists) {
  // A refresh earlier in this pass already gave the current list.
  if (run.refreshedForUnknown || run.foldersFresh) return;
  bool unresolved = std::any_of(lists.begin(), lists.end(), [&](const auto& l) {
    return hasUnresolvedFolder(l, run.folderMap);
  });
  if (!unresolved) return;
  run.refreshedForUnknown = true;
  if (auto* inv = provider::Capability<provider::FolderDeltaCacheInvalidator>(*run.p)) {
    inv->InvalidateFolderDeltaCache();
  }
  auto refreshed = refreshFoldersAndBackfill(ctx, run.accountID, *run.p);
  if (refreshed) {
    run.folderMap = std::move(*refreshed);
    run.result->FolderRefresh.setSucceeded();
    run.foldersFresh = true;
    return;
  }
  const base::Error& err = refreshed.error();
  // Kept whatever its kind, so applyBacklog can join it to the final error. The result below takes
  // only the failures deltaSync would also tolerate.
  run.refreshErr = err;
  if (!run.result->FolderRefresh.Succeeded() && folderListError::Is(err) &&
      !base::Is(err, provider::ErrAuthenticationFailed)) {
    run.result->FolderRefresh.setFailed(err);
  }
}

// Writes the server's flags and folders to stored messages, except where a local change is newer.
// Read state and folders are protected separately, so a pending move does not hold back a new read
// state.
base::Status Engine::reconcileStates(const base::Context& ctx, const std::string& account_id,
                                     const std::vector<provider::MessageState>& states,
                                     const std::map<std::string, std::string>& folder_map,
                                     base::Time fetch_start) {
  if (states.empty()) return base::Ok();
  auto archive = TRY(gmailArchiveContext(ctx, account_id));
  auto pending_read = TRY(outbox_.PendingReadStateProviderIDs(ctx, account_id));
  auto pending_folders = TRY(outbox_.PendingFolderChangeProviderIDs(ctx, account_id));
  std::vector<std::string> all, read_protected, folder_protected;
  for (const auto& s : states) {
    all.push_back(s.ProviderID);
    // The fetched state may predate a change still in the outbox or settled since the fetch began.
    // Without this, a message just marked read here could flip back to unread.
    if (pending_read.contains(s.ProviderID) ||
        readStateSettledSince(account_id, s.ProviderID, fetch_start)) {
      read_protected.push_back(s.ProviderID);
    }
    if (pending_folders.contains(s.ProviderID) ||
        folderChangeSettledSince(account_id, s.ProviderID, fetch_start)) {
      folder_protected.push_back(s.ProviderID);
    }
  }
  std::map<std::string, repo::MessageReadState> local_read;
  if (!read_protected.empty()) {
    local_read = TRY(messages_.ReadStateByProviderIDs(ctx, account_id, read_protected));
  }
  std::map<std::string, std::vector<std::string>> local_folders;
  if (!folder_protected.empty()) {
    local_folders = TRY(messages_.FolderIDsByProviderIDs(ctx, account_id, folder_protected));
  }
  // Needed only for the log line below; the values written do not depend on it.
  auto stored_read = TRY(messages_.ReadStateByProviderIDs(ctx, account_id, all));

  std::vector<repo::MessageStateUpdate> updates;
  for (const auto& s : states) {
    repo::MessageStateUpdate u;
    u.ProviderID = s.ProviderID;
    for (const auto& fp : s.FolderProviderIDs) {
      auto it = folder_map.find(fp);
      if (it == folder_map.end() || it->second.empty()) continue;
      // Two provider folders can map to the same local one, which must be listed only once.
      if (std::find(u.FolderIDs.begin(), u.FolderIDs.end(), it->second) != u.FolderIDs.end()) {
        continue;
      }
      u.FolderIDs.push_back(it->second);
    }
    // With an archive folder known, a message in none of the mailbox folders is filed there. That
    // includes one whose folders all failed to resolve, since none_of is true for an empty list.
    if (!archive.archiveFolderID.empty() &&
        std::none_of(u.FolderIDs.begin(), u.FolderIDs.end(),
                     [&](const std::string& f) { return archive.mailboxIDs.contains(f); }) &&
        std::find(u.FolderIDs.begin(), u.FolderIDs.end(), archive.archiveFolderID) ==
            u.FolderIDs.end()) {
      u.FolderIDs.push_back(archive.archiveFolderID);
    }
    // Comes after the archive rule because it replaces the whole list: for a protected message the
    // local folders win, including over an archive folder just added.
    if (auto it = local_folders.find(s.ProviderID); it != local_folders.end()) {
      u.FolderIDs = it->second;
    }
    u.Unread = s.Unread;
    u.Flagged = s.Flagged;
    // One protection covers both flags, so a pending read change also keeps the local Flagged
    // value.
    if (auto it = local_read.find(s.ProviderID); it != local_read.end()) {
      u.Unread = it->second.Unread;
      u.Flagged = it->second.Flagged;
    }
    if (auto it = stored_read.find(s.ProviderID);
        it != stored_read.end() && it->second.Unread != u.Unread) {
      logging::Printf("DEBUG(read-state) reconcile sets message=%s unread %v -> %v (pending=%v)",
                      s.ProviderID, it->second.Unread, u.Unread,
                      pending_read.contains(s.ProviderID));
    }
    updates.push_back(std::move(u));
  }
  // The states and the recomputed threads share one transaction, so a thread is not left out of
  // step with its messages. An error here also keeps the caller from reaching finishChunk, and the
  // ids stay in the backlog.
  return db::WithTx(ctx, db_, [&](db::Tx& tx) -> base::Status {
    auto touched = TRY(repo::Messages(tx).ApplyStates(ctx, account_id, updates));
    for (const auto& t : touched) TRY(repo::recomputeThread(ctx, tx, t));
    return base::Ok();
  });
}

}  // namespace varlo::sync
