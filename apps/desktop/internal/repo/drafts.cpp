/*
 * Turns draft records into rows and back through SQL on one shared querier. Reads of drafts go
 * through scanDraft, either one row by way of queryDraft or many by way of ListDrafts, and both
 * depend on kDraftColumns for the column order. Changes of content or account append kTouch to
 * their UPDATE, while the methods that record upload results leave updated_at alone; comparing it
 * with pushed_at is what finds the drafts still to upload. Attachment changes pair their row with
 * that touch in one transaction, so neither is stored without the other.
 */
#include "internal/repo/drafts.h"

#include "internal/repo/jsonlist.h"
#include "internal/repo/messages.h"

namespace varlo::repo {

namespace {

// The new updated_at of a change of content: now, but at least one second
// after the previous value. Times have whole seconds, so without the step an
// edit in the same second as the upload that read the draft would compare
// equal to the pushed_at that upload records, and the edit would never be
// uploaded. A stored value that is not a time does not hold the clock back.
constexpr std::string_view kTouch =
    "updated_at = MAX(strftime('%Y-%m-%dT%H:%M:%SZ', 'now'), "
    "COALESCE(strftime('%Y-%m-%dT%H:%M:%SZ', updated_at, '+1 second'), ''))";

std::string stringsToJSON(const std::vector<std::string>& items) { return EncodeStringList(items); }

// Text that does not decode gives an empty list, so one bad column does not make the whole draft
// unreadable. A caller that reads such a draft and passes it to Update stores the empty list over
// the bad text.
std::vector<std::string> stringsFromJSON(std::string_view text) {
  auto decoded = DecodeStringList(text);
  if (!decoded) return {};
  return std::move(*decoded);
}

// The SQL must select kDraftColumns. An error from any row drops the drafts already gathered, so
// callers get the full list or an error.
base::Result<std::vector<model::Draft>> ListDrafts(const base::Context& ctx, db::Querier& q,
                                                   const std::string& sql, const db::Args& args) {
  auto rows = TRY(q.QueryArgs(ctx, sql, args));
  std::vector<model::Draft> out;
  while (rows.Next()) {
    model::Draft d;
    TRY(scanDraft(rows, d));
    out.push_back(std::move(d));
  }
  // Next also returns false when the query breaks off, so without this check a cut-off list would
  // pass for a complete one.
  TRY(rows.Err());
  return out;
}

// AddAttachment, GetAttachment and ScanAttachment each list the fields in this order by hand, so a
// new or moved column has to change in all of them together.
constexpr std::string_view kAttachmentColumns =
    "id, draft_id, filename, mime_type, size, local_path";

base::Status ScanAttachment(db::Rows& rows, model::DraftAttachment& a) {
  return rows.Scan(a.ID, a.DraftID, a.Filename, a.MimeType, a.Size, a.LocalPath);
}

}  // namespace

// Scan fills by position, so these targets must stay in step with kDraftColumns. Attachments are
// not touched here; Get adds them.
base::Status scanDraft(db::Rows& rows, model::Draft& d) {
  std::string to, cc, bcc, refs;
  TRY(rows.Scan(d.ID, d.AccountID, to, cc, bcc, d.Subject, d.HTML, d.Text, d.InReplyToMessageID,
                refs, d.ThreadProviderID, d.ProviderDraftID, d.ReplyToMessageID, d.UpdatedAt,
                d.ProviderMessageID, d.PushedAt, d.UnpushableAt));
  d.To = addressesFromJSON(to);
  d.Cc = addressesFromJSON(cc);
  d.Bcc = addressesFromJSON(bcc);
  d.References = stringsFromJSON(refs);
  return base::Ok();
}

base::Result<model::Draft> queryDraft(const base::Context& ctx, db::Querier& q,
                                      std::string_view sql, const db::Args& args) {
  auto rows = TRY(q.QueryArgs(ctx, sql, args));
  // No row can mean an empty result or a failed query. Err is asked first, so a database error is
  // not reported as a draft that does not exist.
  if (!rows.Next()) {
    TRY(rows.Err());
    return db::ErrNoRows;
  }
  model::Draft d;
  TRY(scanDraft(rows, d));
  // Just the first row is wanted, so the rows are closed here instead of being read to their end.
  // Get starts its attachment query right after this.
  rows.Close();
  return d;
}

// The statement leaves out updated_at, pushed_at and unpushable_at, so the table's defaults fill
// them whatever the record holds.
base::Status Drafts::Create(const base::Context& ctx, const model::Draft& d) {
  TRY(q_->Exec(ctx,
               "INSERT INTO drafts (id, account_id, to_json, cc_json, bcc_json, subject, html, "
               "text, in_reply_to_message_id, references_json, thread_provider_id, "
               "provider_draft_id, reply_to_message_id, provider_message_id) "
               "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
               d.ID, d.AccountID, addressesToJSON(d.To), addressesToJSON(d.Cc),
               addressesToJSON(d.Bcc), d.Subject, d.HTML, d.Text, d.InReplyToMessageID,
               stringsToJSON(d.References), d.ThreadProviderID, d.ProviderDraftID,
               d.ReplyToMessageID, d.ProviderMessageID));
  return base::Ok();
}

// Clearing unpushable_at and moving updated_at in the same statement makes new content eligible
// for upload at once. provider_draft_id and provider_message_id are left out on purpose of the
// statement, so the values in the record for them are ignored.
base::Status Drafts::Update(const base::Context& ctx, const model::Draft& d) {
  TRY(q_->Exec(ctx,
               "UPDATE drafts SET to_json = ?, cc_json = ?, bcc_json = ?, subject = ?, html = ?, "
               "text = ?, in_reply_to_message_id = ?, references_json = ?, "
               "thread_provider_id = ?, reply_to_message_id = ?, unpushable_at = '', " +
                   std::string(kTouch) + " WHERE id = ?",
               addressesToJSON(d.To), addressesToJSON(d.Cc), addressesToJSON(d.Bcc), d.Subject,
               d.HTML, d.Text, d.InReplyToMessageID, stringsToJSON(d.References),
               d.ThreadProviderID, d.ReplyToMessageID, d.ID));
  return base::Ok();
}

// The server ids belong to the old account, so they are cleared with the move. An empty pushed_at
// sorts before every time, which makes the draft dirty under its new account even if it had just
// been uploaded.
base::Status Drafts::SetAccount(const base::Context& ctx, std::string_view draft_id,
                                std::string_view account_id) {
  TRY(q_->Exec(ctx,
               "UPDATE drafts SET account_id = ?, provider_draft_id = '', "
               "provider_message_id = '', pushed_at = '', unpushable_at = '', " +
                   std::string(kTouch) + " WHERE id = ?",
               account_id, draft_id));
  return base::Ok();
}

base::Result<model::Draft> Drafts::Get(const base::Context& ctx, std::string_view id) {
  model::Draft d =
      TRY(queryDraft(ctx, *q_, "SELECT " + std::string(kDraftColumns) + " FROM drafts WHERE id = ?",
                     db::Args(id)));
  d.Attachments = TRY(ListAttachments(ctx, id));
  return d;
}

base::Result<std::vector<model::Draft>> Drafts::ListByAccount(const base::Context& ctx,
                                                              std::string_view account_id) {
  return ListDrafts(ctx, *q_,
                    "SELECT " + std::string(kDraftColumns) +
                        " FROM drafts WHERE account_id = ? ORDER BY updated_at DESC",
                    db::Args(account_id));
}

base::Result<model::Draft> Drafts::ByProviderMessageID(const base::Context& ctx,
                                                       std::string_view account_id,
                                                       std::string_view provider_message_id) {
  // Drafts without a server id store an empty string, so a query for one would return an arbitrary
  // draft of that kind.
  if (provider_message_id.empty()) return db::ErrNoRows;
  return queryDraft(ctx, *q_,
                    "SELECT " + std::string(kDraftColumns) +
                        " FROM drafts WHERE account_id = ? AND provider_message_id = ? LIMIT 1",
                    db::Args(account_id, provider_message_id));
}

base::Result<model::Draft> Drafts::ByProviderDraftID(const base::Context& ctx,
                                                     std::string_view account_id,
                                                     std::string_view provider_draft_id) {
  // The same guard as in ByProviderMessageID: an empty id would match drafts that have no server
  // draft yet.
  if (provider_draft_id.empty()) return db::ErrNoRows;
  return queryDraft(ctx, *q_,
                    "SELECT " + std::string(kDraftColumns) +
                        " FROM drafts WHERE account_id = ? AND provider_draft_id = ? LIMIT 1",
                    db::Args(account_id, provider_draft_id));
}

// The times are compared as text, which works because they share one fixed-width form. For
// example, 2024-05-02T10:00:01Z is greater than 2024-05-02T10:00:00Z, and both are greater than
// the empty pushed_at of a new draft.
base::Result<std::vector<model::Draft>> Drafts::ListDirty(const base::Context& ctx) {
  return ListDrafts(ctx, *q_,
                    "SELECT " + std::string(kDraftColumns) +
                        " FROM drafts WHERE updated_at > pushed_at ORDER BY updated_at",
                    db::Args());
}

// pushed_at must be the updated_at read before the upload, not the time it finished. If the upload
// read 10:00:00 and an edit meanwhile moved the draft to 10:00:01, recording 10:00:00 keeps that
// edit dirty.
base::Status Drafts::MarkPushed(const base::Context& ctx, std::string_view draft_id,
                                std::string_view provider_draft_id,
                                std::string_view provider_message_id, std::string_view pushed_at) {
  TRY(q_->Exec(ctx,
               "UPDATE drafts SET provider_draft_id = ?, provider_message_id = ?, pushed_at = ? "
               "WHERE id = ?",
               provider_draft_id, provider_message_id, pushed_at, draft_id));
  return base::Ok();
}

// The condition on updated_at makes check and write one step. When an edit has moved the time on,
// no row matches, and the call still returns Ok.
base::Status Drafts::MarkUnpushable(const base::Context& ctx, std::string_view draft_id,
                                    std::string_view updated_at) {
  TRY(q_->Exec(ctx, "UPDATE drafts SET unpushable_at = ? WHERE id = ? AND updated_at = ?",
               updated_at, draft_id, updated_at));
  return base::Ok();
}

// Leaves updated_at and pushed_at as they are, so a dirty draft stays dirty and a pushed one stays
// pushed.
base::Status Drafts::SetProviderIDs(const base::Context& ctx, std::string_view draft_id,
                                    std::string_view provider_draft_id,
                                    std::string_view provider_message_id) {
  TRY(q_->Exec(ctx, "UPDATE drafts SET provider_draft_id = ?, provider_message_id = ? WHERE id = ?",
               provider_draft_id, provider_message_id, draft_id));
  return base::Ok();
}

base::Status Drafts::Delete(const base::Context& ctx, std::string_view id) {
  TRY(q_->Exec(ctx, "DELETE FROM drafts WHERE id = ?", id));
  return base::Ok();
}

// The insert comes first, so a missing draft fails there and the transaction stores nothing.
// unpushable_at is not changed, so a blocked draft stays blocked.
base::Status Drafts::AddAttachment(const base::Context& ctx, const model::DraftAttachment& a) {
  return db::WithTx(ctx, *q_, [&](db::Tx& tx) -> base::Status {
    TRY(tx.Exec(ctx,
                "INSERT INTO draft_attachments (" + std::string(kAttachmentColumns) +
                    ") VALUES (?, ?, ?, ?, ?, ?)",
                a.ID, a.DraftID, a.Filename, a.MimeType, a.Size, a.LocalPath));
    TRY(tx.Exec(ctx, "UPDATE drafts SET " + std::string(kTouch) + " WHERE id = ?", a.DraftID));
    return base::Ok();
  });
}

base::Result<model::DraftAttachment> Drafts::GetAttachment(const base::Context& ctx,
                                                           std::string_view id) {
  model::DraftAttachment a;
  TRY(q_->QueryRow(
            ctx,
            "SELECT " + std::string(kAttachmentColumns) + " FROM draft_attachments WHERE id = ?",
            id)
          .Scan(a.ID, a.DraftID, a.Filename, a.MimeType, a.Size, a.LocalPath));
  return a;
}

// Ordering by rowid returns the attachments in the order they were added.
base::Result<std::vector<model::DraftAttachment>> Drafts::ListAttachments(
    const base::Context& ctx, std::string_view draft_id) {
  auto rows = TRY(q_->Query(ctx,
                            "SELECT " + std::string(kAttachmentColumns) +
                                " FROM draft_attachments WHERE draft_id = ? ORDER BY rowid",
                            draft_id));
  std::vector<model::DraftAttachment> out;
  while (rows.Next()) {
    model::DraftAttachment a;
    TRY(ScanAttachment(rows, a));
    out.push_back(std::move(a));
  }
  TRY(rows.Err());
  return out;
}

// The draft id has to be read before the delete, since the attachment row is the only place here
// that links the two.
base::Status Drafts::DeleteAttachment(const base::Context& ctx, std::string_view id) {
  return db::WithTx(ctx, *q_, [&](db::Tx& tx) -> base::Status {
    std::string draft_id;
    auto st =
        tx.QueryRow(ctx, "SELECT draft_id FROM draft_attachments WHERE id = ?", id).Scan(draft_id);
    if (!st) {
      // With no such row there is no draft to touch, so the transaction ends without a write and
      // repeated deletes succeed.
      if (base::Is(st.error(), db::ErrNoRows)) return base::Ok();
      return st.error();
    }
    TRY(tx.Exec(ctx, "DELETE FROM draft_attachments WHERE id = ?", id));
    TRY(tx.Exec(ctx, "UPDATE drafts SET " + std::string(kTouch) + " WHERE id = ?", draft_id));
    return base::Ok();
  });
}

// There is one row per draft_id, and a second call overwrites its account. The draft itself need
// not exist, so an owner can be recorded for one already deleted.
base::Status Drafts::RememberAttachmentOwner(const base::Context& ctx, std::string_view draft_id,
                                             std::string_view account_id) {
  TRY(q_->Exec(ctx,
               "INSERT INTO draft_attachment_owners (draft_id, account_id) VALUES (?, ?) "
               "ON CONFLICT (draft_id) DO UPDATE SET account_id = excluded.account_id",
               draft_id, account_id));
  return base::Ok();
}

}  // namespace varlo::repo
