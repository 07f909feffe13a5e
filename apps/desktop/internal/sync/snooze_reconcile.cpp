// Ending snoozes that the server's state has overtaken.

#include <algorithm>
#include <map>

#include "internal/base/time.h"
#include "internal/model/folder.h"
#include "internal/sync/engine.h"

namespace varlo::sync {

// Looks only at threads with a message in this batch. A snooze not yet woken ends when one of
// those messages is in the inbox, or when no stored message of the thread is in Snoozed any more.
// That second check reads the database, so it sees the batch only if the batch was stored first.
base::Status Engine::reconcileSnoozeState(const base::Context& ctx, const std::string& account_id,
                                          const std::vector<provider::Message>& messages,
                                          const std::set<std::string>& created_ids) {
  auto snoozed_pid = TRY(accounts_.SnoozedFolderProviderID(ctx, account_id));
  if (snoozed_pid.empty()) return base::Ok();
  auto inbox_pid = TRY(folders_.ProviderIDByRole(ctx, account_id, model::kRoleInbox));
  auto folder_map = TRY(folders_.ResolveIDs(ctx, account_id));
  auto local = [&](const std::string& pid) -> std::string {
    auto it = folder_map.find(pid);
    return it == folder_map.end() ? std::string() : it->second;
  };
  std::string inbox_id = inbox_pid.empty() ? std::string() : local(inbox_pid);
  std::string snoozed_id = local(snoozed_pid);

  std::map<std::string, std::vector<const provider::Message*>> by_thread;
  // The pointers refer into the caller's vector, which must stay unchanged until the loop below is
  // done.
  for (const auto& m : messages) by_thread[m.ThreadProviderID].push_back(&m);

  for (const auto& [thread_pid, chunk] : by_thread) {
    auto snooze = TRY(snoozes_.Get(ctx, account_id, thread_pid));
    // A snooze that already has a woken time is left as it is.
    if (!snooze || !snooze->WokeAt.empty()) continue;
    auto thread = TRY(threads_.GetByProvider(ctx, account_id, thread_pid));
    if (!thread) {
      // With no local thread there is nothing to move or wake, so the snooze is dropped alone.
      TRY(snoozes_.Delete(ctx, account_id, thread_pid));
      continue;
    }
    bool in_inbox = false;
    bool new_inbox_mail = false;
    for (const auto* m : chunk) {
      const auto& f = m->FolderProviderIDs;
      if (inbox_pid.empty() || std::find(f.begin(), f.end(), inbox_pid) == f.end()) continue;
      in_inbox = true;
      if (created_ids.contains(m->ProviderID)) new_inbox_mail = true;
    }
    if (in_inbox) {
      // The snooze ends together with the local move and the row that makes
      // the server follow: a crash in between would leave the thread in
      // Snoozed with no snooze left to wake it.
      TRY(db::WithTx(ctx, db_, [&](db::Tx& tx) -> base::Status {
        repo::Snoozes snoozes(tx);
        TRY(snoozes.Delete(ctx, account_id, thread_pid));
        // Inbox mail that was already known locally only ends the snooze. The move and the outbox
        // row below are for a thread that got a newly created inbox message.
        if (!new_inbox_mail) return base::Ok();
        repo::Messages messages(tx);
        TRY(messages.RetagThread(ctx, thread->ID, inbox_id, snoozed_id));
        TRY(repo::recomputeThread(ctx, tx, thread->ID));
        // Takes the ids of the whole thread, not just of the batch: with three stored messages and
        // one new one, the row names all four.
        auto ids = TRY(messages.GetProviderIDsByThread(ctx, thread->ID));
        repo::folderChangeActionPayload payload;
        payload.MessageProviderIDs = ids;
        payload.AddFolderProviderID = inbox_pid;
        payload.RemoveFolderProviderIDs = std::vector<std::string>{snoozed_pid};
        repo::OutboxAction row;
        row.AccountID = account_id;
        row.Kind = std::string(repo::kOutboxUnsnooze);
        row.Payload = payload.Encode();
        row.NextAttemptAt = base::FormatRFC3339(now());
        TRY(repo::Outbox(tx).Enqueue(ctx, row));
        return base::Ok();
      }));
      continue;
    }
    // Without a local Snoozed folder the search below could not match, and a snooze would be
    // deleted for lack of evidence.
    if (snoozed_id.empty()) continue;
    auto stored = TRY(messages_.ListByThread(ctx, thread->ID));
    bool still_snoozed = false;
    for (const auto& m : stored) {
      if (std::find(m.FolderIDs.begin(), m.FolderIDs.end(), snoozed_id) != m.FolderIDs.end()) {
        still_snoozed = true;
        break;
      }
    }
    // One message still in Snoozed is enough to keep the snooze; it ends only when the last has
    // left.
    if (!still_snoozed) TRY(snoozes_.Delete(ctx, account_id, thread_pid));
  }
  return base::Ok();
}

}  // namespace varlo::sync
