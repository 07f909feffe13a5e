// Drafts: the user's unfinished messages and their attachment rows, with the
// markers that drive the background upload, and the record of which account
// owns each draft's attachment folder on disk.
//
// Upload markers (times are the store's UTC text with whole seconds):
//   dirty      updated_at > pushed_at: changed since the last upload (a new
//              draft, never uploaded, is dirty)
//   blocked    unpushable_at != "": the provider refused this content; only
//              an edit (Update) or a move to another account lifts it
// updated_at always comes from the database clock. Every change of content
// moves it forward by at least one second, so an edit made in the same
// second as an upload that read the draft still leaves the draft dirty and
// the edit is uploaded too.
//
// Address and reference columns are compact JSON lists ("[]" when empty); a
// column that does not decode reads as an empty list, never as an error.
// Not found is db::ErrNoRows; database errors come back unchanged.
//
// Thread-safety: holds only its querier; safe for concurrent use when the
// querier is a handle (the write handle).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"
#include "internal/model/draft.h"

namespace varlo::repo {

class Drafts {
 public:
  explicit Drafts(db::Querier& q) : q_(&q) {}

  // Inserts the record's content, reply context and server ids; updated_at
  // becomes now, pushed_at and unpushable_at "". Times and attachments of
  // the record are not stored.
  base::Status Create(const base::Context& ctx, const model::Draft& d);
  // Replaces the content and reply context of the draft with the record's ID
  // and lifts a block; account, server ids and pushed_at stay. An unknown id
  // changes nothing.
  base::Status Update(const base::Context& ctx, const model::Draft& d);
  // Moves the draft to another account, forgetting every server id and
  // marker; the attachment owner follows.
  base::Status SetAccount(const base::Context& ctx, std::string_view draft_id,
                          std::string_view account_id);

  // The draft with its attachments.
  base::Result<model::Draft> Get(const base::Context& ctx, std::string_view id);
  // Newest updated_at first, without attachments.
  base::Result<std::vector<model::Draft>> ListByAccount(const base::Context& ctx,
                                                        std::string_view account_id);
  // Without attachments; an empty id is not found without a query.
  base::Result<model::Draft> ByProviderMessageID(const base::Context& ctx,
                                                 std::string_view account_id,
                                                 std::string_view provider_message_id);
  base::Result<model::Draft> ByProviderDraftID(const base::Context& ctx,
                                               std::string_view account_id,
                                               std::string_view provider_draft_id);
  // Every account's dirty drafts, oldest updated_at first, blocked ones
  // included, without attachments.
  base::Result<std::vector<model::Draft>> ListDirty(const base::Context& ctx);

  // Records an upload: both server ids and the updated_at it uploaded.
  base::Status MarkPushed(const base::Context& ctx, std::string_view draft_id,
                          std::string_view provider_draft_id, std::string_view provider_message_id,
                          std::string_view pushed_at);
  // Blocks the draft, only while its updated_at still equals `updated_at`
  // (an edit since the refused upload gets its own attempt).
  base::Status MarkUnpushable(const base::Context& ctx, std::string_view draft_id,
                              std::string_view updated_at);
  base::Status SetProviderIDs(const base::Context& ctx, std::string_view draft_id,
                              std::string_view provider_draft_id,
                              std::string_view provider_message_id);
  // Deletes the draft and its attachment rows; the owner row and the files
  // stay.
  base::Status Delete(const base::Context& ctx, std::string_view id);

  // Inserts the row and changes the draft's updated_at, together; a draft
  // that does not exist fails on the reference.
  base::Status AddAttachment(const base::Context& ctx, const model::DraftAttachment& a);
  base::Result<model::DraftAttachment> GetAttachment(const base::Context& ctx, std::string_view id);
  base::Result<std::vector<model::DraftAttachment>> ListAttachments(const base::Context& ctx,
                                                                    std::string_view draft_id);
  // Deletes the row and changes its draft's updated_at, together; an unknown
  // id succeeds without change.
  base::Status DeleteAttachment(const base::Context& ctx, std::string_view id);
  // Inserts the owner row or points it at the account.
  base::Status RememberAttachmentOwner(const base::Context& ctx, std::string_view draft_id,
                                       std::string_view account_id);

 private:
  db::Querier* q_;
};

inline Drafts NewDrafts(db::Querier& q) { return Drafts(q); }

// The draft columns scanDraft reads, in its order, for "SELECT ... FROM
// drafts" (the draft mirrors read drafts the same way).
inline constexpr std::string_view kDraftColumns =
    "id, account_id, to_json, cc_json, bcc_json, subject, html, text, in_reply_to_message_id, "
    "references_json, thread_provider_id, provider_draft_id, reply_to_message_id, updated_at, "
    "provider_message_id, pushed_at, unpushable_at";

// Reads the current row of a query over kDraftColumns, decoding the JSON
// columns leniently.
base::Status scanDraft(db::Rows& rows, model::Draft& d);

// The first draft of a query over kDraftColumns; db::ErrNoRows when none.
base::Result<model::Draft> queryDraft(const base::Context& ctx, db::Querier& q,
                                      std::string_view sql, const db::Args& args);

}  // namespace varlo::repo
