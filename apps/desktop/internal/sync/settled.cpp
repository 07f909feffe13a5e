// Settled actions, Outlook search copies and the deletion of local messages.

#include <chrono>

#include "internal/base/format.h"
#include "internal/db/db.h"
#include "internal/logging/logging.h"
#include "internal/model/account.h"
#include "internal/sync/engine.h"

namespace varlo::sync {

namespace {

// The NUL between the two ids keeps pairs apart: without it account "a1" with message "2" and
// account "a" with message "12" would share the key "a12".
std::string settledActionKey(std::string_view account_id, std::string_view provider_id) {
  std::string key(account_id);
  key.push_back('\0');
  key.append(provider_id);
  return key;
}

// Bounds how far back since() can be relied on: an entry older than this may already have been
// dropped, and the answer is then false.
constexpr auto kSettledFor = std::chrono::hours(1);

}  // namespace

void settledActions::note(std::string_view account_id, const std::vector<std::string>& provider_ids,
                          base::Time at) {
  std::lock_guard lock(mu_);
  // Old entries are dropped only here, measured against the new time, so the map grows with recent
  // settlements and not with the whole run. With `at` 11:00 an entry from 09:59 goes and one from
  // exactly 10:00 stays.
  std::erase_if(at_, [&](const auto& entry) { return entry.second < at - kSettledFor; });
  for (const auto& id : provider_ids) at_[settledActionKey(account_id, id)] = at;
}

bool settledActions::since(std::string_view account_id, std::string_view provider_id,
                           base::Time at) {
  std::lock_guard lock(mu_);
  auto it = at_.find(settledActionKey(account_id, provider_id));
  // An equal time counts as settled since, so a change settled at the very moment asked about is
  // still reported.
  return it != at_.end() && it->second >= at;
}

// Sorts a settled action into the read-state or the folder-change record by its kind and payload.
// A payload that does not decode, or one that is neither a read mark nor a folder change, leaves
// no entry.
void Engine::noteActionSettled(const repo::OutboxAction& action) {
  auto payload = repo::folderChangeActionPayload::Decode(action.Payload);
  if (!payload) return;
  std::vector<std::string> ids = payload->MessageProviderIDs.value_or(std::vector<std::string>{});
  base::Time at = now();
  if (action.Kind == repo::kOutboxMarkRead || action.Kind == repo::kOutboxMarkUnread) {
    readStateSettled_.note(action.AccountID, ids, at);
  } else if (repo::FolderChangePayload(payload->AddFolderProviderID,
                                       payload->RemoveFolderProviderIDs)) {
    folderChangeSettled_.note(action.AccountID, ids, at);
  }
}

bool Engine::readStateSettledSince(std::string_view account_id, std::string_view provider_id,
                                   base::Time at) {
  return readStateSettled_.since(account_id, provider_id, at);
}

bool Engine::folderChangeSettledSince(std::string_view account_id, std::string_view provider_id,
                                      base::Time at) {
  return folderChangeSettled_.since(account_id, provider_id, at);
}

base::Result<std::vector<std::string>> Engine::deleteLocalMessages(
    const base::Context& ctx, const std::string& account_id,
    const std::vector<std::string>& provider_ids) {
  // The threads change with the messages: a thread recomputed in a later
  // transaction would be left counting deleted mail by a crash in between,
  // and nothing would recompute it after the restart.
  std::vector<std::string> thread_ids;
  TRY(db::WithTx(ctx, db_, [&](db::Tx& tx) -> base::Status {
    repo::Messages messages(tx);
    // Read before the delete, while the message rows still tie these provider ids to their
    // threads.
    thread_ids = TRY(messages.ThreadIDsByProviderIDs(ctx, account_id, provider_ids));
    std::vector<std::string> local_ids;
    for (const auto& pid : provider_ids) {
      auto id = messages.IDByProvider(ctx, account_id, pid);
      if (!id) {
        // An id with no local row is skipped, so a list that is partly deleted already does not
        // fail the whole transaction.
        if (base::Is(id.error(), db::ErrNoRows)) continue;
        return id.error();
      }
      local_ids.push_back(*id);
    }
    // The search entries are removed by local id, which can be looked up only while the message
    // rows exist; hence the loop above and this place before the delete.
    TRY(repo::Search(tx).DeleteMessages(ctx, local_ids));
    TRY(messages.DeleteByProviderIDs(ctx, account_id, provider_ids));
    // Runs after the delete so that each thread is computed from the messages it has left.
    for (const auto& t : thread_ids) TRY(repo::recomputeThread(ctx, tx, t));
    return base::Ok();
  }));
  return thread_ids;
}

base::Result<int> Engine::removeGraphSearchCopies(
    const base::Context& ctx, const std::string& account_id,
    const std::optional<std::vector<std::string>>& threads) {
  auto account = TRY(accounts_.Get(ctx, account_id));
  if (account.Kind != model::kKindOutlook) return 0;
  auto start = std::chrono::steady_clock::now();
  auto copies = TRY(messages_.GraphSearchCopyProviderIDs(ctx, account_id, threads));
  if (copies.empty()) return 0;
  auto removed = [&]() -> base::Result<std::vector<std::string>> {
    return deleteLocalMessages(ctx, account_id, copies);
  }();
  // The result is checked by hand instead of with TRY so that the failure is logged here as well
  // as returned.
  if (!removed) {
    logging::Error("remove outlook search copies", removed.error());
    return removed.error();
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count();
  logging::Printf("removed outlook search copies: messages=%d threads=%d duration_ms=%d",
                  copies.size(), removed->size(), ms);
  // Counts the copies listed for removal, not the threads they were in.
  return static_cast<int>(copies.size());
}

base::Result<int> Engine::RemoveGraphSearchCopies(const base::Context& ctx,
                                                  const std::string& account_id) {
  return removeGraphSearchCopies(ctx, account_id, std::nullopt);
}

base::Status Engine::removeGraphSearchCopiesAfterFetch(
    const base::Context& ctx, const std::string& account_id,
    const std::vector<std::string>& provider_ids) {
  auto threads = TRY(messages_.ThreadIDsByProviderIDs(ctx, account_id, provider_ids));
  // Stops here so that an empty list never reaches the query as its thread filter.
  if (threads.empty()) return base::Ok();
  TRY(removeGraphSearchCopies(ctx, account_id, threads));
  return base::Ok();
}

}  // namespace varlo::sync
