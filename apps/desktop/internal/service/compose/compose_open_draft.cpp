// Opening a draft that arrived from the server (another device's draft, or
// the uploaded copy of one of ours) as a local draft the composer can edit,
// without letting an older server copy overwrite newer local edits.
#include <algorithm>
#include <utility>

#include "internal/base/format.h"
#include "internal/idgen/idgen.h"
#include "internal/logging/logging.h"
#include "internal/model/provider_id.h"
#include "internal/provider/provider.h"
#include "internal/service/compose/compose.h"

namespace varlo::service {

namespace {

bool inFolder(const model::Message& m, const std::string& folder_id) {
  return std::find(m.FolderIDs.begin(), m.FolderIDs.end(), folder_id) != m.FolderIDs.end();
}

base::Result<std::string> draftsFolderID(const base::Context& ctx, repo::Folders& folders,
                                         const std::string& account_id) {
  // The store answers "" for an account without a folder of the role.
  std::string id = TRY(folders.IDByRole(ctx, account_id, "drafts"));
  if (id.empty()) return base::Errorf("account %s has no drafts folder", account_id);
  return id;
}

// What a draft takes from the server's copy; Bcc and the reply fields are
// not part of it. `html` is the body's HTML with its pictures inlined.
void takeServerContent(model::Draft& draft, const model::Thread& thread,
                       const model::Message& message, const model::MessageBody& body,
                       std::string html) {
  draft.To = message.To;
  draft.Cc = message.Cc;
  draft.Subject = message.Subject;
  draft.HTML = std::move(html);
  draft.Text = body.Text;
  draft.ThreadProviderID = thread.ProviderID;
}

// Marks an adopted draft pushed as of the content just written: it is the
// server's copy and is not uploaded again until the user changes it.
base::Result<model::Draft> markAdoptedDraftPushed(const base::Context& op_ctx, repo::Drafts& drafts,
                                                  const std::string& draft_id,
                                                  const std::string& provider_draft_id,
                                                  const std::string& provider_message_id) {
  model::Draft stored = TRY(drafts.Get(op_ctx, draft_id));
  TRY(drafts.MarkPushed(op_ctx, draft_id, provider_draft_id, provider_message_id,
                        stored.UpdatedAt));
  return drafts.Get(op_ctx, draft_id);
}

}  // namespace

base::Result<model::Draft> Compose::OpenDraftThread(std::string_view thread_id) {
  base::Context ctx = shellContext(ctx_);
  model::Thread thread = TRY(threads_.Get(ctx, thread_id));
  std::string drafts_folder = TRY(draftsFolderID(ctx, folders_, thread.AccountID));
  std::vector<model::Message> messages = TRY(messages_.ListByThread(ctx, thread.ID));
  // Oldest first: the last draft in the list is the newest.
  auto newest = std::find_if(messages.rbegin(), messages.rend(),
                             [&](const model::Message& m) { return inFolder(m, drafts_folder); });
  if (newest == messages.rend()) return base::Errorf("thread %s has no draft message", thread_id);
  return openDraftFromMessage(ctx, thread, *newest);
}

base::Result<model::Draft> Compose::OpenDraftMessage(std::string_view thread_id,
                                                     std::string_view message_id) {
  base::Context ctx = shellContext(ctx_);
  auto [thread, message] = TRY(draftMessageInThread(ctx, thread_id, message_id));
  return openDraftFromMessage(ctx, thread, message);
}

base::Result<std::pair<model::Thread, model::Message>> Compose::draftMessageInThread(
    const base::Context& ctx, std::string_view thread_id, std::string_view message_id) {
  model::Thread thread = TRY(threads_.Get(ctx, thread_id));
  std::string drafts_folder = TRY(draftsFolderID(ctx, folders_, thread.AccountID));
  std::vector<model::Message> messages = TRY(messages_.ListByThread(ctx, thread.ID));
  for (model::Message& m : messages) {
    if (m.ID == message_id && inFolder(m, drafts_folder)) {
      return std::pair{std::move(thread), std::move(m)};
    }
  }
  return base::Errorf("message %s is not a draft in thread %s", message_id, thread_id);
}

base::Result<model::Draft> Compose::openDraftFromMessage(const base::Context& ctx,
                                                         const model::Thread& thread,
                                                         const model::Message& message) {
  // The mirror of a local draft, or a server copy still bound to it by its
  // message id: nothing to ask the server.
  auto bound = drafts_.ByProviderMessageID(ctx, thread.AccountID, message.ProviderID);
  if (bound) return drafts_.Get(ctx, bound->ID);
  if (!isNotFound(bound.error())) return bound.error();
  // A mirror whose draft is gone (sent or discarded here): its id exists
  // only on this device and never goes to a server.
  if (model::IsLocalProviderID(message.ProviderID)) {
    return base::Error::New("draft no longer exists (sent or discarded)");
  }

  auto op = TRY(runner_->beginAccountOperationContext(ctx, thread.AccountID));
  ProviderPtr provider = TRY(runner_->providerFor(thread.AccountID));
  auto server_draft_id = provider->DraftIDForMessage(op.ctx(), message.ProviderID);
  if (!server_draft_id) {
    if (base::Is(server_draft_id.error(), provider::ErrDraftNotFound)) {
      return base::Error::New("draft no longer exists on the server (sent or deleted elsewhere)");
    }
    return server_draft_id.error();
  }

  auto local = drafts_.ByProviderDraftID(op.ctx(), thread.AccountID, *server_draft_id);
  if (!local) {
    if (!isNotFound(local.error())) return local.error();
    return createDraftFromMessage(op.ctx(), *server_draft_id, thread, message);
  }
  if (local->Dirty() && local->UpdatedAt >= message.Date) {
    // The local edits are newer than this server copy: keep them, and bind
    // the draft to the copy's new ids so the next push replaces it.
    TRY(drafts_.SetProviderIDs(op.ctx(), local->ID, *server_draft_id, message.ProviderID));
    return drafts_.Get(op.ctx(), local->ID);
  }
  model::Draft draft = std::move(*local);
  draft.ProviderDraftID = *server_draft_id;
  return refreshDraftFromMessage(op.ctx(), thread, message, std::move(draft));
}

base::Result<model::Draft> Compose::createDraftFromMessage(const base::Context& op_ctx,
                                                           const std::string& provider_draft_id,
                                                           const model::Thread& thread,
                                                           const model::Message& message) {
  model::MessageBody body = TRY(messages_.GetBody(op_ctx, message.ID));
  // The pictures and attachments are fetched before the row exists. A
  // draft adopted without them would be dirty and bound to the server copy,
  // and its next upload would replace the server's draft without them; with
  // no row left behind, the next open adopts afresh. The pictures come
  // first: they are held in memory, so their failure leaves no files.
  std::string html = TRY(inlineMessageImages(op_ctx, body, message));
  model::Draft draft;
  draft.ID = idgen::New(idgen::kDraft);
  draft.AccountID = thread.AccountID;
  takeServerContent(draft, thread, message, body, std::move(html));
  draft.ProviderDraftID = provider_draft_id;
  draft.ProviderMessageID = message.ProviderID;
  std::vector<model::DraftAttachment> copied =
      TRY(downloadMessageAttachments(op_ctx, body, message, draft.ID));
  if (auto st = createDraftWithCopies(op_ctx, draft, copied); !st) {
    dropAdoptedDraft(op_ctx, draft.ID);
    return st.error();
  }
  return markAdoptedDraftPushed(op_ctx, drafts_, draft.ID, provider_draft_id, message.ProviderID);
}

void Compose::dropAdoptedDraft(const base::Context& op_ctx, const std::string& draft_id) {
  if (auto recorded = drafts_.ListAttachments(op_ctx, draft_id); recorded) {
    for (const model::DraftAttachment& a : *recorded) removeAttachmentFile(a.LocalPath);
  }
  if (auto st = drafts_.Delete(op_ctx, draft_id); !st) {
    logging::Error("drop partly adopted Draft", st.error());
  }
}

base::Result<model::Draft> Compose::refreshDraftFromMessage(const base::Context& op_ctx,
                                                            const model::Thread& thread,
                                                            const model::Message& message,
                                                            model::Draft draft) {
  model::MessageBody body = TRY(messages_.GetBody(op_ctx, message.ID));
  // Pictures and attachments first: when their download fails the draft
  // stays exactly as it was. Its content replaced first would leave it
  // dirty with the server's text and its old attachments, and the next
  // upload would put those old attachments over the server's newer ones.
  std::string html = TRY(inlineMessageImages(op_ctx, body, message));
  TRY(replaceDraftAttachmentsFromMessage(op_ctx, body, message, draft.ID));
  takeServerContent(draft, thread, message, body, std::move(html));
  TRY(drafts_.Update(op_ctx, draft));
  return markAdoptedDraftPushed(op_ctx, drafts_, draft.ID, draft.ProviderDraftID,
                                message.ProviderID);
}

base::Status Compose::replaceDraftAttachmentsFromMessage(const base::Context& op_ctx,
                                                         const model::MessageBody& body,
                                                         const model::Message& message,
                                                         const std::string& draft_id) {
  // Downloaded before anything is removed: a failed download leaves the
  // draft's current attachments in place.
  std::vector<model::DraftAttachment> copied =
      TRY(downloadMessageAttachments(op_ctx, body, message, draft_id));
  auto current = drafts_.ListAttachments(op_ctx, draft_id);
  base::Status removed = current ? base::Ok() : base::Status(current.error());
  for (size_t i = 0; removed && i < current->size(); ++i) {
    removeAttachmentFile((*current)[i].LocalPath);
    removed = drafts_.DeleteAttachment(op_ctx, (*current)[i].ID);
  }
  if (!removed) {
    for (const model::DraftAttachment& a : copied) removeAttachmentFile(a.LocalPath);
    return removed;
  }
  return recordCopiedAttachments(op_ctx, copied);
}

}  // namespace varlo::service
