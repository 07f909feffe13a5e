/*
 * Keeps an ordinary message row in step with a draft, tied to it by the draft's
 * provider_message_id. Write checks that the draft can be mirrored, settles that key, renders the
 * body, then stores the message, its body and its index entry before recomputing the thread.
 * MarkPushed later swaps the key for the server's id, or deletes the mirror when a message with
 * that id already exists. Each runs in one transaction and reports through an outcome string that
 * its lambda sets.
 */
#include "internal/repo/draft_mirrors.h"

#include <vector>

#include "internal/base/text.h"
#include "internal/idgen/idgen.h"
#include "internal/model/provider_id.h"
#include "internal/repo/drafts.h"
#include "internal/repo/messages.h"
#include "internal/repo/outbox.h"
#include "internal/repo/search.h"
#include "internal/repo/text.h"
#include "internal/repo/threads.h"

namespace varlo::repo {

namespace {

// The text the mirror is found by in local search: the sender's name and
// address, then every To and Cc name and address, each in its place even
// when empty.
std::string IndexParticipants(const model::Address& sender, const model::Draft& d) {
  std::vector<std::string_view> parts = {sender.Name, sender.Email};
  for (const auto* list : {&d.To, &d.Cc}) {
    for (const model::Address& a : *list) {
      parts.push_back(a.Name);
      parts.push_back(a.Email);
    }
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ' ';
    out.append(parts[i]);
  }
  return out;
}

// The message of the account with that provider id: (id, thread id), or
// none.
base::Result<std::optional<std::pair<std::string, std::string>>> FindMessage(
    const base::Context& ctx, db::Querier& q, std::string_view account_id,
    std::string_view provider_id) {
  std::pair<std::string, std::string> found;
  auto st =
      q.QueryRow(ctx, "SELECT id, thread_id FROM messages WHERE account_id = ? AND provider_id = ?",
                 account_id, provider_id)
          .Scan(found.first, found.second);
  // A missing row is an empty optional and not an error, so callers can branch on absence while
  // real database failures still end the transaction.
  if (!st) {
    if (base::Is(st.error(), db::ErrNoRows))
      return std::optional<std::pair<std::string, std::string>>();
    return st.error();
  }
  return std::optional<std::pair<std::string, std::string>>(std::move(found));
}

// The mirror message's row written from the draft: a new one with its
// thread and its place in the drafts folder, or the existing one updated.
struct mirrorRow {
  std::string message_id;
  std::string thread_id;
  bool created = false;
};

base::Result<mirrorRow> writeMirrorRow(const base::Context& ctx, db::Tx& tx, const model::Draft& d,
                                       const model::Address& sender, const std::string& provider_id,
                                       const std::string& folder_id, const DraftMirrorBody& body) {
  const std::string from_json = addressesToJSON({sender});
  const std::string to_json = addressesToJSON(d.To);
  const std::string cc_json = addressesToJSON(d.Cc);
  int64_t has_attachments = 0;
  TRY(tx.QueryRow(ctx, "SELECT EXISTS (SELECT 1 FROM draft_attachments WHERE draft_id = ?)", d.ID)
          .Scan(has_attachments));

  auto existing = TRY(FindMessage(ctx, tx, d.AccountID, provider_id));
  // The update goes by row id and sets neither the thread, the folder nor the unread and flagged
  // columns, so a mirror stays where it was first placed.
  if (existing) {
    TRY(tx.Exec(ctx,
                "UPDATE messages SET from_json = ?, to_json = ?, cc_json = ?, subject = ?, "
                "date = ?, snippet = ?, has_attachments = ? WHERE id = ?",
                from_json, to_json, cc_json, d.Subject, d.UpdatedAt, body.Snippet, has_attachments,
                existing->first));
    return mirrorRow{existing->first, existing->second, false};
  }
  model::Thread t;
  t.ID = idgen::New(idgen::kThread);
  t.AccountID = d.AccountID;
  t.ProviderID =
      d.ThreadProviderID.empty() ? model::LocalDraftThreadProviderID(d.ID) : d.ThreadProviderID;
  t.Subject = d.Subject;
  t.Snippet = body.Snippet;
  t.Participants = Participants({sender});
  t.LastMessageAt = d.UpdatedAt;
  t.MessageCount = 1;
  t.HasAttachments = has_attachments != 0;
  mirrorRow row;
  row.created = true;
  // The id returned here is used instead of t.ID, since a reply resolves to a thread that already
  // exists. The thread comes first because the message row stores its id.
  row.thread_id = TRY(ensureThread(ctx, tx, t));
  row.message_id = idgen::New(idgen::kMessage);
  TRY(tx.Exec(ctx,
              "INSERT INTO messages (id, account_id, thread_id, provider_id, message_id, "
              "from_json, to_json, cc_json, subject, date, snippet, unread, flagged, "
              "has_attachments) VALUES (?, ?, ?, ?, '', ?, ?, ?, ?, ?, ?, 0, 0, ?)",
              row.message_id, d.AccountID, row.thread_id, provider_id, from_json, to_json, cc_json,
              d.Subject, d.UpdatedAt, body.Snippet, has_attachments));
  TRY(tx.Exec(ctx, "INSERT INTO message_folders (message_id, folder_id) VALUES (?, ?)",
              row.message_id, folder_id));
  return row;
}

}  // namespace

base::Result<DraftMirrorWrite> DraftMirrors::Write(const base::Context& ctx,
                                                   std::string_view draft_id,
                                                   const DraftMirrorRender& render) {
  DraftMirrorWrite result;
  // The early returns below set an outcome and leave with Ok, and each comes before the first
  // write, so they change nothing.
  TRY(db::WithTx(ctx, *q_, [&](db::Tx& tx) -> base::Status {
    auto read =
        queryDraft(ctx, tx, "SELECT " + std::string(kDraftColumns) + " FROM drafts WHERE id = ?",
                   db::Args(draft_id));
    if (!read) {
      if (!base::Is(read.error(), db::ErrNoRows)) return read.error();
      result.Outcome = kDraftMirrorMissingDraft;
      return base::Ok();
    }
    const model::Draft& d = *read;

    // A draft being sent is not mirrored again.
    if (TRY(NewOutbox(tx).HasPendingSend(ctx, d.AccountID, d.ID))) {
      result.Outcome = kDraftMirrorSendPending;
      return base::Ok();
    }

    std::string folder_id;
    auto st =
        tx.QueryRow(ctx, "SELECT id FROM folders WHERE account_id = ? AND role = 'drafts' LIMIT 1",
                    d.AccountID)
            .Scan(folder_id);
    if (!st) {
      if (!base::Is(st.error(), db::ErrNoRows)) return st.error();
      result.Outcome = kDraftMirrorNoDraftsFolder;
      return base::Ok();
    }

    model::Address sender;
    TRY(tx.QueryRow(ctx, "SELECT display_name, email FROM accounts WHERE id = ?", d.AccountID)
            .Scan(sender.Name, sender.Email));

    std::string provider_id = d.ProviderMessageID;
    // The draft has no message id yet. Storing the local one lets the next Write find the same
    // row: draft d_1 gets varlo-local:draft:d_1.
    if (provider_id.empty()) {
      provider_id = model::LocalDraftMessageProviderID(d.ID);
      // Not a change of content: updated_at stays, so the draft stays clean.
      TRY(tx.Exec(ctx, "UPDATE drafts SET provider_message_id = ? WHERE id = ?", provider_id,
                  d.ID));
    }

    const DraftMirrorBody body = render(d);
    auto [message_id, thread_id, created] =
        TRY(writeMirrorRow(ctx, tx, d, sender, provider_id, folder_id, body));
    result.Outcome = created ? kDraftMirrorCreated : kDraftMirrorUpdated;

    // Needs the message id from the row written above. The upsert serves both outcomes: a first
    // write inserts, a later one replaces html and text.
    TRY(tx.Exec(ctx,
                "INSERT INTO message_bodies (message_id, html, text) VALUES (?, ?, ?) "
                "ON CONFLICT (message_id) DO UPDATE SET html = excluded.html, text = excluded.text",
                message_id, body.HTML, body.Text));
    TRY(tx.Exec(ctx, "UPDATE messages SET body_state = 'fetched' WHERE id = ?", message_id));

    // A body of nothing but white space gives search nothing to find, so the subject is indexed in
    // its place: text "  " with subject "Lunch?" indexes "Lunch?".
    const std::string& indexed_body =
        base::TrimUnicodeSpace(body.Text).empty() ? d.Subject : body.Text;
    TRY(indexMessage(ctx, tx, message_id, d.Subject, IndexParticipants(sender, d), indexed_body));
    // Runs after the message row is in its final state. An update has changed only that row, so
    // without this the thread would keep the old subject, date and attachment flag.
    TRY(recomputeThread(ctx, tx, thread_id));
    return base::Ok();
  }));
  return result;
}

base::Result<DraftMirrorRekeyOutcome> DraftMirrors::MarkPushed(const base::Context& ctx,
                                                               std::string_view draft_id,
                                                               std::string_view provider_draft_id,
                                                               std::string_view provider_message_id,
                                                               std::string_view pushed_at) {
  DraftMirrorRekeyOutcome outcome;
  TRY(db::WithTx(ctx, *q_, [&](db::Tx& tx) -> base::Status {
    std::string account_id, old_id;
    auto st = tx.QueryRow(ctx, "SELECT account_id, provider_message_id FROM drafts WHERE id = ?",
                          draft_id)
                  .Scan(account_id, old_id);
    if (!st) {
      if (!base::Is(st.error(), db::ErrNoRows)) return st.error();
      outcome = kDraftMirrorRekeyMissingDraft;
      return base::Ok();
    }
    // An upload that names no message id keeps the current one, which makes new_id equal old_id
    // and ends in unchanged below.
    const std::string new_id =
        provider_message_id.empty() ? old_id : std::string(provider_message_id);
    // Done before the mirror is looked at, so the upload is recorded under every outcome but
    // missing_draft.
    TRY(tx.Exec(ctx,
                "UPDATE drafts SET provider_draft_id = ?, provider_message_id = ?, pushed_at = ? "
                "WHERE id = ?",
                provider_draft_id, new_id, pushed_at, draft_id));

    // Move the mirror to the new id.
    if (old_id.empty() || old_id == new_id) {
      // An empty old id is covered here too, as there is then no key to find a mirror by.
      outcome = kDraftMirrorUnchanged;
      return base::Ok();
    }
    auto mirror = TRY(FindMessage(ctx, tx, account_id, old_id));
    if (!mirror) {
      outcome = kDraftMirrorNoMirror;
      return base::Ok();
    }
    // Looked up before the re-key, as otherwise two rows of the account would carry the same
    // provider id.
    auto server_copy = TRY(FindMessage(ctx, tx, account_id, new_id));
    if (server_copy) {
      // The recompute comes after both deletes because it must see the thread without the mirror.
      // It takes the mirror's own thread, which may differ from the one holding the server's copy.
      TRY(NewSearch(tx).DeleteMessage(ctx, mirror->first));
      TRY(tx.Exec(ctx, "DELETE FROM messages WHERE id = ?", mirror->first));
      TRY(recomputeThread(ctx, tx, mirror->second));
      outcome = kDraftMirrorMerged;
      return base::Ok();
    }
    // Only the key changes. The body, folder membership and index entry refer to the row's own id,
    // so they stay attached.
    TRY(tx.Exec(ctx, "UPDATE messages SET provider_id = ? WHERE id = ?", new_id, mirror->first));
    outcome = kDraftMirrorRekeyed;
    return base::Ok();
  }));
  return outcome;
}

}  // namespace varlo::repo
