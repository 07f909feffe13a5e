// Waking snoozed threads when their time has come.

#include "internal/repo/snoozes.h"
#include "internal/db/db.h"
#include "internal/model/folder.h"
#include "internal/repo/messages.h"
#include "internal/repo/outbox.h"
#include "internal/repo/threads.h"
#include "internal/sync/engine.h"

namespace varlo::sync {

std::pair<std::vector<WokenThread>, base::Status> Engine::WakeDueSnoozes(
    const base::Context& ctx, const std::string& account_id, const std::string& now) {
  std::vector<WokenThread> woken;
  auto run = [&]() -> base::Status {
    auto due = TRY(snoozes_.ListDue(ctx, account_id, now));
    if (due.empty()) return base::Ok();
    auto inbox_pid = TRY(folders_.ProviderIDByRole(ctx, account_id, model::kRoleInbox));
    auto snoozed_pid = TRY(accounts_.SnoozedFolderProviderID(ctx, account_id));
    auto folder_map = TRY(folders_.ResolveIDs(ctx, account_id));
    auto local = [&](const std::string& pid) -> std::string {
      if (pid.empty()) return "";
      auto it = folder_map.find(pid);
      return it == folder_map.end() ? std::string() : it->second;
    };
    const std::string inbox_id = local(inbox_pid);
    const std::string snoozed_id = local(snoozed_pid);
    // Nowhere to wake them to: they stay due for the next call.
    if (inbox_id.empty()) return base::Ok();

    for (const auto& snooze : due) {
      auto thread = TRY(threads_.GetByProvider(ctx, account_id, snooze.ThreadProviderID));
      if (!thread) {
        TRY(snoozes_.Delete(ctx, account_id, snooze.ThreadProviderID));
        continue;
      }
      // One transaction per thread: the local move, the woken mark and the
      // rows that make the server follow happen together or not at all, so
      // a failure never leaves a woken snooze whose thread the server still
      // holds in its Snoozed folder.
      WokenThread result;
      TRY(db::WithTx(ctx, db_, [&](db::Tx& tx) -> base::Status {
        repo::Messages messages(tx);
        repo::Threads threads(tx);
        repo::Snoozes snoozes(tx);
        repo::Outbox outbox(tx);
        TRY(messages.RetagThread(ctx, thread->ID, inbox_id, snoozed_id));
        TRY(threads.MarkUnread(ctx, thread->ID));
        TRY(threads.Recompute(ctx, thread->ID));
        TRY(snoozes.MarkWoken(ctx, account_id, snooze.ThreadProviderID, now));
        auto ids = TRY(messages.GetProviderIDsByThread(ctx, thread->ID));

        repo::folderChangeActionPayload unsnooze;
        unsnooze.MessageProviderIDs = ids;
        unsnooze.AddFolderProviderID = inbox_pid;
        // Without a Snoozed folder there is nothing to leave; an empty
        // folder id would mean nothing to any server.
        if (!snoozed_pid.empty()) unsnooze.RemoveFolderProviderIDs = std::vector{snoozed_pid};
        repo::OutboxAction row;
        row.AccountID = account_id;
        row.Kind = std::string(repo::kOutboxUnsnooze);
        row.Payload = unsnooze.Encode();
        row.NextAttemptAt = now;
        TRY(outbox.Enqueue(ctx, row));

        repo::folderChangeActionPayload unread;
        unread.MessageProviderIDs = ids;
        row.Kind = std::string(repo::kOutboxMarkUnread);
        row.Payload = unread.Encode();
        TRY(outbox.Enqueue(ctx, row));

        auto t = TRY(threads.Get(ctx, thread->ID));
        result = {t.ID, t.Subject, t.Participants};
        return base::Ok();
      }));
      woken.push_back(std::move(result));
    }
    return base::Ok();
  };
  auto st = run();
  return {std::move(woken), st};
}

}  // namespace varlo::sync
