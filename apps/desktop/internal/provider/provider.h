// The contract every mail provider implements (Gmail REST, Microsoft Graph,
// JMAP, IMAP, Gmail over IMAP), the records that cross it and the errors its
// callers recognise.
//
// Identifiers that cross the contract are the server's own ids as text.
// Callers never pass ids beginning "varlo-local:" (filter them with
// model::WithoutLocalProviderIDs). Every operation that reaches the server
// takes the caller's context first, honours its cancellation and deadline and
// then returns the context's error (or one wrapping it).
//
// Optional capabilities are separate abstract classes that an implementation
// also derives from; callers find them with Capability<T>(provider) and take
// their documented fallback when it answers nullptr.
//
// Thread-safety: one provider per account is shared by the sync pass, the
// outbox dispatch and the services' direct calls, so every implementation
// must accept concurrent calls (serialising internally where it needs to).
// The records are plain values.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/model/address.h"
#include "internal/model/search.h"

namespace varlo::provider {

// Shared conditions. Implementations return them wrapped under their own
// context text; callers test them with base::Is, never by text.
inline const base::Error ErrThreadNotFound = base::Error::New("provider: thread not found");
inline const base::Error ErrMessageNotFound = base::Error::New("provider: message not found");
inline const base::Error ErrSyncTokenExpired = base::Error::New("provider: sync token expired");
inline const base::Error ErrDraftNotFound = base::Error::New("provider: draft not found");
inline const base::Error ErrMessageRejected =
    base::Error::New("provider: message rejected as composed");
inline const base::Error ErrAuthenticationFailed =
    base::Error::New("provider: authentication failed");
inline const base::Error ErrThrottled = base::Error::New("provider: throttled");
// The server refuses the message for its size and always will. Returned
// together with ErrMessageRejected, so every caller that gives up on a
// rejected message gives up on this one too.
inline const base::Error ErrMessageTooLarge =
    base::Error::New("provider: message too large for the server");

// Action kinds of ApplyAction.
inline constexpr std::string_view kActionArchive = "archive";
inline constexpr std::string_view kActionTrash = "trash";
inline constexpr std::string_view kActionMove = "move";
inline constexpr std::string_view kActionSnooze = "snooze";
inline constexpr std::string_view kActionUnsnooze = "unsnooze";
inline constexpr std::string_view kActionMarkRead = "mark_read";
inline constexpr std::string_view kActionMarkUnread = "mark_unread";
inline constexpr std::string_view kActionDelete = "delete";

// The virtual folder of Google accounts: mail without any other mailbox
// label. Both Gmail implementations accept it wherever a folder id is taken.
inline constexpr std::string_view kGmailArchiveFolderID = "__varlo_archive__";

// One folder or label as the server lists it.
struct Folder {
  std::string ProviderID;
  std::string Name;
  std::string ParentProviderID;  // "" at the top level
  std::string Role;              // inbox, sent, drafts, trash, spam, archive or custom

  bool operator==(const Folder&) const = default;
};

// The newest messages of a folder.
struct Window {
  std::string FolderProviderID;
  int Limit = 0;
  std::string Before;  // RFC 3339; "" for no bound

  bool operator==(const Window&) const = default;
};

// What changed on the server since a state token.
struct Changes {
  std::vector<std::string> Created;
  std::vector<std::string> Updated;
  std::vector<std::string> Destroyed;
  std::string NewState;

  bool operator==(const Changes&) const = default;
};

// One queued user action carried out on the server.
struct Action {
  std::string Kind;
  std::vector<std::string> MessageProviderIDs;
  std::string AddFolderProviderID;  // "" for none
  std::vector<std::string> RemoveFolderProviderIDs;

  bool operator==(const Action&) const = default;
};

// Read state and folders of one message (StateFetcher).
struct MessageState {
  std::string ProviderID;
  std::string ThreadProviderID;
  std::vector<std::string> FolderProviderIDs;
  bool Unread = false;
  bool Flagged = false;

  bool operator==(const MessageState&) const = default;
};

// One attachment or inline part of a fetched message.
struct Attachment {
  std::string ProviderPartID;  // what DownloadAttachment takes
  std::string ContentID;       // possibly in angle brackets; "" when none
  std::string Filename;        // "" when the part has no name
  std::string MimeType;
  int64_t Size = 0;

  // A picture shown inside the HTML rather than an attachment of its own:
  // no file name, and a content id.
  bool InlineOnly() const { return Filename.empty() && !ContentID.empty(); }

  bool operator==(const Attachment&) const = default;
};

// The calendar part of a fetched message.
struct CalendarPart {
  std::string Method;   // MethodFromICS(Content)
  std::string Content;  // the iCalendar bytes
  std::string ProviderPartID;

  bool operator==(const CalendarPart&) const = default;
};

// The calendar part of an outgoing message (meeting replies).
struct CalendarReply {
  std::string Method;   // e.g. "REPLY"
  std::string Content;  // the iCalendar bytes

  bool operator==(const CalendarReply&) const = default;
};

// One server search result.
struct Envelope {
  std::string ProviderID;
  std::string ThreadProviderID;
  std::string MessageID;  // Message-ID without its angle brackets
  std::vector<std::string> FolderProviderIDs;
  std::vector<model::Address> From;  // display names already decoded
  std::vector<model::Address> To;
  std::vector<model::Address> Cc;
  std::string Subject;
  std::string Date;  // RFC 3339 UTC; "" when unknown
  std::string Snippet;
  bool Unread = false;
  bool HasAttachments = false;  // the server's own answer

  bool operator==(const Envelope&) const = default;
};

// One fetched message.
struct Message {
  std::string ProviderID;
  std::string ThreadProviderID;
  std::string MessageID;
  std::vector<std::string> FolderProviderIDs;
  std::vector<model::Address> From;
  std::vector<model::Address> To;
  std::vector<model::Address> Cc;
  std::string Subject;
  std::string Date;
  std::string Snippet;
  bool Unread = false;
  bool Flagged = false;
  bool HasAttachments = false;
  std::string HTML;  // unsanitised; "" when none
  std::string Text;  // "" when none
  std::vector<Attachment> Attachments;
  std::optional<CalendarPart> Calendar;

  bool operator==(const Message&) const = default;
};

struct EnvelopeQuery {
  std::string Query;
  model::SearchField Field;
  std::vector<std::string> FolderProviderIDs;  // empty for all mail
  base::Time Before{};  // zero for no bound; else only mail received before it
  int Limit = 0;

  bool operator==(const EnvelopeQuery&) const = default;
};

struct EnvelopePage {
  std::vector<Envelope> Envelopes;
  bool Done = false;
  // Zero unless the implementation stopped at a limit of its own: mail older
  // than CappedAt was not searched.
  base::Time CappedAt{};

  bool operator==(const EnvelopePage&) const = default;
};

// What an implementation needs to continue a search. Each implementation
// derives its own state and recognises it with dynamic_cast; a cursor of a
// kind it did not make is an error. A null cursor starts at the first page.
class EnvelopeCursorState {
 public:
  virtual ~EnvelopeCursorState() = default;
};
using EnvelopeCursor = std::shared_ptr<const EnvelopeCursorState>;

// The result of SearchEnvelopes: one page and the cursor for the next.
struct EnvelopeSearch {
  EnvelopePage Page;
  EnvelopeCursor Next;
};

struct OutgoingAttachment {
  std::string Filename;
  std::string MimeType;
  std::string Content;

  bool operator==(const OutgoingAttachment&) const = default;
};

// A message to send or to upload as a draft.
struct OutgoingMessage {
  std::string AccountID;
  model::Address From;
  std::vector<model::Address> To;
  std::vector<model::Address> Cc;
  std::vector<model::Address> Bcc;
  std::string Subject;
  std::string HTML;                     // sanitised by the caller; may be empty
  std::string Text;                     // may be empty
  std::string InReplyToMessageID;       // with or without angle brackets; "" when not a reply
  std::vector<std::string> References;  // oldest first
  std::string ThreadProviderID;         // "" for a new conversation
  std::string ProviderDraftID;          // the server draft replaced or sent; "" when none
  // The Message-ID header, without angle brackets, chosen when the message
  // was queued. Implementations send and upload under exactly this id (also
  // when sending a stored draft): FindByMessageID finds an interrupted send
  // or upload by it. "" lets the implementation choose one.
  std::string MessageID;
  // The Date header; zero for the time of the call. A step resumed after a
  // restart passes the date the message was first built with, so its bytes
  // (the Sent copy's too) are the ones delivered.
  base::Time Date{};
  std::vector<OutgoingAttachment> Attachments;
  std::optional<CalendarReply> Calendar;  // meeting replies only

  bool operator==(const OutgoingMessage&) const = default;
};

struct DraftResult {
  std::string ProviderDraftID;    // the server draft now holding the content
  std::string ProviderMessageID;  // the message representing it in Drafts

  bool operator==(const DraftResult&) const = default;
};

// The result of DownloadAttachment: the part (at least its id) and its bytes.
struct DownloadedAttachment {
  Attachment Part;
  std::string Content;

  bool operator==(const DownloadedAttachment&) const = default;
};

// The contract. Operations are listed in the contract's order.
class Provider {
 public:
  virtual ~Provider() = default;

  // The mailbox's own address as learned at sign-in; no server call.
  virtual std::string AccountEmail() = 0;

  // Carries one queued action out for every listed message (the list may be
  // empty). An error leaves the outbox row for a retry.
  virtual base::Status ApplyAction(const base::Context& ctx, const Action& action) = 0;

  // Message ids created, updated and destroyed since `state` and the token to
  // keep. ErrSyncTokenExpired when the token can no longer be used.
  virtual base::Result<Changes> ChangedSince(const base::Context& ctx, std::string_view state) = 0;

  // Creates a top-level folder or label; answers the existing one when it
  // already exists.
  virtual base::Result<Folder> CreateFolder(const base::Context& ctx, std::string_view name) = 0;

  virtual base::Result<std::string> CurrentState(const base::Context& ctx) = 0;

  // A draft already gone may answer success or ErrDraftNotFound.
  virtual base::Status DeleteDraft(const base::Context& ctx, std::string_view draft_id) = 0;

  // ErrMessageNotFound when the message is gone.
  virtual base::Result<DownloadedAttachment> DownloadAttachment(const base::Context& ctx,
                                                                std::string_view message_id,
                                                                std::string_view part_id) = 0;

  // ErrDraftNotFound when the message is not, or no longer, a draft.
  virtual base::Result<std::string> DraftIDForMessage(const base::Context& ctx,
                                                      std::string_view message_id) = 0;

  // Messages that no longer exist are simply missing; order is free.
  virtual base::Result<std::vector<Message>> FetchMessages(
      const base::Context& ctx, const std::vector<std::string>& message_ids) = 0;

  virtual base::Result<std::vector<Folder>> ListFolders(const base::Context& ctx) = 0;

  // ErrThreadNotFound when the thread no longer exists.
  virtual base::Result<std::vector<std::string>> ListThread(const base::Context& ctx,
                                                            std::string_view thread_id) = 0;

  // At most Limit ids, newest first; a shorter answer means the folder holds
  // no more.
  virtual base::Result<std::vector<std::string>> ListWindow(const base::Context& ctx,
                                                            const Window& window) = 0;

  // ErrMessageRejected when the server will never accept the content.
  virtual base::Result<DraftResult> SaveDraft(const base::Context& ctx,
                                              const OutgoingMessage& message) = 0;

  virtual base::Result<EnvelopeSearch> SearchEnvelopes(const base::Context& ctx,
                                                       const EnvelopeQuery& query,
                                                       EnvelopeCursor cursor) = 0;

  // A non-empty folder id restricts the search; a limit above 0 bounds it.
  virtual base::Result<std::vector<std::string>> SearchServer(const base::Context& ctx,
                                                              std::string_view query,
                                                              const model::SearchField& field,
                                                              std::string_view folder_id,
                                                              int limit) = 0;

  virtual base::Status SendMessage(const base::Context& ctx, const OutgoingMessage& message) = 0;

  // The ids of the messages whose Message-ID header is `message_id` (angle
  // brackets optional) in the account's folder of role `folder_role`: "sent"
  // for sent mail (a Gmail account's SENT label), "drafts" for drafts. Empty
  // when there is none. A send or upload cut short is looked up here before
  // it is made again.
  virtual base::Result<std::vector<std::string>> FindByMessageID(const base::Context& ctx,
                                                                 std::string_view message_id,
                                                                 std::string_view folder_role) = 0;
};

// Optional: read state and folders without fetching whole messages.
// Fallback: FetchMessages of the changed ids.
class StateFetcher {
 public:
  virtual ~StateFetcher() = default;
  virtual base::Result<std::vector<MessageState>> FetchStates(
      const base::Context& ctx, const std::vector<std::string>& message_ids) = 0;
  // Whether a change of a message can put it in a folder it was not in (a
  // label added): an updated message that is not stored but now in the
  // inbox is then fetched whole. Where an id names the message's one folder
  // (IMAP), an update is a change of flags, and a message outside what is
  // stored stays outside.
  virtual bool UpdatesAddFolders() const { return true; }
};

// Optional: makes the server's archive folder when there is none; true when
// it was created. Fallback: no server archive folder is made.
class ArchiveEnsurer {
 public:
  virtual ~ArchiveEnsurer() = default;
  virtual base::Result<bool> EnsureArchive(const base::Context& ctx) = 0;
};

// Optional: the arrival date of one message (ErrMessageNotFound when gone).
// Fallback: folder coverage stays unknown.
class ArrivalDater {
 public:
  virtual ~ArrivalDater() = default;
  virtual base::Result<base::Time> ArrivalDate(const base::Context& ctx,
                                               std::string_view message_id) = 0;
};

// Optional: drops cached folder and delta state, so the next ListFolders and
// ChangedSince read the server afresh. Fallback: nothing to drop.
class FolderDeltaCacheInvalidator {
 public:
  virtual ~FolderDeltaCacheInvalidator() = default;
  virtual void InvalidateFolderDeltaCache() = 0;
};

// A message a fetch could not deliver, and why.
struct FetchFailure {
  std::string ProviderID;
  base::Error Err;
};

struct PartialFetch {
  std::vector<Message> Messages;
  std::vector<FetchFailure> Failed;
};

// Optional: a fetch that delivers what it can when single messages cannot
// be fetched (too large for any answer the server may give), naming the
// ones it could not. An error means nothing was delivered. Fallback:
// FetchMessages, where one such message fails them all.
class PartialFetcher {
 public:
  virtual ~PartialFetcher() = default;
  virtual base::Result<PartialFetch> FetchMessagesPartial(
      const base::Context& ctx, const std::vector<std::string>& message_ids) = 0;
};

// What a staged submission reports while it runs.
struct SubmitObserver {
  // The message data is written and the server's final reply not yet read:
  // from here the server may hold the message without the caller knowing.
  std::function<void()> DataWritten;
  // The server's final reply accepting the message has just been read;
  // nothing else (not even the session's close) has happened yet. The caller
  // records the delivery here, so a restart never submits again.
  std::function<void()> Accepted;
};

// Optional: a send in steps the caller records one by one, so that a restart
// goes on at the first step not recorded instead of sending again. Fallback:
// SendMessage, which submits and files the Sent copy in one call. The server
// draft a message was sent from is removed by the caller with DeleteDraft.
class StagedSender {
 public:
  virtual ~StagedSender() = default;
  // Hands the message to the submission server and nothing else.
  virtual base::Status SubmitMessage(const base::Context& ctx, const OutgoingMessage& message,
                                     const SubmitObserver& observer) = 0;
  // Files the copy of a submitted message in Sent, unless the server already
  // holds one with its Message-ID (or files one itself).
  virtual base::Status StoreSentCopy(const base::Context& ctx, const OutgoingMessage& message) = 0;
};

// Optional: a send that uploads the message in a session the server keeps
// between requests. `started` is given the session's address as soon as the
// server opens it; a send stopped part way is then made again with that
// address as `resume`, and goes on in the same session from what it holds
// (a new session when the server no longer knows it). The message must be
// the same bytes: the same Message-ID and Date. Fallback: SendMessage.
class ResumableSender {
 public:
  virtual ~ResumableSender() = default;
  virtual base::Status SendResumable(const base::Context& ctx, const OutgoingMessage& message,
                                     std::string_view resume,
                                     const std::function<void(const std::string&)>& started) = 0;
};

// Optional: a draft upload that leaves the draft it replaces in place, so
// the caller can record the new copy before it removes the old one with
// DeleteDraft. Fallback: SaveDraft, which removes the old copy itself.
class StagedDraftSaver {
 public:
  virtual ~StagedDraftSaver() = default;
  virtual base::Result<DraftResult> UploadDraft(const base::Context& ctx,
                                                const OutgoingMessage& message) = 0;
};

// The capability C of `p` when it offers it, else nullptr.
template <class C>
C* Capability(Provider* p) {
  return dynamic_cast<C*>(p);
}
template <class C>
C* Capability(Provider& p) {
  return dynamic_cast<C*>(&p);
}

}  // namespace varlo::provider
