// Snooze, unsnooze and empty spam.
//
// A snoozed thread lives in the account's "Snoozed" folder, on the server as
// well, until the runner wakes it; the folder is created on the first snooze
// and its server id recorded on the account.
#include "internal/base/format.h"
#include "internal/idgen/idgen.h"
#include "internal/logging/logging.h"
#include "internal/provider/provider.h"
#include "internal/service/actions/actions.h"

namespace varlo::service {
namespace {

// The same text is sent to CreateFolder and matched against local folder names in
// ensureSnoozeFolder. Both uses must agree, or a folder created but not recorded would not be
// found again.
constexpr char kSnoozedFolderName[] = "Snoozed";

}  // namespace

// Parsing and formatting again turns every accepted offset into one stored form: 10:00:00+02:00
// becomes 08:00:00Z, and fractions of a second are dropped.
base::Result<std::string> snoozeWakeTime(std::string_view wake_at) {
  auto wake = TRY(base::ParseRFC3339(wake_at));
  return base::FormatRFC3339(wake);
}

base::Result<std::string> Actions::Snooze(std::string_view thread_id, std::string_view wake_at) {
  // The time is checked before the inner snooze() runs, so a bad value returns without creating a
  // folder, a row or an undo record.
  auto wake = snoozeWakeTime(wake_at);
  if (!wake) return base::Errorf("snooze: wake time %q is not RFC3339: %w", wake_at, wake.error());
  return snooze(thread_id, *wake);
}

// Takes a wake time already in stored form. The steps are a snapshot, the folder, the delayed
// server row, the local retagging, the snooze row, and last the undo record, whose token is
// returned.
base::Result<std::string> Actions::snooze(std::string_view thread_id, const std::string& wake_at) {
  auto top = TRY(beginThread(thread_id));
  const base::Context& ctx = top.ctx();
  const model::Thread& thread = top.thread;
  // The snapshot has to precede every local change below, since Undo writes back exactly what it
  // holds. This call also commits an earlier undoable action on the same thread.
  auto record = TRY(beginUndoable(ctx, repo::kOutboxSnooze, thread));
  auto [snoozed_id, snoozed_pid] = TRY(ensureSnoozeFolder(ctx, thread.AccountID));

  auto inbox_pid = TRY(folders_.ProviderIDByRole(ctx, thread.AccountID, "inbox"));
  auto archive_pid = TRY(folders_.ProviderIDByRole(ctx, thread.AccountID, "archive"));
  auto local_by_pid = TRY(folders_.ResolveIDs(ctx, thread.AccountID));
  auto local = [&](const std::string& pid) { return localFolderID(local_by_pid, pid); };
  std::string inbox_id = local(inbox_pid), archive_id = local(archive_pid);
  // Read before any retagging, because the answer decides both the server removals and the second
  // local retag.
  const bool archived = TRY(threadInFolder(ctx, thread.ID, archive_id));

  auto ids = TRY(messages_.GetProviderIDsByThread(ctx, thread.ID));
  logging::Printf("snooze thread: %d messages", static_cast<int>(ids.size()));
  std::vector<std::string> removal;
  if (!inbox_pid.empty()) removal.push_back(inbox_pid);
  // Removals are server folder ids, and Gmail's archive id exists only locally, so it is left out.
  // On IMAP, an archived thread gets {inbox, archive}.
  if (archived && archive_pid != provider::kGmailArchiveFolderID) removal.push_back(archive_pid);
  // Fills in the record's due time and action id. finishUndoable uses that id as the token, so
  // this has to succeed first.
  TRY(enqueueUndoable(ctx, record, ids, snoozed_pid, removal));

  TRY(messages_.RetagThread(ctx, thread.ID, snoozed_id, inbox_id));
  // The empty add folder makes this a pure removal. It also runs for Gmail, where the archive was
  // skipped in the server row but the local tag still has to go.
  if (archived) TRY(messages_.RetagThread(ctx, thread.ID, "", archive_id));
  TRY(threads_.Recompute(ctx, thread.ID));
  repo::Snooze row;
  row.AccountID = thread.AccountID;
  row.ThreadProviderID = thread.ProviderID;
  row.WakeAt = wake_at;
  // The row is keyed by account and thread provider id, the same pair that Unsnooze deletes by and
  // the undo snapshot reads by.
  TRY(snoozes_.Upsert(ctx, row));
  return finishUndoable(std::move(record));
}

// Returns the folder's local id and provider id. It tries the recorded id first, then adoption by
// name if nothing was recorded, then creation on the server. A recorded id with no local row skips
// adoption and goes straight to creation.
base::Result<std::pair<std::string, std::string>> Actions::ensureSnoozeFolder(
    const base::Context& ctx, const std::string& account_id) {
  auto recorded = TRY(accounts_.SnoozedFolderProviderID(ctx, account_id));
  auto local_by_pid = TRY(folders_.ResolveIDs(ctx, account_id));
  if (!recorded.empty()) {
    if (auto it = local_by_pid.find(recorded); it != local_by_pid.end()) {
      return std::pair{it->second, recorded};
    }
  }
  // A folder created on the server whose id was never recorded (the
  // program stopped in between) comes back with the next folder sync;
  // creating it again would fail on the name, so it is adopted instead.
  if (recorded.empty()) {
    auto folders = TRY(folders_.ListPlainByAccount(ctx, account_id));
    for (const auto& f : folders) {
      // Only a top-level folder of role "custom" qualifies, so one with the same name nested under
      // a parent is not adopted.
      if (f.Name == kSnoozedFolderName && f.ParentID.empty() && f.Role == "custom") {
        TRY(accounts_.SetSnoozedFolderProviderID(ctx, account_id, f.ProviderID));
        return std::pair{f.ID, f.ProviderID};
      }
    }
  }

  auto p = runner_->providerFor(account_id);
  if (!p) return base::Errorf("snooze: reach provider to create the Snoozed folder: %w", p.error());
  // This call runs inline instead of through the outbox, because the delayed snooze row needs the
  // new folder's provider id in its payload.
  auto created = TRY((*p)->CreateFolder(ctx, kSnoozedFolderName));
  std::string local_id;
  if (auto it = local_by_pid.find(created.ProviderID); it != local_by_pid.end()) {
    local_id = it->second;
  } else {
    model::Folder f;
    f.ID = idgen::New("f");
    f.AccountID = account_id;
    f.ProviderID = created.ProviderID;
    f.Name = created.Name;
    f.Role = "custom";
    TRY(folders_.Upsert(ctx, f));
    // An existing row with that provider id keeps its own local id.
    auto again = TRY(folders_.ResolveIDs(ctx, account_id));
    local_id = again[created.ProviderID];
  }
  // Recorded after the local row exists, so the next snooze can resolve the id in the first branch
  // above.
  TRY(accounts_.SetSnoozedFolderProviderID(ctx, account_id, created.ProviderID));
  return std::pair{local_id, created.ProviderID};
}

base::Result<bool> Actions::threadInFolder(const base::Context& ctx, const std::string& thread_id,
                                           const std::string& folder_id) {
  // An empty id means the account has no such folder. Otherwise one message in the folder is
  // enough for true.
  if (folder_id.empty()) return false;
  auto messages = TRY(messages_.ListByThread(ctx, thread_id));
  for (const auto& m : messages) {
    for (const auto& f : m.FolderIDs) {
      if (f == folder_id) return true;
    }
  }
  return false;
}

// Moves the thread to the inbox wherever it was snoozed from. It does not require a snooze: on an
// account that never snoozed, the row simply has no removals.
base::Result<std::string> Actions::Unsnooze(std::string_view thread_id) {
  auto top = TRY(beginThread(thread_id));
  const base::Context& ctx = top.ctx();
  const model::Thread& thread = top.thread;
  auto record = TRY(beginUndoable(ctx, repo::kOutboxUnsnooze, thread));
  auto snoozed_pid = TRY(accounts_.SnoozedFolderProviderID(ctx, thread.AccountID));
  auto inbox_pid = TRY(folders_.ProviderIDByRole(ctx, thread.AccountID, "inbox"));
  auto local_by_pid = TRY(folders_.ResolveIDs(ctx, thread.AccountID));
  auto local = [&](const std::string& pid) { return localFolderID(local_by_pid, pid); };
  auto ids = TRY(messages_.GetProviderIDsByThread(ctx, thread.ID));
  logging::Printf("unsnooze thread: %d messages", static_cast<int>(ids.size()));
  std::vector<std::string> removal;
  if (!snoozed_pid.empty()) removal.push_back(snoozed_pid);
  TRY(enqueueUndoable(ctx, record, ids, inbox_pid, removal));
  TRY(messages_.RetagThread(ctx, thread.ID, local(inbox_pid), local(snoozed_pid)));
  TRY(threads_.Recompute(ctx, thread.ID));
  // The snapshot taken above still holds the snooze row, which is how Undo can bring it back.
  TRY(snoozes_.Delete(ctx, thread.AccountID, thread.ProviderID));
  return finishUndoable(std::move(record));
}

base::Status Actions::EmptySpam(std::string_view folder_id) {
  base::Context base = shellContext(ctx_);
  auto folder = TRY(folders_.Get(base, folder_id));
  // Checked before anything is committed or removed, so a wrong folder id changes nothing.
  if (folder.Role != "spam") {
    return base::Errorf("empty spam: folder %s is not a spam folder", folder_id);
  }
  auto op = TRY(runner_->beginAccountOperationContext(base, folder.AccountID));
  const base::Context& ctx = op.ctx();
  auto account = TRY(accounts_.Get(ctx, folder.AccountID));
  // Takes away the account's undo records first, so a later Undo cannot write back folders for
  // mail removed here. It happens even when the spam folder turns out to be empty.
  TRY(commitPending(ctx, [&](const undoRecord& r) { return r.accountID == folder.AccountID; }));
  auto ids = TRY(messages_.ProviderIDsInFolder(ctx, folder.ID));
  if (ids.empty()) return base::Ok();
  logging::Printf("thread action empty_spam: account=%s, %d messages", account.ID,
                  static_cast<int>(ids.size()));
  if (account.Kind == "gmail") return trashSpam(ctx, ids, folder);

  // The ids were collected above because the local rows that supply them are deleted here. No undo
  // record is made, so this cannot be taken back.
  TRY(runner_->engine().DeleteLocalMessages(ctx, account.ID, ids));
  return enqueueRuns(ctx, account.ID, repo::kOutboxDelete, "", ids, std::nullopt);
}

base::Status Actions::trashSpam(const base::Context& ctx, const std::vector<std::string>& ids,
                                const model::Folder& spam) {
  auto trash_id = TRY(folders_.IDByRole(ctx, spam.AccountID, "trash"));
  auto trash_pid = TRY(folders_.ProviderIDByRole(ctx, spam.AccountID, "trash"));
  // Both ids are needed, one for the local move and one for the server row. Failing here leaves
  // the spam mail in place.
  if (trash_id.empty() || trash_pid.empty()) {
    return base::Errorf("empty spam: account %s has no trash folder", spam.AccountID);
  }
  auto thread_ids = TRY(messages_.ThreadIDsByProviderIDs(ctx, spam.AccountID, ids));
  TRY(messages_.MoveFolderMessages(ctx, spam.ID, trash_id));
  // Only threads with a message in spam are recomputed. Their messages in other folders are not
  // moved.
  for (const auto& t : thread_ids) TRY(threads_.Recompute(ctx, t));
  return enqueueRuns(ctx, spam.AccountID, repo::kOutboxTrash, trash_pid, ids,
                     std::vector<std::string>{spam.ProviderID});
}

}  // namespace varlo::service
