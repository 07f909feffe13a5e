// Discarding a draft the user sees as a message (in a conversation or the
// Drafts folder) without opening it. The message may be the mirror of a
// local draft, the server copy of one (bound by message id, or only by the
// server's draft id after the server gave it a new message id), a mirror
// whose draft is gone, or a server draft this device never had.
#include "internal/logging/logging.h"
#include "internal/model/provider_id.h"
#include "internal/provider/provider.h"
#include "internal/service/compose/compose.h"

namespace varlo::service {

base::Result<std::string> Compose::DiscardDraftMessage(std::string_view thread_id,
                                                       std::string_view message_id) {
  base::Context ctx = shellContext(ctx_);
  auto found = draftMessageInThread(ctx, thread_id, message_id);
  if (!found) {
    logging::Error("discard Draft message lookup", found.error());
    return found.error();
  }
  const auto& [thread, message] = *found;
  auto op = TRY(runner_->beginAccountOperationContext(ctx, thread.AccountID));
  logging::Print("discard Draft message started");
  auto discarded = discardDraftMessage(op.ctx(), thread.AccountID, message);
  if (!discarded) {
    logging::Error("discard Draft message", discarded.error());
    return discarded.error();
  }
  logging::Printf("discard Draft message completed: outcome=%s", discarded->second);
  return discarded->first;
}

base::Result<std::pair<std::string, std::string>> Compose::discardDraftMessage(
    const base::Context& op_ctx, const std::string& account_id, const model::Message& message) {
  const std::string& pid = message.ProviderID;
  auto bound = drafts_.ByProviderMessageID(op_ctx, account_id, pid);
  if (bound) {
    TRY(discardLocalDraft(op_ctx, *bound));
    return std::pair<std::string, std::string>{bound->ID, "local_draft"};
  }
  if (!isNotFound(bound.error())) return bound.error();

  if (model::IsLocalProviderID(pid)) {
    TRY(runner_->engine().DeleteDraftMirror(op_ctx, account_id, pid));
    return std::pair<std::string, std::string>{"", "orphaned_local_mirror"};
  }

  ProviderPtr provider = TRY(runner_->providerFor(account_id));
  auto server_draft_id = provider->DraftIDForMessage(op_ctx, pid);
  if (!server_draft_id) {
    if (!base::Is(server_draft_id.error(), provider::ErrDraftNotFound)) {
      return server_draft_id.error();
    }
    // The server deleted it already; the next sync takes the message away.
    runner_->syncNow(account_id, false);
    return std::pair<std::string, std::string>{"", "already_gone"};
  }

  std::pair<std::string, std::string> result;
  auto rotated = drafts_.ByProviderDraftID(op_ctx, account_id, *server_draft_id);
  if (rotated) {
    TRY(discardLocalDraft(op_ctx, *rotated));
    result = {rotated->ID, "rotated_local_draft"};
  } else if (isNotFound(rotated.error())) {
    TRY(enqueueServerDraftDiscard(op_ctx, account_id, *server_draft_id));
    result = {"", "server_draft"};
  } else {
    return rotated.error();
  }
  // The message leaves the list now rather than at the next sync.
  auto cleared = runner_->engine().DeleteDraftMirror(op_ctx, account_id, pid);
  if (!cleared) logging::Error("clear synced Draft mirror after discard", cleared.error());
  return result;
}

}  // namespace varlo::service
