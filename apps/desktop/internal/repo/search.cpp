#include "internal/repo/search.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/utf8.h"
#include "internal/repo/cursor.h"
#include "internal/repo/search_rowid.h"
#include "internal/repo/text.h"

namespace varlo::repo {

namespace {

constexpr std::string_view kSearchCursorKind = "s";
constexpr int64_t kDefaultSearchLimit = 50;

// The address columns each kind of address search reads, as if joined by
// single blanks. A word holds no white space and its LIKE pattern no
// unescaped wildcard but the outer ones, so it matches the joined text
// exactly when it matches one of the columns; testing them one by one spares
// building the joined text for every message. LIKE already ignores ASCII
// case, which is all the database's LOWER folds, and the words come
// lower-cased, so the columns are compared as stored.
constexpr std::string_view kFromColumns = "m.from_json";
constexpr std::string_view kToColumns = "m.to_json m.cc_json m.bcc_json";
constexpr std::string_view kMetadataColumns = "m.from_json m.to_json m.cc_json";

// Messages in Trash or Spam. The set is small, so SQLite builds it once per
// statement and tests membership by lookup. Naming the folders first lets
// it read just their memberships through the folder index; as a join it
// walks every membership of the mailbox.
constexpr std::string_view kTrashOrSpamMessages =
    "SELECT xmf.message_id FROM message_folders xmf WHERE xmf.folder_id IN "
    "(SELECT xf.id FROM folders xf WHERE xf.role IN ('trash', 'spam'))";

bool IsSpace(char32_t r) {
  if (r < 0x80) return r == ' ' || (r >= '\t' && r <= '\r');
  return u_isUWhiteSpace(static_cast<UChar32>(r));
}

// The text cut at runs of Unicode white space.
std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < s.size();) {
    size_t width = 0;
    char32_t r = base::DecodeUtf8(s, i, &width);
    bool space = !(r == base::kInvalidRune && width == 1) && IsSpace(r);
    if (space) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.append(s.substr(i, width));
    }
    i += width;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Every word a quoted phrase (so nothing in it is query syntax), the last one
// a prefix, each restricted to `column` when one is given.
std::string MatchExpression(std::string_view text, std::string_view column) {
  std::vector<std::string> words = Words(text);
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    if (!column.empty()) {
      out.append(column);
      out += " : ";
    }
    out += '"';
    for (char c : words[i]) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
    if (i + 1 == words.size()) out += '*';
  }
  return out;
}

// %word% with LIKE's own characters taken literally (backslash escapes).
std::string LikePattern(std::string_view word) {
  std::string out = "%";
  for (char c : word) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

// A condition with its arguments.
struct Cond {
  std::string sql;
  db::Args args;
};

// One condition per word of the terms (lower-cased in full Unicode): some
// column of `columns` (blank-separated) holds the word.
void AddAddressConds(std::string_view terms, std::string_view columns, std::vector<Cond>& out) {
  const std::vector<std::string> cols = Words(columns);
  for (const std::string& word : Words(ToLower(terms))) {
    const std::string pattern = LikePattern(word);
    Cond c;
    for (size_t i = 0; i < cols.size(); ++i) {
      if (i > 0) c.sql += " OR ";
      c.sql += cols[i] + " LIKE ? ESCAPE '\\'";
      c.args.Add(pattern);
    }
    out.push_back(std::move(c));
  }
}

// What a query text and a SearchQuery turn into before any statement runs;
// shared by Page and Count.
struct Plan {
  bool empty = true;
  bool address_only = false;
  std::string address_columns;  // of the address-only search
  std::string match;            // the full-text match expression
  std::vector<Cond> conds;      // address conditions, then the scope
  size_t address_conds = 0;     // how many of conds are address conditions
  std::string address_terms;    // what the metadata stage looks for
  Cond scope;
  bool unscoped = false;
};

Cond ScopeCond(const SearchQuery& q) {
  Cond c;
  if (q.AllInboxes) {
    c.sql =
        "t.id IN (SELECT sm.thread_id FROM folders sf "
        "JOIN message_folders smf ON smf.folder_id = sf.id "
        "JOIN messages sm ON sm.id = smf.message_id WHERE sf.role = 'inbox')";
  } else if (!q.FolderID.empty()) {
    c.sql =
        "t.id IN (SELECT sm.thread_id FROM folders sf "
        "JOIN message_folders smf ON smf.folder_id = sf.id "
        "JOIN messages sm ON sm.id = smf.message_id WHERE sf.id = ? "
        "AND (sf.role IN ('trash', 'spam') OR sm.id NOT IN (" +
        std::string(kTrashOrSpamMessages) + ")))";
    c.args.Add(q.FolderID);
  } else {
    c.sql = "m.id NOT IN (" + std::string(kTrashOrSpamMessages) + ")";
  }
  if (q.UnreadOnly) c.sql += " AND t.unread = 1";
  return c;
}

Plan MakePlan(std::string_view text, const SearchQuery& q) {
  Plan p;
  p.scope = ScopeCond(q);
  p.unscoped = !q.AllInboxes && q.FolderID.empty();
  const std::string& field = q.Field.value;
  std::string to_match(text);
  std::string_view column;
  if (field == model::kSearchFieldFrom || field == model::kSearchFieldTo) {
    auto [value, rest] = model::SplitFieldQuery(q.Field, text);
    if (Words(value).empty()) return p;
    std::string_view columns = field == model::kSearchFieldFrom ? kFromColumns : kToColumns;
    if (rest.empty()) {
      p.empty = false;
      p.address_only = true;
      p.address_columns = std::string(columns);
      p.address_terms = value;
      return p;
    }
    AddAddressConds(value, columns, p.conds);
    to_match = rest;
  } else if (field == model::kSearchFieldSubject) {
    column = "subject";
  } else if (field == model::kSearchFieldBody) {
    column = "body";
  }
  p.match = MatchExpression(to_match, column);
  if (p.match.empty()) return p;
  p.empty = false;
  p.address_conds = p.conds.size();
  p.conds.push_back(p.scope);
  if (field.empty()) p.address_terms = std::string(text);
  return p;
}

std::string Keyset(const std::optional<SearchCursor>& after, db::Args& args) {
  if (!after) return "";
  args.Add(after->LastMessageAt).Add(after->LastMessageAt).Add(after->ID);
  return " AND (t.last_message_at < ? OR (t.last_message_at = ? AND t.id > ?))";
}

std::string JoinConds(const std::vector<Cond>& conds, db::Args& args) {
  std::string sql;
  for (const Cond& c : conds) {
    sql += " AND (" + c.sql + ")";
    args.Add(c.args);
  }
  return sql;
}

// The threads (id, last_message_at) of messages matching in the index.
std::string FullTextThreads(const Plan& p, db::Args& args) {
  args.Add(p.match);
  return "SELECT DISTINCT t.id, t.last_message_at FROM search_index "
         "JOIN messages m ON m.id = search_index.message_id "
         "JOIN threads t ON t.id = m.thread_id WHERE search_index MATCH ?" +
         JoinConds(p.conds, args);
}

// The threads of messages whose address columns hold every term.
std::string MetadataThreads(std::string_view columns, std::string_view terms, const Cond& scope,
                            db::Args& args) {
  std::vector<Cond> conds;
  AddAddressConds(terms, columns, conds);
  conds.push_back(scope);
  return "SELECT DISTINCT t.id, t.last_message_at FROM messages m "
         "JOIN threads t ON t.id = m.thread_id WHERE 1" +
         JoinConds(conds, args);
}

// The conditions of the walk on a thread (t) and on its messages (m). The
// scope is tested per thread here rather than as a set of threads, which
// would be built in full for every batch.
std::string WalkThreadConds(const Plan& p, const SearchQuery& q, db::Args& args) {
  std::string sql;
  if (q.AllInboxes) {
    sql +=
        " AND EXISTS (SELECT 1 FROM messages sm JOIN message_folders smf ON smf.message_id = sm.id "
        "JOIN folders sf ON sf.id = smf.folder_id WHERE sm.thread_id = t.id AND sf.role = 'inbox')";
  } else if (!q.FolderID.empty()) {
    sql +=
        " AND EXISTS (SELECT 1 FROM messages sm JOIN message_folders smf ON smf.message_id = sm.id "
        "JOIN folders sf ON sf.id = smf.folder_id WHERE sm.thread_id = t.id AND smf.folder_id = ? "
        "AND (sf.role IN ('trash', 'spam') OR sm.id NOT IN (" +
        std::string(kTrashOrSpamMessages) + ")))";
    args.Add(q.FolderID);
  }
  if (q.UnreadOnly) sql += " AND t.unread = 1";
  return sql;
}

std::string WalkMessageConds(const Plan& p, db::Args& args) {
  std::string sql;
  for (size_t i = 0; i < p.address_conds; ++i) {
    sql += " AND (" + p.conds[i].sql + ")";
    args.Add(p.conds[i].args);
  }
  if (p.unscoped) sql += " AND m.id NOT IN (" + std::string(kTrashOrSpamMessages) + ")";
  return sql;
}

// The full-text stage by walking threads in page order: a thread is a hit
// when one of its messages that meets the conditions has its index row
// among `matched`.
base::Result<std::vector<SearchHit>> WalkFullText(db::Querier& q, const base::Context& ctx,
                                                  const Plan& p, const SearchQuery& query,
                                                  const std::vector<int64_t>& matched,
                                                  int64_t limit) {
  std::vector<SearchHit> hits;
  std::optional<SearchCursor> pos = query.After;
  int64_t batch = std::max<int64_t>(4 * limit, 256);
  while (static_cast<int64_t>(hits.size()) < limit) {
    db::Args args;
    std::string sql = "WITH tt AS (SELECT t.id, t.last_message_at FROM threads t WHERE 1" +
                      WalkThreadConds(p, query, args);
    sql += Keyset(pos, args);
    sql += " ORDER BY t.last_message_at DESC, t.id LIMIT ?)";
    args.Add(batch);
    sql +=
        " SELECT tt.id, tt.last_message_at, m.id FROM tt "
        "LEFT JOIN messages m ON m.thread_id = tt.id" +
        WalkMessageConds(p, args) + " ORDER BY tt.last_message_at DESC, tt.id";
    auto rows = TRY(q.QueryArgs(ctx, sql, args));
    int64_t threads = 0;
    SearchHit cur;
    bool cur_hit = false;
    auto flush = [&] {
      if (cur_hit && static_cast<int64_t>(hits.size()) < limit) hits.push_back(cur);
    };
    while (rows.Next()) {
      std::string thread_id, at;
      std::optional<std::string> message_id;
      TRY(rows.Scan(thread_id, at, message_id));
      if (threads == 0 || thread_id != cur.ThreadID) {
        if (threads > 0) flush();
        ++threads;
        cur = SearchHit{std::move(thread_id), std::move(at), false};
        cur_hit = false;
      }
      if (message_id && !cur_hit) {
        cur_hit = std::binary_search(matched.begin(), matched.end(), SearchRowID(*message_id));
      }
    }
    TRY(rows.Err());
    if (threads > 0) flush();
    if (threads < batch) break;  // every remaining thread was looked at
    pos = SearchCursor{false, cur.LastMessageAt, cur.ThreadID};
    batch = std::min<int64_t>(batch * 2, 16384);
  }
  return hits;
}

constexpr std::string_view kOrder = " ORDER BY t.last_message_at DESC, t.id ASC LIMIT ?";

base::Result<std::vector<SearchHit>> RunHits(db::Querier& q, const base::Context& ctx,
                                             const std::string& sql, const db::Args& args,
                                             bool fallback) {
  auto rows = TRY(q.QueryArgs(ctx, sql, args));
  std::vector<SearchHit> out;
  while (rows.Next()) {
    SearchHit h;
    TRY(rows.Scan(h.ThreadID, h.LastMessageAt));
    h.Fallback = fallback;
    out.push_back(std::move(h));
  }
  TRY(rows.Err());
  return out;
}

std::string Elapsed(std::chrono::steady_clock::time_point since) {
  return base::FormatDurationMs(std::chrono::steady_clock::now() - since);
}

}  // namespace

std::string SearchCursor::Encode() const {
  return encodeCursor(kSearchCursorKind, {Fallback ? "fallback" : "fts", LastMessageAt, ID});
}

base::Result<std::optional<SearchCursor>> DecodeSearchCursor(std::string_view text) {
  if (text.empty()) return std::optional<SearchCursor>();
  std::vector<std::string> parts = TRY(decodeCursor(text, kSearchCursorKind, 3));
  return std::optional<SearchCursor>(
      SearchCursor{parts[0] == "fallback", std::move(parts[1]), std::move(parts[2])});
}

base::Status indexMessage(const base::Context& ctx, db::Querier& tx, std::string_view message_id,
                          std::string_view subject, std::string_view participants,
                          std::string_view body) {
  const int64_t rowid = SearchRowID(message_id);
  TRY(tx.Exec(ctx, "DELETE FROM search_index WHERE rowid = ? AND message_id = ?", rowid,
              message_id));
  TRY(tx.Exec(ctx,
              "INSERT INTO search_index (rowid, message_id, subject, participants, body) "
              "VALUES (?, ?, ?, ?, ?)",
              rowid, message_id, subject, participants, body));
  return base::Ok();
}

base::Status Search::Index(const base::Context& ctx, std::string_view message_id,
                           std::string_view subject, std::string_view participants,
                           std::string_view body) {
  return db::WithTx(ctx, *q_, [&](db::Tx& tx) {
    return indexMessage(ctx, tx, message_id, subject, participants, body);
  });
}

base::Status Search::DeleteMessage(const base::Context& ctx, std::string_view message_id) {
  TRY(q_->Exec(ctx, "DELETE FROM search_index WHERE rowid = ? AND message_id = ?",
               SearchRowID(message_id), message_id));
  return base::Ok();
}

base::Result<bool> Search::RepairIndex(const base::Context& ctx) {
  auto checked =
      q_->Exec(ctx, "INSERT INTO search_index (search_index) VALUES ('integrity-check')");
  if (checked) return false;
  if (!db::IsCorrupt(checked.error())) return checked.error();
  TRY(q_->Exec(ctx, "INSERT INTO search_index (search_index) VALUES ('rebuild')"));
  return true;
}

base::Status Search::DeleteMessages(const base::Context& ctx,
                                    const std::vector<std::string>& message_ids) {
  for (const auto& chunk : db::Chunks(message_ids)) {
    std::vector<int64_t> rowids;
    rowids.reserve(chunk.size());
    for (const std::string& id : chunk) rowids.push_back(SearchRowID(id));
    // Every row sits at its message's rowid, so a row found by one listed
    // rowid and holding one listed id is a row to delete.
    const std::string marks = db::Placeholders(chunk.size());
    TRY(q_->Exec(
        ctx,
        "DELETE FROM search_index WHERE rowid IN (" + marks + ") AND message_id IN (" + marks + ")",
        rowids, chunk));
  }
  return base::Ok();
}

base::Result<std::vector<SearchHit>> Search::Page(const base::Context& ctx, std::string_view text,
                                                  const SearchQuery& query) {
  const int64_t limit = query.Limit < 1 ? kDefaultSearchLimit : query.Limit;
  const Plan plan = MakePlan(text, query);
  if (plan.empty) return std::vector<SearchHit>{};

  if (plan.address_only) {
    const auto start = std::chrono::steady_clock::now();
    db::Args args;
    std::string sql = MetadataThreads(plan.address_columns, plan.address_terms, plan.scope, args);
    sql += Keyset(query.After, args);
    sql += kOrder;
    args.Add(limit);
    auto hits = TRY(RunHits(*q_, ctx, sql, args, false));
    Log(base::Sprintf("search: field %s %d threads in %v", query.Field.value, hits.size(),
                      Elapsed(start)));
    return hits;
  }

  const bool after_fallback = query.After && query.After->Fallback;
  std::vector<SearchHit> hits;
  auto start = std::chrono::steady_clock::now();
  std::string fts_time = "0s";
  if (!after_fallback) {
    // The index hands its matches over in rowid order; a sorted list is
    // cheaper to fill than a hash set and as quick to probe for one page.
    std::vector<int64_t> matched;
    {
      auto rows = TRY(
          q_->Query(ctx, "SELECT rowid FROM search_index WHERE search_index MATCH ?", plan.match));
      while (rows.Next()) {
        int64_t rowid = 0;
        TRY(rows.Scan(rowid));
        matched.push_back(rowid);
      }
      TRY(rows.Err());
    }
    if (!std::is_sorted(matched.begin(), matched.end())) std::sort(matched.begin(), matched.end());
    if (matched.size() > walk_threshold_) {
      hits = TRY(WalkFullText(*q_, ctx, plan, query, matched, limit));
    } else if (!matched.empty()) {
      db::Args args;
      std::string sql = FullTextThreads(plan, args);
      sql += Keyset(query.After, args);
      sql += kOrder;
      args.Add(limit);
      hits = TRY(RunHits(*q_, ctx, sql, args, false));
    }
    fts_time = Elapsed(start);
  }
  const size_t fts_count = hits.size();
  if (static_cast<int64_t>(fts_count) >= limit || plan.address_terms.empty()) {
    Log(base::Sprintf("search: fts %d threads in %v (fallback skipped)", fts_count, fts_time));
    return hits;
  }

  start = std::chrono::steady_clock::now();
  db::Args args;
  std::string sql = MetadataThreads(kMetadataColumns, plan.address_terms, plan.scope, args);
  if (!query.After) {
    // First page: the full-text stage found every matching thread there is,
    // so its own hits are the ones to leave out.
    nlohmann::ordered_json ids = nlohmann::ordered_json::array();
    for (const SearchHit& h : hits) ids.push_back(h.ThreadID);
    sql += " AND t.id NOT IN (SELECT value FROM json_each(?))";
    args.Add(base::EncodeJSON(ids));
  } else {
    // Later pages no longer know the earlier pages' threads: leave out every
    // thread the full-text stage could have listed.
    sql +=
        " AND t.id NOT IN (SELECT xm.thread_id FROM search_index "
        "JOIN messages xm ON xm.id = search_index.message_id WHERE search_index MATCH ?";
    args.Add(plan.match);
    if (plan.unscoped) sql += " AND xm.id NOT IN (" + std::string(kTrashOrSpamMessages) + ")";
    sql += ")";
  }
  if (after_fallback) sql += Keyset(query.After, args);
  sql += kOrder;
  args.Add(limit - static_cast<int64_t>(fts_count));
  auto more = TRY(RunHits(*q_, ctx, sql, args, true));
  Log(base::Sprintf("search: fts %d threads in %v, metadata fallback %d in %v", fts_count, fts_time,
                    more.size(), Elapsed(start)));
  hits.insert(hits.end(), std::make_move_iterator(more.begin()),
              std::make_move_iterator(more.end()));
  return hits;
}

base::Result<std::vector<std::string>> Search::Query(const base::Context& ctx,
                                                     std::string_view text,
                                                     const SearchQuery& query) {
  auto hits = TRY(Page(ctx, text, query));
  std::vector<std::string> ids;
  ids.reserve(hits.size());
  for (SearchHit& h : hits) ids.push_back(std::move(h.ThreadID));
  return ids;
}

base::Result<int64_t> Search::Count(const base::Context& ctx, std::string_view text,
                                    const SearchQuery& query) {
  const Plan plan = MakePlan(text, query);
  if (plan.empty) return int64_t{0};
  db::Args args;
  std::string sql;
  if (plan.address_only) {
    sql = MetadataThreads(plan.address_columns, plan.address_terms, plan.scope, args);
  } else if (!plan.address_terms.empty()) {
    // Two statements' worth of arguments: build the parts in order.
    sql = FullTextThreads(plan, args);
    sql += " UNION ";
    sql += MetadataThreads(kMetadataColumns, plan.address_terms, plan.scope, args);
  } else {
    sql = FullTextThreads(plan, args);
  }
  int64_t n = 0;
  TRY(q_->QueryRowArgs(ctx, "SELECT COUNT(*) FROM (" + sql + ")", args).Scan(n));
  return n;
}

}  // namespace varlo::repo
