// Messages: the local copy of every message (row, folder memberships, body,
// attachment records), the lookups by provider id, and the changes of read
// state and folder membership that sync, actions and their undo make.
//
// A message is identified within its account by its provider id; every write
// from sync is keyed by (account, provider id), so storing a message again
// keeps its local id, its fetched body and its attachment rows. None of the
// operations recompute threads: callers recompute the threads they touched
// (Threads::Recompute, or recomputeThread inside their own transaction), and
// remove the full-text rows of messages they delete.
//
// Operations that run several statements run them in one transaction (a
// savepoint when the querier is itself a transaction), so a failed call
// changes nothing. Database errors come back unchanged; "not found" is
// db::ErrNoRows unless an operation says otherwise.
//
// Thread-safety: holds only its querier; safe for concurrent use when the
// querier is a handle.
#pragma once

#include <map>
#include <optional>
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
#include "internal/model/message.h"

namespace varlo::repo {

// Compact JSON list of {"name","email"} objects with Go's escaping; "[]" for
// an empty list. The form every address column of the database holds.
std::string addressesToJSON(const std::vector<model::Address>& addresses);

// The addresses of a stored address column; text that is not such a list
// gives none (stored data never fails a read).
std::vector<model::Address> addressesFromJSON(std::string_view text);

// "?,?,?" with n marks ("" for 0).
std::string placeholders(size_t n);

// Read and star flags of one message.
struct MessageReadState {
  bool Unread = false;
  bool Flagged = false;
  bool operator==(const MessageReadState&) const = default;
};

// One message's state in an undo snapshot.
struct MessageState {
  std::vector<std::string> FolderIDs;  // local folder ids
  bool Unread = false;
  bool operator==(const MessageState&) const = default;
};

// One message's state as the server reports it, folders mapped to local ids.
struct MessageStateUpdate {
  std::string ProviderID;
  std::vector<std::string> FolderIDs;
  bool Unread = false;
  bool Flagged = false;
};

class Messages {
 public:
  explicit Messages(db::Querier& q) : q_(&q) {}

  // ---- rows, bodies, attachments ----

  // Inserts the row and its memberships; fails when the id or the (account,
  // provider id) pair exists.
  base::Status Insert(const base::Context& ctx, const model::Message& m);
  // Inserts, or updates the account's message with the same provider id
  // (keeping its id, Bcc, body state, body and attachments), then replaces
  // its memberships with FolderIDs. A folder that does not exist, or one
  // listed twice, fails the whole call. The thread must exist.
  base::Status Upsert(const base::Context& ctx, const model::Message& m);
  // Deletes the account's messages with these provider ids (bodies,
  // memberships and attachment rows go with them; full-text rows stay).
  base::Status DeleteByProviderIDs(const base::Context& ctx, std::string_view account_id,
                                   const std::vector<std::string>& provider_ids);

  // The threads of the stored messages among `provider_ids`, each once, in
  // the order of first appearance.
  base::Result<std::vector<std::string>> ThreadIDsByProviderIDs(
      const base::Context& ctx, std::string_view account_id,
      const std::vector<std::string>& provider_ids);
  base::Result<std::set<std::string>> ExistingProviderIDs(
      const base::Context& ctx, std::string_view account_id,
      const std::vector<std::string>& provider_ids);
  // Oldest first.
  base::Result<std::vector<std::string>> ProviderIDsInFolder(const base::Context& ctx,
                                                             std::string_view folder_id);
  base::Result<std::vector<std::string>> GetProviderIDsByThread(const base::Context& ctx,
                                                                std::string_view thread_id);
  base::Result<std::string> IDByProvider(const base::Context& ctx, std::string_view account_id,
                                         std::string_view provider_id);
  // (provider id, account id)
  base::Result<std::pair<std::string, std::string>> ProviderAndAccount(const base::Context& ctx,
                                                                       std::string_view id);
  // (thread id, account id)
  base::Result<std::pair<std::string, std::string>> ThreadAndAccount(const base::Context& ctx,
                                                                     std::string_view id);
  // The stored RFC 5322 Message-ID; "" (no error) for an unknown message.
  base::Result<std::string> RFCMessageID(const base::Context& ctx, std::string_view id);
  // Oldest first, each with its folder ids in ascending order.
  base::Result<std::vector<model::Message>> ListByThread(const base::Context& ctx,
                                                         std::string_view thread_id);

  // Stores the body and marks it fetched; an unknown message fails on the
  // foreign key.
  base::Status SetBody(const base::Context& ctx, const model::MessageBody& body);
  // Empty HTML and text (no error) when no body was fetched.
  base::Result<model::MessageBody> GetBody(const base::Context& ctx, std::string_view id);

  // Makes the message's attachment rows those of `attachments`, keyed by
  // provider part id: an existing part keeps its id and local path.
  base::Status ReplaceAttachments(const base::Context& ctx, std::string_view message_id,
                                  const std::vector<model::Attachment>& attachments);
  base::Result<std::vector<model::Attachment>> ListAttachments(const base::Context& ctx,
                                                               std::string_view message_id);
  base::Result<model::Attachment> GetAttachment(const base::Context& ctx, std::string_view id);
  // No row changed is no error.
  base::Status SetAttachmentLocalPath(const base::Context& ctx, std::string_view id,
                                      std::string_view local_path);

  // ---- lookups for folder coverage and server search ----

  // Provider id -> date (UTC) of the account's stored messages among
  // `provider_ids`; a stored date that is not RFC 3339 is left out.
  base::Result<std::map<std::string, base::Time>> DatesByProviderIDs(
      const base::Context& ctx, std::string_view account_id,
      const std::vector<std::string>& provider_ids);
  // The RFC Message-IDs among `message_ids` that some message of the account
  // carries (empty texts are ignored).
  base::Result<std::set<std::string>> ExistingMessageIDs(
      const base::Context& ctx, std::string_view account_id,
      const std::vector<std::string>& message_ids);
  // Provider ids of the account's Graph search copies: rows whose provider id
  // begins "AQMk" with a non-empty Message-ID that another row of the same
  // thread, whose provider id does not begin "AQMk", also carries. Without a
  // list the whole account is scanned; with one, only those threads (500 per
  // statement).
  base::Result<std::vector<std::string>> GraphSearchCopyProviderIDs(
      const base::Context& ctx, std::string_view account_id,
      const std::optional<std::vector<std::string>>& thread_ids);

  // ---- read state and folder membership ----

  base::Result<std::map<std::string, MessageReadState>> ReadStateByProviderIDs(
      const base::Context& ctx, std::string_view account_id,
      const std::vector<std::string>& provider_ids);
  // Every stored message gets an entry (empty when in no folder).
  base::Result<std::map<std::string, std::vector<std::string>>> FolderIDsByProviderIDs(
      const base::Context& ctx, std::string_view account_id,
      const std::vector<std::string>& provider_ids);
  // Replaces read flag, star flag and folders of each listed message that is
  // stored; returns the threads touched, in order of first occurrence.
  base::Result<std::vector<std::string>> ApplyStates(
      const base::Context& ctx, std::string_view account_id,
      const std::vector<MessageStateUpdate>& updates);
  // Puts back folders and read flag from an undo snapshot (provider id ->
  // state). Messages deleted since are skipped, folders deleted since are
  // dropped; the star flag is left alone.
  base::Status RestoreStates(const base::Context& ctx, std::string_view account_id,
                             const std::map<std::string, MessageState>& snapshot);
  // Every message of the thread leaves `remove_folder_id` and joins
  // `add_folder_id`; either may be empty.
  base::Status RetagThread(const base::Context& ctx, std::string_view thread_id,
                           std::string_view add_folder_id, std::string_view remove_folder_id);
  base::Status MoveThreadToFolder(const base::Context& ctx, std::string_view thread_id,
                                  std::string_view target_folder_id,
                                  const std::vector<std::string>& leave_folder_ids);
  // Every member of the source joins the target; the source is emptied.
  base::Status MoveFolderMessages(const base::Context& ctx, std::string_view source_folder_id,
                                  std::string_view target_folder_id);
  base::Status AddFolderMembershipByProviderIDs(const base::Context& ctx,
                                                std::string_view account_id,
                                                const std::vector<std::string>& provider_ids,
                                                std::string_view folder_id);
  base::Status RemoveFolderMembershipByProviderIDs(const base::Context& ctx,
                                                   std::string_view account_id,
                                                   const std::vector<std::string>& provider_ids,
                                                   std::string_view folder_id);
  // Every message of the account that is in no mailbox folder (role inbox,
  // sent, drafts, trash, spam or custom) joins the archive folder.
  base::Status BackfillArchiveMembership(const base::Context& ctx, std::string_view account_id,
                                         std::string_view archive_folder_id);
  // Messages of the thread that carry a label (role custom) leave the
  // archive folder.
  base::Status DropArchiveFromLabelled(const base::Context& ctx, std::string_view thread_id,
                                       std::string_view archive_folder_id);

 private:
  base::Status write(const base::Context& ctx, const model::Message& m, bool upsert);

  db::Querier* q_;
};

inline Messages NewMessages(db::Querier& q) { return Messages(q); }

}  // namespace varlo::repo
