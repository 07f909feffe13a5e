// Outbox: the durable queue of what the program still has to tell a mail
// server for the user (folder and read-state changes, snoozes, sends, draft
// uploads and discards, meeting replies), and the undo window of the actions
// that can be undone.
//
// A row's state follows from its columns and the caller's now (times are the
// store's one RFC 3339 UTC text form, so text order is time order):
//   delayed      attempts = 0 and next_attempt_at later than now (undo window)
//   due          next_attempt_at not later than now
//   backing off  attempts > 0 and next_attempt_at later than now
// Rows that were carried out or given up are deleted.
//
// The rows also tell the sync engine which local states are still pending and
// must not be overwritten by what the server reports. A payload that is not
// the JSON its kind expects never fails a read: the lookups skip that row.
//
// ClaimDue marks nothing: callers keep two dispatches of one account apart.
// Database errors come back unchanged.
//
// Thread-safety: holds only its querier; safe for concurrent use when the
// querier is a handle (the write handle, whose one connection serialises the
// statements of every task).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"

namespace varlo::repo {

// The action kinds.
inline constexpr std::string_view kOutboxArchive = "archive";
inline constexpr std::string_view kOutboxTrash = "trash";
inline constexpr std::string_view kOutboxMove = "move";
inline constexpr std::string_view kOutboxDelete = "delete";
inline constexpr std::string_view kOutboxSnooze = "snooze";
inline constexpr std::string_view kOutboxUnsnooze = "unsnooze";
inline constexpr std::string_view kOutboxMarkRead = "mark_read";
inline constexpr std::string_view kOutboxMarkUnread = "mark_unread";
inline constexpr std::string_view kOutboxSend = "send";
inline constexpr std::string_view kOutboxSaveDraft = "save_draft";
inline constexpr std::string_view kOutboxDiscardDraft = "discard_draft";
inline constexpr std::string_view kOutboxMeetingReply = "meeting_reply";

// One row; created_at is the database's and no read returns it.
struct OutboxAction {
  std::string ID;
  std::string AccountID;
  std::string Kind;
  std::string Payload;  // JSON text whose form depends on Kind
  int64_t Attempts = 0;
  std::string NextAttemptAt;
  std::string LastError;
  // The Message-ID (without angle brackets) of the message a send, draft
  // upload or meeting reply makes; Enqueue chooses one for those kinds.
  std::string MessageID;
  // Marked before the server call that makes the message: the call may have
  // gone through, so the server is asked before it is made again.
  bool Sending = false;
  // The last step of a send or draft upload recorded as done (kStep...); ""
  // before the first. A restart goes on after it.
  std::string Step;
  // save_draft: the server draft the upload replaces, recorded before the
  // upload so that a restart can remove whichever copy is not current.
  std::string Replaces;
  // The Date (RFC 3339) the message was built with when marked sending, so a
  // step resumed later builds the same bytes; "" before.
  std::string MessageDate;
  // save_draft: the draft's updated_at that the upload carries.
  std::string ContentAt;
  // send: the address of the upload session the message is going up in,
  // recorded when the server opened it; "" for none.
  std::string UploadSession;

  bool operator==(const OutboxAction&) const = default;
};

// The steps of a send, in order: the submission server accepted the message,
// its copy is in Sent, the server draft it was sent from is removed.
inline constexpr std::string_view kStepSubmitted = "submitted";
inline constexpr std::string_view kStepSentCopied = "sent_copied";
inline constexpr std::string_view kStepDraftRemoved = "draft_removed";
// The step of a draft upload: the new copy is stored and recorded as the
// draft's; the copy it replaces is removed next.
inline constexpr std::string_view kStepUploaded = "uploaded";

// What is recorded when a row is marked sending, before the server call.
struct SendingMark {
  std::string MessageID;
  std::string MessageDate;
  std::string Replaces;
  std::string ContentAt;
};

// Whether rows of the kind make the server keep a message of their own.
bool DeliversMessage(std::string_view kind);

// A new Message-ID (without angle brackets) in the domain of `email`.
std::string NewMessageID(std::string_view email);

// The payload of the folder and read-state kinds (archive ... mark_unread).
// Lists left unset are written as JSON null, which every reader takes as
// empty.
struct folderChangeActionPayload {
  std::optional<std::vector<std::string>> MessageProviderIDs;       // "message_provider_ids"
  std::string AddFolderProviderID;                                  // "add_folder_provider_id"
  std::optional<std::vector<std::string>> RemoveFolderProviderIDs;  // "remove_folder_provider_ids"

  // The three keys in this order, every one written.
  std::string Encode() const;
  // Fails on text that is not a JSON object of this form (unknown keys are
  // ignored, missing keys and null leave the field empty).
  static base::Result<folderChangeActionPayload> Decode(std::string_view payload);
};

// The read-state kinds need only the message ids.
struct readStateActionPayload {
  std::vector<std::string> MessageProviderIDs;  // "message_provider_ids"

  static base::Result<readStateActionPayload> Decode(std::string_view payload);
};

// "send" and "save_draft".
struct sendActionPayload {
  std::string DraftID;  // "draft_id"

  std::string Encode() const;
  static base::Result<sendActionPayload> Decode(std::string_view payload);
};

// "discard_draft".
struct discardDraftActionPayload {
  std::string ProviderDraftID;  // "provider_draft_id"

  std::string Encode() const;
};

// "meeting_reply".
struct meetingReplyActionPayload {
  std::string MessageID;  // "message_id": local id of the invitation message
  std::string Response;   // "response": the answer word as the user's side gave it

  std::string Encode() const;
  static base::Result<meetingReplyActionPayload> Decode(std::string_view payload);
};

// Whether a decoded payload changes folders: it adds to one or removes from
// at least one.
bool FolderChangePayload(std::string_view add_folder_provider_id,
                         const std::optional<std::vector<std::string>>& remove_folder_provider_ids);

class Outbox {
 public:
  explicit Outbox(db::Querier& q) : q_(&q) {}

  // Inserts the row (attempts 0, no error, created now, not sending) and
  // returns its id; an empty ID gets a new "ob" identifier, and a row of a
  // kind that delivers a message without a MessageID a new one in the
  // domain of its account's address.
  base::Result<std::string> Enqueue(const base::Context& ctx, const OutboxAction& action);

  // The account's due rows, oldest first (creation time, then insertion
  // order); at most `limit` rows, 50 when `limit` is 0 or less.
  base::Result<std::vector<OutboxAction>> ClaimDue(const base::Context& ctx,
                                                   std::string_view account_id,
                                                   std::string_view now, int limit);

  // Deletes the listed rows that are still delayed and returns how many; 0
  // means the undo came too late.
  base::Result<int64_t> CancelDelayed(const base::Context& ctx, const std::vector<std::string>& ids,
                                      std::string_view now);
  // Makes the listed rows that are still delayed due now.
  base::Status CommitDelayed(const base::Context& ctx, const std::vector<std::string>& ids,
                             std::string_view now);
  // Makes every delayed row due now and names the accounts that had one.
  base::Result<std::vector<std::string>> CommitAllDelayed(const base::Context& ctx,
                                                          std::string_view now);

  // Marks the row as sending with what the attempt is made under; false when
  // the row is gone (nothing may be sent for it then).
  base::Result<bool> MarkSending(const base::Context& ctx, std::string_view id,
                                 const SendingMark& mark);
  // Records `step` as the row's last step done; false when the row is gone.
  base::Result<bool> RecordStep(const base::Context& ctx, std::string_view id,
                                std::string_view step);
  // Records the address of the upload session of the row's message; false
  // when the row is gone.
  base::Result<bool> RecordUploadSession(const base::Context& ctx, std::string_view id,
                                         std::string_view session);

  // Deletes the row. An unknown id is no error.
  base::Status Complete(const base::Context& ctx, std::string_view id);
  // Counts a failed attempt and sets the retry time. An unknown id is no error.
  base::Status Fail(const base::Context& ctx, std::string_view id, std::string_view error_text,
                    std::string_view next_attempt_at);
  // Sets the retry time alone. An unknown id is no error.
  base::Status ResetAttemptTime(const base::Context& ctx, std::string_view id, std::string_view at);

  // Every row of the kind, of every account, by creation time.
  base::Result<std::vector<OutboxAction>> ListByKind(const base::Context& ctx,
                                                     std::string_view kind);
  // Rows of the account in any state.
  base::Result<int64_t> CountPending(const base::Context& ctx, std::string_view account_id);

  // Message provider ids named by the account's mark_read and mark_unread
  // rows, in any state.
  base::Result<std::set<std::string>> PendingReadStateProviderIDs(const base::Context& ctx,
                                                                  std::string_view account_id);
  // Message provider ids named by the account's rows that change folders.
  base::Result<std::set<std::string>> PendingFolderChangeProviderIDs(const base::Context& ctx,
                                                                     std::string_view account_id);

  base::Result<bool> HasPendingSend(const base::Context& ctx, std::string_view account_id,
                                    std::string_view draft_id);
  // The account's "send" row naming the draft, if any.
  base::Result<std::optional<OutboxAction>> PendingSendAction(const base::Context& ctx,
                                                              std::string_view account_id,
                                                              std::string_view draft_id);
  base::Result<bool> HasPendingSaveDraft(const base::Context& ctx, std::string_view account_id,
                                         std::string_view draft_id);
  // Whether a meeting_reply row of the account carries exactly this message
  // id and response (compared byte for byte, as stored).
  base::Result<bool> HasPendingMeetingReply(const base::Context& ctx, std::string_view account_id,
                                            std::string_view message_id, std::string_view response);

 private:
  base::Result<std::optional<OutboxAction>> pendingDraftAction(const base::Context& ctx,
                                                               std::string_view account_id,
                                                               std::string_view kind,
                                                               std::string_view draft_id);

  db::Querier* q_;
};

inline Outbox NewOutbox(db::Querier& q) { return Outbox(q); }

}  // namespace varlo::repo
