// Compose: the bound service that owns the user's drafts, from the first
// keystroke to the queued send.
//
// A draft lives in the local store first. Saving, moving and discarding
// write the local record and queue outbox rows ("save_draft",
// "discard_draft", "send") that the sync engine carries out later; the
// engine also writes the draft mirror, the local message that shows a draft
// in its account's Drafts folder. Only opening and discarding drafts found
// on the server and forwarding a message's attachments ask the account's
// provider directly.
//
// Every method that changes an account's data enters that account's
// operation gate (SyncRunner::beginAccountOperationContext) after the reads
// that tell which account is concerned, runs every later step on the
// operation's context, and returns the record as stored afterwards.
//
// Where things live:
//   compose.cpp                 the frame, drafts, signatures, discard
//   compose_send.cpp            send with undo, retry, the outbox list
//   compose_replies.cpp         replies and forwards
//   compose_open_draft.cpp      opening server drafts
//   compose_discard_draft.cpp   discarding draft messages
//   compose_attachments.cpp     draft attachments
//   htmltext.cpp                htmlToText
//   inline_image.cpp            prepareInlineImages (inline_image.h)
//
// Store, gate and runner errors come back unchanged unless a method says
// otherwise.
//
// Thread-safety: every method may be called from several threads at once.
// The service keeps no state between calls and holds no lock; each store
// statement is atomic, so two concurrent saves of one draft leave the later
// write.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/db/db.h"
#include "internal/model/address.h"
#include "internal/model/draft.h"
#include "internal/model/message.h"
#include "internal/model/thread.h"
#include "internal/repo/accounts.h"
#include "internal/repo/agent_drafts.h"
#include "internal/repo/drafts.h"
#include "internal/repo/folders.h"
#include "internal/repo/messages.h"
#include "internal/repo/outbox.h"
#include "internal/repo/threads.h"
#include "internal/service/common/bound_json.h"
#include "internal/service/common/ctx.h"
#include "internal/service/runner/sync_runner.h"
#include "internal/service/settings/settings.h"

namespace varlo::service {

// Discard of a draft whose send the server has taken: the send goes on to
// file its Sent copy and remove the draft.
inline const base::Error ErrDiscardTooLate =
    base::Error::New("too late to discard, the message is sent");

// ---- inputs and results of the bound methods (JSON keys in order) ----

// "account_id".
struct NewDraftInput {
  std::string AccountID;
};
VARLO_SERVICE_JSON_READ_DECL(NewDraftInput);

// "id", "to", "cc", "bcc", "subject", "html".
struct SaveDraftInput {
  std::string ID;
  std::vector<model::Address> To;
  std::vector<model::Address> Cc;
  std::vector<model::Address> Bcc;
  std::string Subject;
  std::string HTML;
};
VARLO_SERVICE_JSON_READ_DECL(SaveDraftInput);

// "draft_id", "account_id".
struct SetDraftAccountInput {
  std::string DraftID;
  std::string AccountID;
};
VARLO_SERVICE_JSON_READ_DECL(SetDraftAccountInput);

// "thread_id", "message_id" (local ids), "all" (reply to everyone).
struct ReplyInput {
  std::string ThreadID;
  std::string MessageID;
  bool All = false;
};
VARLO_SERVICE_JSON_READ_DECL(ReplyInput);

// "thread_id", "message_id".
struct ForwardInput {
  std::string ThreadID;
  std::string MessageID;
};
VARLO_SERVICE_JSON_READ_DECL(ForwardInput);

// "draft_id", "filename", "mime_type", "content_base64" (standard base64
// with padding).
struct AddAttachmentInput {
  std::string DraftID;
  std::string Filename;
  std::string MimeType;
  std::string ContentBase64;
};
VARLO_SERVICE_JSON_READ_DECL(AddAttachmentInput);

// The agents' limit for what one draft carries, applied to each file the
// page sends, so a huge file never travels whole over the bridge; the page
// asks for it to refuse such a file before reading it.
inline constexpr size_t kMaxDraftAttachmentBytes = 26'214'400;

// "undone", "draft": the draft as stored when the undo began, or an empty
// draft when nothing was undone.
struct UndoSendResult {
  bool Undone = false;
  model::Draft Draft;
};
VARLO_SERVICE_JSON_WRITE_DECL(UndoSendResult);

// One queued send for the Outbox view: "account_id", "draft_id",
// "subject", "recipients" (the "to" list as one text), "failed" (at least
// one attempt), "last_error", "send_at" (the due time while the row is in
// its undo window, else "").
struct OutboxItem {
  std::string AccountID;
  std::string DraftID;
  std::string Subject;
  std::string Recipients;
  bool Failed = false;
  std::string LastError;
  std::string SendAt;

  bool operator==(const OutboxItem&) const = default;
};
VARLO_SERVICE_JSON_WRITE_DECL(OutboxItem);

// ---- helpers shared by the compose files ----

// The store's "no such row".
inline bool isNotFound(const base::Error& err) { return base::Is(err, db::ErrNoRows); }

// The plain-text form of editor HTML: text as written, a line feed after
// each block element and for each <br>, head/style/script left out, at most
// one empty line in a row, trimmed. Never fails: unreadable HTML gives "".
std::string htmlToText(std::string_view html);

// Ampersand, angle brackets and both quotes as character references
// ("&amp;", "&lt;", "&gt;", "&#39;", "&#34;").
std::string escapeHTML(std::string_view text);
// The signature's HTML: escaped, each line feed a "<br>".
std::string signatureHtml(std::string_view signature);
// The addresses whose email is not blank, unchanged and in order.
std::vector<model::Address> usableAddresses(const std::vector<model::Address>& addresses);
// "Name <email>" or "email" for each address, joined by ", ".
std::string formatAddressList(const std::vector<model::Address>& addresses);
// Removes the file, then its folder when that is empty; every failure is
// ignored. An empty path does nothing.
void removeAttachmentFile(const std::string& path);

// Replies and forwards (compose_replies.cpp).
std::string prefixOnce(std::string_view subject, std::string_view prefix);
// `offset` gives the local zone's offset east of UTC at an instant.
std::string formatQuoteDate(std::string_view stored, bool hour12,
                            const std::function<std::chrono::seconds(base::Time)>& offset);
std::string bodyHTML(const model::MessageBody& body);
std::string quoteText(std::string_view text);

// Draft attachments (compose_attachments.cpp).
// {folder, file}: <dataDir>/draft_attachments/<draft>/<attachment> and the
// safe file name inside it.
std::pair<std::string, std::string> draftAttachmentPath(std::string_view data_dir,
                                                        std::string_view draft_id,
                                                        std::string_view attachment_id,
                                                        std::string_view filename);
std::set<std::string> extractContentIDs(std::string_view html);
std::string normalizeContentID(std::string_view id);

// What the attachment methods need of the desktop; the shell fills it. An
// unset function makes its method fail with "not available" (save: "").
struct ComposeDesktop {
  // Opens a file with the system's default application; returns once the
  // opener has started.
  std::function<base::Status(const std::string& path)> open;
  // Puts the file on the clipboard; reports no failure.
  std::function<void(const std::string& path)> copyFileToClipboard;
  // The save dialog titled "Save attachment" with the suggested name; the
  // chosen path after writing the bytes, or "" when cancelled.
  std::function<base::Result<std::string>(
      const base::Context& shell, const std::string& suggested_name, std::string_view bytes)>
      saveBytesAs;
};

// Replaceable pieces of the service's surroundings.
struct ComposeEnv {
  // The "now" of outbox rows and of the outbox list; must be the runner's.
  base::Clock clock = base::SystemClock();
  // The local zone's offset east of UTC at an instant (quote dates);
  // unset: the system's local zone.
  std::function<std::chrono::seconds(base::Time)> zoneOffset;
  ComposeDesktop desktop;
};

class Compose {
 public:
  // `rw` (the read-write handle), the runner and the settings service must
  // outlive the service. `data_dir` holds "draft_attachments".
  Compose(db::DB& rw, SyncRunner& runner, Settings& settings, std::string data_dir, CtxFn ctx,
          ComposeEnv env = {});

  // ---- drafts (compose.cpp) ----
  base::Result<model::Draft> StartDraft(const NewDraftInput& in);
  // The draft as stored, for a window that names it without holding it (a
  // reload with a draft open); db::ErrNoRows when it is gone.
  base::Result<model::Draft> GetDraft(std::string_view draft_id);
  // Stores the edits locally; never uploads. A draft the server does not
  // hold yet gets (or refreshes) its mirror in Drafts once a save puts a
  // subject or body into it, so it can be reopened before its first push.
  base::Result<model::Draft> SaveDraft(const SaveDraftInput& in);
  base::Result<model::Draft> SetDraftAccount(const SetDraftAccountInput& in);
  // Writes the mirror and queues one upload when the draft changed since
  // the last one; a draft that no longer exists is no error.
  base::Status PushDraft(std::string_view draft_id);
  // Throws the draft away, with its files, its mirror, its server copy and
  // any send still queued for it; a draft that no longer exists is no error.
  // Once the server has taken a queued send, nothing changes and the answer
  // is ErrDiscardTooLate.
  base::Status Discard(std::string_view draft_id);
  // Run once at start-up, before the first upload sweep: removes the drafts
  // that were started but never written in, left by a window that went
  // before showing them. Such a draft has no server copy and no listing
  // (the first save that puts writing into a draft lists it), no
  // attachment, no queued upload or send, and no agent behind it. Answers
  // how many went; one that cannot be removed is logged and stays.
  base::Result<int> SweepUnwrittenDrafts();

  // ---- sending (compose_send.cpp) ----
  // Queues the send at the end of the undo window.
  base::Status Send(std::string_view draft_id);
  // Queues the send due now (agents).
  base::Status SendNow(std::string_view draft_id);
  // "undone" false (no error) when the send was already claimed, attempted,
  // due or never queued.
  base::Result<UndoSendResult> UndoSend(std::string_view draft_id);
  base::Status RetrySend(std::string_view draft_id);
  base::Result<std::vector<OutboxItem>> ListOutbox();

  // ---- replies and forwards (compose_replies.cpp) ----
  base::Result<model::Draft> StartReply(const ReplyInput& in);
  base::Result<model::Draft> StartForward(const ForwardInput& in);

  // ---- server drafts (compose_open_draft.cpp) ----
  base::Result<model::Draft> OpenDraftThread(std::string_view thread_id);
  base::Result<model::Draft> OpenDraftMessage(std::string_view thread_id,
                                              std::string_view message_id);

  // ---- draft messages (compose_discard_draft.cpp) ----
  // The id of the local draft removed, or "".
  base::Result<std::string> DiscardDraftMessage(std::string_view thread_id,
                                                std::string_view message_id);

  // ---- attachments (compose_attachments.cpp) ----
  base::Result<model::DraftAttachment> AddAttachment(const AddAttachmentInput& in);
  base::Status RemoveAttachment(std::string_view attachment_id);
  base::Status OpenAttachment(std::string_view attachment_id);
  base::Status CopyAttachmentToClipboard(std::string_view attachment_id);
  // "" without error when cancelled or when the shell has no context yet.
  base::Result<std::string> SaveAttachmentAs(std::string_view attachment_id);

  // ---- internal operations shared between the files ----

  // Puts the account's signature above the draft's body (new drafts,
  // replies and forwards).
  base::Status applySignature(model::Draft& draft);
  // Removes the draft's files and row, cancels a send still queued for it
  // and queues the deletion of the server copy it holds at that moment (in
  // the same transaction as the row), records the discard in the agent
  // ledger and drops its mirror.
  base::Status discardLocalDraft(const base::Context& op_ctx, const model::Draft& draft);
  // The "discard_draft" row of a server draft, due now.
  repo::OutboxAction serverDraftDiscard(const std::string& account_id,
                                        const std::string& provider_draft_id) const;
  // A "discard_draft" row for the server draft, dispatched now; nothing for
  // an empty id.
  base::Status enqueueServerDraftDiscard(const base::Context& op_ctx, const std::string& account_id,
                                         const std::string& provider_draft_id);
  base::Status send(std::string_view draft_id, bool without_undo);
  // Adds the draft's mirror to (or takes it out of) the Drafts folder; a
  // failure is logged only.
  void setDraftMirrorListed(const base::Context& op_ctx, bool listed, const model::Draft& draft);

  // The message with the local id inside the thread, and its stored body.
  base::Result<std::pair<model::Message, model::MessageBody>> sourceMessage(
      const base::Context& ctx, std::string_view thread_id, std::string_view message_id);

  base::Result<std::pair<model::Thread, model::Message>> draftMessageInThread(
      const base::Context& ctx, std::string_view thread_id, std::string_view message_id);
  base::Result<model::Draft> openDraftFromMessage(const base::Context& ctx,
                                                  const model::Thread& thread,
                                                  const model::Message& message);
  base::Result<model::Draft> createDraftFromMessage(const base::Context& op_ctx,
                                                    const std::string& provider_draft_id,
                                                    const model::Thread& thread,
                                                    const model::Message& message);
  base::Result<model::Draft> refreshDraftFromMessage(const base::Context& op_ctx,
                                                     const model::Thread& thread,
                                                     const model::Message& message,
                                                     model::Draft draft);
  // Removes a draft whose adoption failed half-way, with its files; the
  // server's draft is left alone.
  void dropAdoptedDraft(const base::Context& op_ctx, const std::string& draft_id);
  base::Status replaceDraftAttachmentsFromMessage(const base::Context& op_ctx,
                                                  const model::MessageBody& body,
                                                  const model::Message& message,
                                                  const std::string& draft_id);

  // {local draft id or "", outcome word}.
  base::Result<std::pair<std::string, std::string>> discardDraftMessage(
      const base::Context& op_ctx, const std::string& account_id, const model::Message& message);

  // Creates the draft row, then records the attachments copied for it in
  // order. On a failure the copies left unrecorded lose their files; a
  // draft row already created stays.
  base::Status createDraftWithCopies(const base::Context& op_ctx, const model::Draft& draft,
                                     const std::vector<model::DraftAttachment>& copied);
  // Records copied attachments in order; on a failure the files of the
  // copies not recorded are removed.
  base::Status recordCopiedAttachments(const base::Context& op_ctx,
                                       const std::vector<model::DraftAttachment>& copied);

  // The message's stored HTML with each img tag that shows one of its
  // inline parts by content id pointing at a data: URI of that part's bytes
  // instead, so a draft taken from the message keeps its pictures (and the
  // next upload sends them as related parts again). Parts of a type the
  // message builder does not send inline, over the per-file limit, or past
  // what one draft carries keep their cid: link and are logged. A failed
  // download is the error; nothing is written either way.
  base::Result<std::string> inlineMessageImages(const base::Context& op_ctx,
                                                const model::MessageBody& body,
                                                const model::Message& message);

  // Copies the message's attachments that its HTML does not show inline
  // into files of the draft; the records are returned, not stored.
  base::Result<std::vector<model::DraftAttachment>> downloadMessageAttachments(
      const base::Context& op_ctx, const model::MessageBody& body, const model::Message& message,
      const std::string& draft_id);

 private:
  // Writes the Drafts listing of a draft the server does not hold yet and
  // tells the window; nothing for an uploaded draft.
  void listUnuploaded(const base::Context& op_ctx, const model::Draft& draft);
  // The body of send once the gate is held (RetrySend reuses it).
  base::Status queueSend(const base::Context& op_ctx, model::Draft draft, bool without_undo);

  std::string nowText() const { return base::FormatRFC3339(env_.clock()); }
  std::chrono::seconds localOffset(base::Time t) const;

  db::DB* rw_;
  repo::Drafts drafts_;
  repo::Messages messages_;
  repo::Threads threads_;
  repo::Accounts accounts_;
  repo::Outbox outbox_;
  repo::Folders folders_;
  SyncRunner* runner_;
  Settings* settings_;
  std::string data_dir_;
  CtxFn ctx_;
  ComposeEnv env_;
};

}  // namespace varlo::service
