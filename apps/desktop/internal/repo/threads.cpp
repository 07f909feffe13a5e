#include "internal/repo/threads.h"

#include <span>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/model/folder.h"
#include "internal/repo/cursor.h"
#include "internal/repo/messages.h"

namespace varlo::repo {

namespace {

constexpr std::string_view kListCursorKind = "l";
constexpr int64_t kDefaultListLimit = 100;

// The stored thread columns every read takes first, in scanThread's order;
// `time` is the thread's time column of the read at hand.
std::string ThreadColumns(std::string_view subject, std::string_view snippet,
                          std::string_view time) {
  std::string cols = "t.id, t.account_id, t.provider_id, ";
  cols += subject;
  cols += ", ";
  cols += snippet;
  cols += ", t.participants, ";
  cols += time;
  cols += ", t.message_count, t.unread, t.has_attachments, t.has_draft";
  return cols;
}

const std::string& StoredThreadColumns() {
  static const std::string cols = ThreadColumns("t.subject", "t.snippet", "t.last_message_at");
  return cols;
}

// Scans the thread columns followed by `extra` destinations.
template <class... Extra>
base::Status scanThread(db::Rows& rows, model::Thread& t, Extra&... extra) {
  return rows.Scan(t.ID, t.AccountID, t.ProviderID, t.Subject, t.Snippet, t.Participants,
                   t.LastMessageAt, t.MessageCount, t.Unread, t.HasAttachments, t.HasDraft,
                   extra...);
}

void WriteItemFields(nlohmann::ordered_json& j, const ThreadListItem& v) {
  model::to_json(j, static_cast<const model::Thread&>(v));
  j["account_email"] = v.AccountEmail;
  j["account_color"] = v.AccountColor;
  if (!v.Cursor.empty()) j["cursor"] = v.Cursor;
}

// The candidate threads of a list: those with a message in the listed folder
// (or in some inbox) that is visible there. In Trash and Spam every member is
// visible; elsewhere a message that also sits in Trash or Spam is not. The
// set of such messages is small and is built once per query, from the folders
// side (CROSS JOIN fixes that order) so the folder index serves it instead of
// a scan of every membership. `drafts_folder`
// is 1 when the listed folder is a drafts folder (constant per query).
constexpr std::string_view kCandidatesByFolder = R"(
  SELECT DISTINCT m.thread_id AS id, f.role = 'drafts' AS drafts_folder
  FROM folders f
  JOIN message_folders mf ON mf.folder_id = f.id
  JOIN messages m ON m.id = mf.message_id
  WHERE f.id = ?
    AND (f.role IN ('trash', 'spam') OR m.id NOT IN (
      SELECT xmf.message_id FROM folders xf CROSS JOIN message_folders xmf ON xmf.folder_id = xf.id
      WHERE xf.role IN ('trash', 'spam'))))";

constexpr std::string_view kCandidatesAllInboxes = R"(
  SELECT DISTINCT m.thread_id AS id, 0 AS drafts_folder
  FROM folders f
  JOIN message_folders mf ON mf.folder_id = f.id
  JOIN messages m ON m.id = mf.message_id
  WHERE f.role = 'inbox'
    AND m.id NOT IN (
      SELECT xmf.message_id FROM folders xf CROSS JOIN message_folders xmf ON xmf.folder_id = xf.id
      WHERE xf.role IN ('trash', 'spam')))";

}  // namespace

// ---- cursors and JSON ----

std::string ThreadCursor::Encode() const {
  return encodeCursor(kListCursorKind, {SortAt, ListAt, ID});
}

base::Result<std::optional<ThreadCursor>> DecodeThreadCursor(std::string_view text) {
  if (text.empty()) return std::optional<ThreadCursor>();
  std::vector<std::string> parts = TRY(decodeCursor(text, kListCursorKind, 3));
  return std::optional<ThreadCursor>(
      ThreadCursor{std::move(parts[0]), std::move(parts[1]), std::move(parts[2])});
}

void to_json(nlohmann::ordered_json& j, const ThreadListItem& v) { WriteItemFields(j, v); }

void to_json(nlohmann::ordered_json& j, const SnoozedThreadListItem& v) {
  WriteItemFields(j, v);
  j["wake_at"] = v.WakeAt;
}

// ---- lists ----

namespace {

// A thread's time in every list but the Drafts folder's. Spelled exactly as
// in the list-order indexes (migration 036), which serve it only then.
constexpr std::string_view kListTime =
    "(CASE WHEN t.list_at = '' THEN t.last_message_at ELSE t.list_at END)";

// A folder with fewer members than this is listed from its members; a larger
// one by walking threads in list order until a page is full.
constexpr int64_t kSmallFolderMembers = 2000;

// Threads already found to meet the candidate conditions (a JSON array of
// ids); none of them is in a drafts folder's list.
constexpr std::string_view kCandidatesFound = R"(
  SELECT value AS id, 0 AS drafts_folder FROM json_each(?))";

// Whether thread t has a message that is visible in the folder bound to the
// one "?" (or in some inbox); `hidden_in_trash` adds the Trash and Spam rule.
std::string MemberCondition(bool all_inboxes, bool hidden_in_trash) {
  std::string sql =
      "EXISTS (SELECT 1 FROM messages m CROSS JOIN message_folders mf ON mf.message_id = m.id ";
  sql += all_inboxes ? "CROSS JOIN folders f ON f.id = mf.folder_id WHERE m.thread_id = t.id AND "
                       "f.role = 'inbox'"
                     : "WHERE m.thread_id = t.id AND mf.folder_id = ?";
  if (hidden_in_trash) {
    sql +=
        " AND NOT EXISTS (SELECT 1 FROM message_folders xmf CROSS JOIN folders xf "
        "ON xf.id = xmf.folder_id WHERE xmf.message_id = mf.message_id "
        "AND xf.role IN ('trash', 'spam'))";
  }
  sql += ")";
  return sql;
}

}  // namespace

base::Result<std::vector<ThreadListItem>> Threads::List(const base::Context& ctx,
                                                        const ThreadQuery& query) {
  const int64_t limit = query.Limit > 0 ? query.Limit : kDefaultListLimit;
  db::Tx tx = TRY(q_->Begin(ctx));  // one snapshot for every statement below
  std::optional<std::vector<std::string>> among = TRY(pageCandidates(ctx, tx, query, limit));

  db::Args args;
  std::string sql = "WITH cand AS (";
  if (among) {
    sql += kCandidatesFound;
    args.Add(base::EncodeJSON(nlohmann::ordered_json(*among)));
  } else if (query.AllInboxes) {
    sql += kCandidatesAllInboxes;
  } else {
    sql += kCandidatesByFolder;
    args.Add(query.FolderID);
  }
  // A row shows its draft-inclusive values in the Drafts folder and while the
  // thread has never been recomputed (list_at still "").
  sql += R"(
), listed AS (
  SELECT t.id, t.account_id, t.provider_id,
    CASE WHEN cand.drafts_folder OR t.list_at = '' THEN t.subject ELSE t.list_subject END AS subject,
    CASE WHEN cand.drafts_folder OR t.list_at = '' THEN t.snippet ELSE t.list_snippet END AS snippet,
    t.participants,
    CASE WHEN cand.drafts_folder OR t.list_at = '' THEN t.last_message_at ELSE t.list_at END
      AS list_time,
    t.message_count, t.unread, t.has_attachments, t.has_draft,
    a.email, a.color, COALESCE(s.woke_at, '') AS woke_at
  FROM cand
  JOIN threads t ON t.id = cand.id
  JOIN accounts a ON a.id = t.account_id
  LEFT JOIN snoozes s ON s.account_id = t.account_id AND s.thread_provider_id = t.provider_id
    AND s.woke_at <> '')";
  if (query.UnreadOnly) sql += "\n  WHERE t.unread = 1";
  sql += R"(
), sorted AS (
  SELECT *, MAX(list_time, woke_at) AS sort_time FROM listed
)
SELECT id, account_id, provider_id, subject, snippet, participants, list_time, message_count,
  unread, has_attachments, has_draft, email, color, sort_time
FROM sorted)";
  if (query.After) {
    const ThreadCursor& c = *query.After;
    sql +=
        "\nWHERE sort_time < ? OR (sort_time = ? AND (list_time < ? OR (list_time = ? AND id > "
        "?)))";
    args.Add(c.SortAt).Add(c.SortAt).Add(c.ListAt).Add(c.ListAt).Add(c.ID);
  }
  sql += "\nORDER BY sort_time DESC, list_time DESC, id ASC LIMIT ?";
  args.Add(limit);

  std::vector<ThreadListItem> out;
  {
    db::Rows rows = TRY(tx.QueryArgs(ctx, sql, args));
    while (rows.Next()) {
      ThreadListItem item;
      std::string sort_at;
      TRY(scanThread(rows, item, item.AccountEmail, item.AccountColor, sort_at));
      item.Cursor = ThreadCursor{std::move(sort_at), item.LastMessageAt, item.ID}.Encode();
      out.push_back(std::move(item));
    }
    TRY(rows.Err());
  }
  TRY(tx.Commit());
  return out;
}

namespace {

// The folder's (or all inboxes') memberships, counted up to `cap`.
base::Result<int64_t> countMembersUpTo(const base::Context& ctx, db::Querier& q,
                                       const ThreadQuery& query, int64_t cap) {
  int64_t members = 0;
  if (query.AllInboxes) {
    TRY(q.QueryRow(ctx,
                   "SELECT COUNT(*) FROM (SELECT 1 FROM folders f CROSS JOIN message_folders mf "
                   "ON mf.folder_id = f.id WHERE f.role = 'inbox' LIMIT ?)",
                   cap)
            .Scan(members));
  } else {
    TRY(q.QueryRow(ctx,
                   "SELECT COUNT(*) FROM (SELECT 1 FROM message_folders WHERE folder_id = ? "
                   "LIMIT ?)",
                   query.FolderID, cap)
            .Scan(members));
  }
  return members;
}

// The threads a woken snooze moved later than their list time go to
// `moved`, those of the list (`member`) also to `out`.
base::Status snoozeMovedThreads(const base::Context& ctx, db::Querier& q, const ThreadQuery& query,
                                const std::string& account_id, const std::string& member,
                                std::unordered_set<std::string>& moved,
                                std::vector<std::string>& out) {
  const std::string list_time(kListTime);
  std::string sql = "SELECT t.id, " + member +
                    " FROM snoozes s CROSS JOIN threads t ON t.account_id = s.account_id "
                    "AND t.provider_id = s.thread_provider_id WHERE s.woke_at <> '' "
                    "AND s.woke_at > " +
                    list_time;
  db::Args args;
  if (!query.AllInboxes) {
    args.Add(query.FolderID);
    sql += " AND s.account_id = ?";
    args.Add(account_id);
  }
  db::Rows rows = TRY(q.QueryArgs(ctx, sql, args));
  while (rows.Next()) {
    std::string id;
    bool in_list = false;
    TRY(rows.Scan(id, in_list));
    moved.insert(id);
    if (in_list) out.push_back(std::move(id));
  }
  return rows.Err();
}

// The walk of the list-time index after the cursor, each thread with
// whether it is a member (`member`).
std::string listOrderWalk(const ThreadQuery& query, const std::string& account_id,
                          const std::string& member, db::Args& args) {
  const std::string list_time(kListTime);
  std::string sql = "SELECT t.id, " + member + " FROM threads t INDEXED BY ";
  if (!query.AllInboxes) args.Add(query.FolderID);
  std::vector<std::string> where;
  if (query.AllInboxes) {
    sql += "idx_threads_list_order";
  } else {
    sql += "idx_threads_account_list_order";
    where.push_back("t.account_id = ?");
    args.Add(account_id);
  }
  if (query.UnreadOnly) where.push_back("t.unread = 1");
  if (query.After) {
    // Rows that are not moved by a snooze sort at their list time, so the
    // cursor's condition on (sort time, list time, id) reads as below; the
    // first bound lets the index seek.
    const ThreadCursor& c = *query.After;
    where.push_back(list_time + " <= ? AND (" + list_time + " < ? OR (" + list_time + " = ? AND (" +
                    list_time + " < ? OR (" + list_time + " = ? AND t.id > ?))))");
    args.Add(c.SortAt).Add(c.SortAt).Add(c.SortAt).Add(c.ListAt).Add(c.ListAt).Add(c.ID);
  }
  for (size_t i = 0; i < where.size(); ++i) sql += (i ? " AND " : " WHERE ") + where[i];
  sql += " ORDER BY " + list_time + " DESC, t.id";
  return sql;
}

}  // namespace

// For a big folder (or all inboxes), a set of threads that holds the page:
// outside the Drafts folder a thread's sort time is its list time unless a
// woken snooze moved it later, so the first `limit` members met walking the
// list-time index after the cursor, together with every thread a snooze
// moved, include the first `limit` rows of the full ordering. Both are tested
// with the candidate conditions of the list (MemberCondition is
// kCandidatesByFolder / kCandidatesAllInboxes asked of one thread), and the
// page query then orders, bounds and cuts that set alone. None (list from the
// members) for a small or Drafts folder, or when the walk finds members too
// sparse to be worth it.
base::Result<std::optional<std::vector<std::string>>> Threads::pageCandidates(
    const base::Context& ctx, db::Querier& q, const ThreadQuery& query, int64_t limit) {
  using Candidates = std::optional<std::vector<std::string>>;
  std::string account_id, role;
  if (!query.AllInboxes) {
    auto st = q.QueryRow(ctx, "SELECT account_id, role FROM folders WHERE id = ?", query.FolderID)
                  .Scan(account_id, role);
    if (!st) {
      if (base::Is(st.error(), db::ErrNoRows)) return Candidates();
      return st.error();
    }
    if (role == model::kRoleDrafts) return Candidates();
  }
  if (TRY(countMembersUpTo(ctx, q, query, kSmallFolderMembers)) < kSmallFolderMembers)
    return Candidates();

  const bool hidden_in_trash = role != model::kRoleTrash && role != model::kRoleSpam;
  const std::string member = MemberCondition(query.AllInboxes, hidden_in_trash);
  std::vector<std::string> out;
  std::unordered_set<std::string> moved;
  TRY(snoozeMovedThreads(ctx, q, query, account_id, member, moved, out));

  db::Args args;
  std::string sql = listOrderWalk(query, account_id, member, args);

  // Members thinner than this on the walk are cheaper to list from the folder.
  const int64_t budget = 10 * limit + 1000;
  int64_t walked = 0, found = 0;
  db::Rows rows = TRY(q.QueryArgs(ctx, sql, args));
  while (found < limit && rows.Next()) {
    if (++walked > budget) return Candidates();
    std::string id;
    bool member = false;
    TRY(rows.Scan(id, member));
    if (!member || moved.contains(id)) continue;
    out.push_back(std::move(id));
    ++found;
  }
  TRY(rows.Err());
  rows.Close();
  return Candidates(std::move(out));
}

base::Result<std::vector<SnoozedThreadListItem>> Threads::ListSnoozed(const base::Context& ctx) {
  db::Rows rows = TRY(q_->Query(ctx, "SELECT " + StoredThreadColumns() +
                                         ", a.email, a.color, s.wake_at FROM snoozes s "
                                         "JOIN threads t ON t.account_id = s.account_id "
                                         "AND t.provider_id = s.thread_provider_id "
                                         "JOIN accounts a ON a.id = t.account_id "
                                         "WHERE s.woke_at = '' ORDER BY s.wake_at, t.id"));
  std::vector<SnoozedThreadListItem> out;
  while (rows.Next()) {
    SnoozedThreadListItem item;
    TRY(scanThread(rows, item, item.AccountEmail, item.AccountColor, item.WakeAt));
    out.push_back(std::move(item));
  }
  TRY(rows.Err());
  return out;
}

base::Result<std::vector<ThreadListItem>> Threads::ListByIDs(const base::Context& ctx,
                                                             const std::vector<std::string>& ids) {
  std::vector<ThreadListItem> out;
  if (ids.empty()) return out;
  std::unordered_map<std::string, ThreadListItem> found;
  for (std::span<const std::string> chunk : db::Chunks(ids)) {
    db::Rows rows = TRY(q_->Query(ctx,
                                  "SELECT " + StoredThreadColumns() +
                                      ", a.email, a.color FROM threads t "
                                      "JOIN accounts a ON a.id = t.account_id WHERE t.id IN (" +
                                      placeholders(chunk.size()) + ")",
                                  chunk));
    while (rows.Next()) {
      ThreadListItem item;
      TRY(scanThread(rows, item, item.AccountEmail, item.AccountColor));
      std::string id = item.ID;
      found.emplace(std::move(id), std::move(item));
    }
    TRY(rows.Err());
  }
  out.reserve(ids.size());
  for (const std::string& id : ids) {
    auto it = found.find(id);
    if (it != found.end()) out.push_back(it->second);
  }
  return out;
}

// ---- single threads ----

base::Result<model::Thread> Threads::Get(const base::Context& ctx, std::string_view id) {
  db::Rows rows =
      TRY(q_->Query(ctx, "SELECT " + StoredThreadColumns() + " FROM threads t WHERE t.id = ?", id));
  if (!rows.Next()) {
    TRY(rows.Err());
    return db::ErrNoRows;
  }
  model::Thread t;
  TRY(scanThread(rows, t));
  rows.Close();
  return t;
}

base::Result<std::optional<model::Thread>> Threads::GetByProvider(const base::Context& ctx,
                                                                  std::string_view account_id,
                                                                  std::string_view provider_id) {
  db::Rows rows = TRY(q_->Query(ctx,
                                "SELECT " + StoredThreadColumns() +
                                    " FROM threads t WHERE t.account_id = ? AND t.provider_id = ?",
                                account_id, provider_id));
  if (!rows.Next()) {
    TRY(rows.Err());
    return std::optional<model::Thread>();
  }
  model::Thread t;
  TRY(scanThread(rows, t));
  rows.Close();
  return std::optional<model::Thread>(std::move(t));
}

base::Status Threads::Upsert(const base::Context& ctx, const model::Thread& t) {
  TRY(q_->Exec(ctx,
               "INSERT INTO threads (id, account_id, provider_id, subject, snippet, participants, "
               "last_message_at, message_count, unread, has_attachments) "
               "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
               "ON CONFLICT (account_id, provider_id) DO UPDATE SET subject = excluded.subject, "
               "snippet = excluded.snippet, participants = excluded.participants, "
               "last_message_at = excluded.last_message_at, "
               "message_count = excluded.message_count, unread = excluded.unread, "
               "has_attachments = excluded.has_attachments",
               t.ID, t.AccountID, t.ProviderID, t.Subject, t.Snippet, t.Participants,
               t.LastMessageAt, t.MessageCount, t.Unread, t.HasAttachments));
  return base::Ok();
}

base::Result<std::string> ensureThread(const base::Context& ctx, db::Querier& q,
                                       const model::Thread& t) {
  std::string id;
  auto st = q.QueryRow(ctx, "SELECT id FROM threads WHERE account_id = ? AND provider_id = ?",
                       t.AccountID, t.ProviderID)
                .Scan(id);
  if (st) return id;
  if (!base::Is(st.error(), db::ErrNoRows)) return st.error();
  TRY(q.Exec(ctx,
             "INSERT INTO threads (id, account_id, provider_id, subject, snippet, participants, "
             "last_message_at, message_count, unread, has_attachments) "
             "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
             t.ID, t.AccountID, t.ProviderID, t.Subject, t.Snippet, t.Participants, t.LastMessageAt,
             t.MessageCount, t.Unread, t.HasAttachments));
  return t.ID;
}

base::Result<std::string> Threads::EnsureForProvider(const base::Context& ctx,
                                                     const model::Thread& t) {
  return ensureThread(ctx, *q_, t);
}

base::Result<std::map<std::string, std::string>> Threads::IDsByProviderIDs(
    const base::Context& ctx, std::string_view account_id,
    const std::vector<std::string>& provider_ids) {
  std::map<std::string, std::string> out;
  if (provider_ids.empty()) return out;
  db::Rows rows = TRY(q_->Query(ctx,
                                "SELECT provider_id, id FROM threads WHERE account_id = ? AND "
                                "provider_id IN (" +
                                    placeholders(provider_ids.size()) + ")",
                                account_id, provider_ids));
  while (rows.Next()) {
    std::string provider_id, id;
    TRY(rows.Scan(provider_id, id));
    out.emplace(std::move(provider_id), std::move(id));
  }
  TRY(rows.Err());
  return out;
}

}  // namespace varlo::repo
