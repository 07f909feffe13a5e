/*
 * Stores mail messages with their folder memberships, bodies and attachments in SQL tables, and
 * looks them up by local id, provider id, thread or folder. Methods run on the shared q_; those
 * that need several writes open a transaction from it and commit last, so an early return through
 * TRY leaves no half-made change. Lists of ids become bound parameters through placeholders, and
 * some calls split long lists with db::Chunks. A provider id is matched together with its account,
 * because that pair identifies a message.
 */
#include "internal/repo/messages.h"

#include <algorithm>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"

namespace varlo::repo {

namespace {

// Upserts from sync never touch the row's id, Bcc or body state: a message
// stored again keeps its fetched body and its local id.
constexpr std::string_view kInsertMessage =
    "INSERT INTO messages (id, account_id, thread_id, provider_id, message_id, from_json, "
    "to_json, cc_json, subject, date, snippet, unread, flagged, has_attachments) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// Appended to kInsertMessage. The conflict target is the account and provider id pair, and
// RETURNING id hands back the local id of the row that was kept, which may differ from the id in
// the values.
constexpr std::string_view kUpsertTail =
    " ON CONFLICT (account_id, provider_id) DO UPDATE SET thread_id = excluded.thread_id, "
    "message_id = excluded.message_id, from_json = excluded.from_json, "
    "to_json = excluded.to_json, cc_json = excluded.cc_json, subject = excluded.subject, "
    "date = excluded.date, snippet = excluded.snippet, unread = excluded.unread, "
    "flagged = excluded.flagged, has_attachments = excluded.has_attachments RETURNING id";

// The order must match the Scan calls in ScanAttachment and GetAttachment, which read by position.
constexpr std::string_view kAttachmentColumns =
    "id, message_id, provider_part_id, content_id, filename, mime_type, size, local_path";

base::Status ScanAttachment(db::Rows& rows, model::Attachment& a) {
  return rows.Scan(a.ID, a.MessageID, a.ProviderPartID, a.ContentID, a.Filename, a.MimeType, a.Size,
                   a.LocalPath);
}

// Reads one text column of every row.
template <class... T>
base::Result<std::vector<std::string>> QueryStrings(const base::Context& ctx, db::Querier& q,
                                                    std::string_view sql, const T&... args) {
  db::Rows rows = TRY(q.Query(ctx, sql, args...));
  std::vector<std::string> out;
  while (rows.Next()) {
    std::string s;
    TRY(rows.Scan(s));
    out.push_back(std::move(s));
  }
  // Next also returns false on a failure, so without this check a broken read would pass for a
  // shorter list.
  TRY(rows.Err());
  return out;
}

// Splits "a,b,c" (group_concat of local ids, which hold no comma).
std::vector<std::string> SplitIDs(std::string_view text) {
  std::vector<std::string> out;
  // "a,b" gives a, then b when no comma is left. Empty text skips the loop and gives an empty list
  // rather than one empty id, which matters for messages in no folder.
  while (!text.empty()) {
    size_t comma = text.find(',');
    out.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// A provider id that Microsoft Graph gives a message found by server search.
// Compared as a byte range so the (account_id, provider_id) index serves it.
constexpr std::string_view kIsGraphSearchCopyID =
    "(c.provider_id >= 'AQMk' AND c.provider_id < 'AQMl')";
// The negation of the range above, with alias k for the kept copy; GraphSearchCopyProviderIDs must
// use the aliases c and k for both to fit. The upper bound AQMl ends the range right after the
// prefix AQMk: AQMkAD falls inside, AAMkAD and AQMl fall outside.
constexpr std::string_view kIsKeptCopyID =
    "NOT (k.provider_id >= 'AQMk' AND k.provider_id < 'AQMl')";

}  // namespace

// ---- shared helpers ----

std::string addressesToJSON(const std::vector<model::Address>& addresses) {
  // The record's own writer gives the stored form: {"name","email"} in order.
  return base::EncodeJSON(nlohmann::ordered_json(addresses));
}

// Text that does not decode gives an empty list, so one bad address column does not stop its
// message from loading.
std::vector<model::Address> addressesFromJSON(std::string_view text) {
  auto decoded = base::DecodeJSON<std::vector<model::Address>>(text);
  if (!decoded) return {};
  return std::move(*decoded);
}

// For n = 3 this gives ?,?,?. For 0 it gives an empty string, so callers return early on empty
// lists or loop over chunks.
std::string placeholders(size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += '?';
  }
  return out;
}

// ---- rows ----

base::Status Messages::write(const base::Context& ctx, const model::Message& m, bool upsert) {
  db::Tx tx = TRY(q_->Begin(ctx));
  // Values follow the column order of kInsertMessage; a column added there needs its value at the
  // same place here.
  db::Args row(m.ID, m.AccountID, m.ThreadID, m.ProviderID, m.MessageID, addressesToJSON(m.From),
               addressesToJSON(m.To), addressesToJSON(m.Cc), m.Subject, m.Date, m.Snippet, m.Unread,
               m.Flagged, m.HasAttachments);
  // Memberships below use this id. On an upsert it is replaced by the returned one: if the row is
  // stored as x1 and m.ID is x2, the folders must go to x1, since x2 was not stored.
  std::string id = m.ID;
  if (upsert) {
    db::Rows rows =
        TRY(tx.QueryArgs(ctx, std::string(kInsertMessage) + std::string(kUpsertTail), row));
    // The upsert is expected to return a row. No row without a read error is reported as
    // ErrNoRows, rather than going on with an id that may not exist.
    if (!rows.Next()) {
      TRY(rows.Err());
      return db::ErrNoRows;
    }
    TRY(rows.Scan(id));
    rows.Close();
    // The incoming folders replace the stored ones. Without this delete, a folder the message
    // already had would count as listed twice and fail the insert below, and folders it has left
    // would remain.
    TRY(tx.Exec(ctx, "DELETE FROM message_folders WHERE message_id = ?", id));
  } else {
    TRY(tx.ExecArgs(ctx, kInsertMessage, row));
  }
  if (!m.FolderIDs.empty()) {
    // A plain insert: a folder that does not exist, or one listed twice,
    // fails the statement and with it the whole write.
    std::string sql = "INSERT INTO message_folders (message_id, folder_id) VALUES ";
    db::Args args;
    for (size_t i = 0; i < m.FolderIDs.size(); ++i) {
      // Two folders f1 and f2 give (?, ?), (?, ?) with the arguments id, f1, id, f2.
      sql += i ? ", (?, ?)" : "(?, ?)";
      args.Add(id).Add(m.FolderIDs[i]);
    }
    TRY(tx.ExecArgs(ctx, sql, args));
  }
  TRY(tx.Commit());
  return base::Ok();
}

base::Status Messages::Insert(const base::Context& ctx, const model::Message& m) {
  return write(ctx, m, /*upsert=*/false);
}

base::Status Messages::Upsert(const base::Context& ctx, const model::Message& m) {
  return write(ctx, m, /*upsert=*/true);
}

base::Status Messages::DeleteByProviderIDs(const base::Context& ctx, std::string_view account_id,
                                           const std::vector<std::string>& provider_ids) {
  if (provider_ids.empty()) return base::Ok();
  // One transaction spans the chunks, so a failure in a later chunk undoes the earlier deletes.
  // Ids that match no row are passed over.
  db::Tx tx = TRY(q_->Begin(ctx));
  for (std::span<const std::string> chunk : db::Chunks(provider_ids)) {
    TRY(tx.Exec(ctx,
                "DELETE FROM messages WHERE account_id = ? AND provider_id IN (" +
                    placeholders(chunk.size()) + ")",
                account_id, chunk));
  }
  TRY(tx.Commit());
  return base::Ok();
}

// ---- lookups ----

base::Result<std::vector<std::string>> Messages::ThreadIDsByProviderIDs(
    const base::Context& ctx, std::string_view account_id,
    const std::vector<std::string>& provider_ids) {
  std::vector<std::string> out;
  if (provider_ids.empty()) return out;
  // The query promises no row order, so rows are collected here first and the result is then built
  // by walking provider_ids.
  std::unordered_map<std::string, std::string> thread_of;
  db::Rows rows = TRY(q_->Query(ctx,
                                "SELECT provider_id, thread_id FROM messages WHERE account_id = ? "
                                "AND provider_id IN (" +
                                    placeholders(provider_ids.size()) + ")",
                                account_id, provider_ids));
  while (rows.Next()) {
    std::string provider_id, thread_id;
    TRY(rows.Scan(provider_id, thread_id));
    thread_of.emplace(std::move(provider_id), std::move(thread_id));
  }
  TRY(rows.Err());
  std::unordered_set<std::string> emitted;
  for (const std::string& p : provider_ids) {
    auto it = thread_of.find(p);
    // insert reports false for a thread already emitted. With p1 in tA, p2 unknown, p3 in tB and
    // p4 in tA, the result is tA, tB.
    if (it != thread_of.end() && emitted.insert(it->second).second) out.push_back(it->second);
  }
  return out;
}

base::Result<std::set<std::string>> Messages::ExistingProviderIDs(
    const base::Context& ctx, std::string_view account_id,
    const std::vector<std::string>& provider_ids) {
  std::set<std::string> out;
  if (provider_ids.empty()) return out;
  std::vector<std::string> found = TRY(
      QueryStrings(ctx, *q_,
                   "SELECT provider_id FROM messages WHERE account_id = ? AND provider_id IN (" +
                       placeholders(provider_ids.size()) + ")",
                   account_id, provider_ids));
  out.insert(std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  return out;
}

base::Result<std::vector<std::string>> Messages::ProviderIDsInFolder(const base::Context& ctx,
                                                                     std::string_view folder_id) {
  return QueryStrings(ctx, *q_,
                      "SELECT m.provider_id FROM message_folders mf "
                      "JOIN messages m ON m.id = mf.message_id WHERE mf.folder_id = ? "
                      "ORDER BY m.date",
                      folder_id);
}

base::Result<std::vector<std::string>> Messages::GetProviderIDsByThread(
    const base::Context& ctx, std::string_view thread_id) {
  return QueryStrings(
      ctx, *q_, "SELECT provider_id FROM messages WHERE thread_id = ? ORDER BY date", thread_id);
}

base::Result<std::string> Messages::IDByProvider(const base::Context& ctx,
                                                 std::string_view account_id,
                                                 std::string_view provider_id) {
  // No matching row comes back as the error from Scan, unlike in RFCMessageID, which turns it into
  // an empty result.
  std::string id;
  TRY(q_->QueryRow(ctx, "SELECT id FROM messages WHERE account_id = ? AND provider_id = ?",
                   account_id, provider_id)
          .Scan(id));
  return id;
}

base::Result<std::pair<std::string, std::string>> Messages::ProviderAndAccount(
    const base::Context& ctx, std::string_view id) {
  std::pair<std::string, std::string> out;
  TRY(q_->QueryRow(ctx, "SELECT provider_id, account_id FROM messages WHERE id = ?", id)
          .Scan(out.first, out.second));
  return out;
}

base::Result<std::pair<std::string, std::string>> Messages::ThreadAndAccount(
    const base::Context& ctx, std::string_view id) {
  std::pair<std::string, std::string> out;
  TRY(q_->QueryRow(ctx, "SELECT thread_id, account_id FROM messages WHERE id = ?", id)
          .Scan(out.first, out.second));
  return out;
}

base::Result<std::string> Messages::RFCMessageID(const base::Context& ctx, std::string_view id) {
  std::string message_id;
  auto st = q_->QueryRow(ctx, "SELECT message_id FROM messages WHERE id = ?", id).Scan(message_id);
  // A missing message yields an empty string and other errors are passed on, so callers cannot
  // tell an unknown id from a message stored with an empty message_id.
  if (!st && !base::Is(st.error(), db::ErrNoRows)) return st.error();
  return message_id;
}

base::Result<std::vector<model::Message>> Messages::ListByThread(const base::Context& ctx,
                                                                 std::string_view thread_id) {
  // The left join keeps messages that sit in no folder; for them group_concat gives NULL, which
  // COALESCE turns into the empty text SplitIDs expects. Grouping by m.id folds a message's
  // memberships into one row.
  db::Rows rows = TRY(
      q_->Query(ctx,
                "SELECT m.id, m.account_id, m.thread_id, m.provider_id, m.message_id, m.from_json, "
                "m.to_json, m.cc_json, m.subject, m.date, m.snippet, m.unread, m.flagged, "
                "m.has_attachments, COALESCE(group_concat(mf.folder_id), '') "
                "FROM messages m LEFT JOIN message_folders mf ON mf.message_id = m.id "
                "WHERE m.thread_id = ? GROUP BY m.id ORDER BY m.date",
                thread_id));
  std::vector<model::Message> out;
  while (rows.Next()) {
    model::Message m;
    std::string from, to, cc, folders;
    TRY(rows.Scan(m.ID, m.AccountID, m.ThreadID, m.ProviderID, m.MessageID, from, to, cc, m.Subject,
                  m.Date, m.Snippet, m.Unread, m.Flagged, m.HasAttachments, folders));
    m.From = addressesFromJSON(from);
    m.To = addressesFromJSON(to);
    m.Cc = addressesFromJSON(cc);
    m.FolderIDs = SplitIDs(folders);
    // group_concat promises no order here, so sorting makes equal folder sets compare equal:
    // "f_lab,f_in" becomes f_in, f_lab.
    std::sort(m.FolderIDs.begin(), m.FolderIDs.end());
    out.push_back(std::move(m));
  }
  TRY(rows.Err());
  return out;
}

// ---- bodies ----

base::Status Messages::SetBody(const base::Context& ctx, const model::MessageBody& body) {
  // The body and the fetched mark are committed together, so body_state does not claim a body that
  // was not saved. Storing a body again overwrites the old one.
  db::Tx tx = TRY(q_->Begin(ctx));
  TRY(tx.Exec(ctx,
              "INSERT INTO message_bodies (message_id, html, text) VALUES (?, ?, ?) "
              "ON CONFLICT (message_id) DO UPDATE SET html = excluded.html, text = excluded.text",
              body.MessageID, body.HTML, body.Text));
  TRY(tx.Exec(ctx, "UPDATE messages SET body_state = 'fetched' WHERE id = ?", body.MessageID));
  TRY(tx.Commit());
  return base::Ok();
}

base::Result<model::MessageBody> Messages::GetBody(const base::Context& ctx, std::string_view id) {
  model::MessageBody body;
  body.MessageID = std::string(id);
  auto st = q_->QueryRow(ctx, "SELECT html, text FROM message_bodies WHERE message_id = ?", id)
                .Scan(body.HTML, body.Text);
  // A message without a stored body is not an error: the result carries its id with html and text
  // left empty.
  if (!st && !base::Is(st.error(), db::ErrNoRows)) return st.error();
  return body;
}

// ---- attachments ----

base::Status Messages::ReplaceAttachments(const base::Context& ctx, std::string_view message_id,
                                          const std::vector<model::Attachment>& attachments) {
  // Stored rows are matched to the new list by provider part id. With parts 1 and 2 stored and 2
  // and 3 passed in, 2 is updated, 3 inserted and 1 deleted; an empty list removes every
  // attachment of the message.
  db::Tx tx = TRY(q_->Begin(ctx));
  std::unordered_map<std::string, std::string> existing;  // provider part id -> attachment id
  {
    db::Rows rows = TRY(tx.Query(
        ctx, "SELECT provider_part_id, id FROM attachments WHERE message_id = ?", message_id));
    while (rows.Next()) {
      std::string part, id;
      TRY(rows.Scan(part, id));
      existing.emplace(std::move(part), std::move(id));
    }
    TRY(rows.Err());
  }
  std::unordered_set<std::string> seen;
  for (const model::Attachment& a : attachments) {
    seen.insert(a.ProviderPartID);
    auto it = existing.find(a.ProviderPartID);
    if (it != existing.end()) {
      // The row keeps its id and local path, so a downloaded file stays
      // attached to it.
      TRY(tx.Exec(ctx,
                  "UPDATE attachments SET content_id = ?, filename = ?, mime_type = ?, size = ? "
                  "WHERE id = ?",
                  a.ContentID, a.Filename, a.MimeType, a.Size, it->second));
    } else {
      TRY(tx.Exec(ctx,
                  "INSERT INTO attachments (id, message_id, provider_part_id, content_id, "
                  "filename, mime_type, size, local_path) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                  a.ID, message_id, a.ProviderPartID, a.ContentID, a.Filename, a.MimeType, a.Size,
                  a.LocalPath));
    }
  }
  // existing still holds just the rows found at the start, so rows inserted above cannot be
  // deleted here.
  for (const auto& [part, id] : existing) {
    if (!seen.contains(part)) TRY(tx.Exec(ctx, "DELETE FROM attachments WHERE id = ?", id));
  }
  TRY(tx.Commit());
  return base::Ok();
}

base::Result<std::vector<model::Attachment>> Messages::ListAttachments(
    const base::Context& ctx, std::string_view message_id) {
  // Updating an attachment leaves its rowid alone, so it keeps its place in the list when
  // ReplaceAttachments runs again.
  db::Rows rows = TRY(q_->Query(ctx,
                                "SELECT " + std::string(kAttachmentColumns) +
                                    " FROM attachments WHERE message_id = ? ORDER BY rowid",
                                message_id));
  std::vector<model::Attachment> out;
  while (rows.Next()) {
    model::Attachment a;
    TRY(ScanAttachment(rows, a));
    out.push_back(std::move(a));
  }
  TRY(rows.Err());
  return out;
}

base::Result<model::Attachment> Messages::GetAttachment(const base::Context& ctx,
                                                        std::string_view id) {
  model::Attachment a;
  TRY(q_->QueryRow(
            ctx, "SELECT " + std::string(kAttachmentColumns) + " FROM attachments WHERE id = ?", id)
          .Scan(a.ID, a.MessageID, a.ProviderPartID, a.ContentID, a.Filename, a.MimeType, a.Size,
                a.LocalPath));
  return a;
}

base::Status Messages::SetAttachmentLocalPath(const base::Context& ctx, std::string_view id,
                                              std::string_view local_path) {
  // The number of changed rows is not checked here, so an id that matches nothing is not reported.
  TRY(q_->Exec(ctx, "UPDATE attachments SET local_path = ? WHERE id = ?", local_path, id));
  return base::Ok();
}

// ---- coverage and server search lookups ----

base::Result<std::map<std::string, base::Time>> Messages::DatesByProviderIDs(
    const base::Context& ctx, std::string_view account_id,
    const std::vector<std::string>& provider_ids) {
  std::map<std::string, base::Time> out;
  if (provider_ids.empty()) return out;
  db::Rows rows = TRY(q_->Query(ctx,
                                "SELECT provider_id, date FROM messages WHERE account_id = ? AND "
                                "provider_id IN (" +
                                    placeholders(provider_ids.size()) + ")",
                                account_id, provider_ids));
  while (rows.Next()) {
    std::string provider_id, date;
    TRY(rows.Scan(provider_id, date));
    // A date that does not parse is skipped, so an absent key means either an unknown id or an
    // unreadable date.
    if (auto t = base::ParseRFC3339(date)) out.emplace(std::move(provider_id), *t);
  }
  TRY(rows.Err());
  return out;
}

base::Result<std::set<std::string>> Messages::ExistingMessageIDs(
    const base::Context& ctx, std::string_view account_id,
    const std::vector<std::string>& message_ids) {
  std::set<std::string> out;
  std::vector<std::string> wanted;
  for (const std::string& id : message_ids) {
    // An empty id would match unrelated messages that have none, so blanks are dropped before the
    // query. A list of blanks then counts as empty.
    if (!id.empty()) wanted.push_back(id);
  }
  if (wanted.empty()) return out;
  std::vector<std::string> found =
      TRY(QueryStrings(ctx, *q_,
                       "SELECT DISTINCT message_id FROM messages WHERE account_id = ? AND "
                       "message_id IN (" +
                           placeholders(wanted.size()) + ")",
                       account_id, wanted));
  out.insert(std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  return out;
}

base::Result<std::vector<std::string>> Messages::GraphSearchCopyProviderIDs(
    const base::Context& ctx, std::string_view account_id,
    const std::optional<std::vector<std::string>>& thread_ids) {
  // Finds search copies that have a kept twin: same account, thread and message_id, but a provider
  // id outside the AQMk range. With AQMkX and AAMkY sharing one message_id in a thread, AQMkX is
  // returned; without AAMkY it is not, since there is then no kept copy. Blank message_id values
  // are excluded, as they would pair unrelated messages.
  std::string sql = "SELECT c.provider_id FROM messages c WHERE c.account_id = ? AND ";
  sql += kIsGraphSearchCopyID;
  sql +=
      " AND c.message_id <> '' AND EXISTS (SELECT 1 FROM messages k "
      "WHERE k.thread_id = c.thread_id AND k.account_id = c.account_id "
      "AND k.message_id = c.message_id AND ";
  sql += kIsKeptCopyID;
  sql += ")";
  // No value means the whole account, in one query sorted by provider id.
  if (!thread_ids) return QueryStrings(ctx, *q_, sql + " ORDER BY c.provider_id", account_id);

  std::vector<std::string> out;
  for (std::span<const std::string> chunk : db::Chunks(*thread_ids)) {
    std::vector<std::string> part = TRY(QueryStrings(
        ctx, *q_,
        sql + " AND c.thread_id IN (" + placeholders(chunk.size()) + ") ORDER BY c.provider_id",
        account_id, chunk));
    // Sorting holds within a chunk, not across the joined list.
    out.insert(out.end(), std::make_move_iterator(part.begin()),
               std::make_move_iterator(part.end()));
  }
  return out;
}

}  // namespace varlo::repo
