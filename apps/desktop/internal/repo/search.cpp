#include "internal/repo/search.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/utf8.h"
#include "internal/repo/cursor.h"
#include "internal/repo/messages.h"
#include "internal/repo/search_rowid.h"
#include "internal/repo/text.h"

namespace varlo::repo {

namespace {

constexpr std::string_view kSearchCursorKind = "s";
constexpr int64_t kDefaultSearchLimit = 50;

// Threads an address walk may expect to visit for one page before the
// trigram index is asked instead: a few milliseconds of tests.
constexpr int64_t kAddressWalkBudget = 2048;

// The columns of the address text (search_address_text, and its trigram
// index search_addresses) each kind of address search reads.
constexpr std::string_view kFromColumns = "from_text";
constexpr std::string_view kToColumns = "to_text cc_text bcc_text";
constexpr std::string_view kMetadataColumns = "from_text to_text cc_text";

// A matching index row's message. Ids in the store's own form ("m_" and 16
// hexadecimal digits) are the row's rowid written out, so the message is
// found through its covering index without reading the stored row (which
// holds the whole body); a row of any other id reads it from the row.
constexpr std::string_view kMatchedMessages =
    "search_index LEFT JOIN messages %1d INDEXED BY idx_messages_id_thread_unread "
    "ON %1d.id = printf('m_%016x', search_index.rowid) "
    "CROSS JOIN messages %1 INDEXED BY idx_messages_id_thread_unread "
    "ON %1.id = COALESCE(%1d.id, search_index.message_id)";

std::string MatchedMessages(std::string_view alias) {
  std::string out;
  std::string_view in = kMatchedMessages;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 1 < in.size() && in[i + 1] == '1') {
      out.append(alias);
      ++i;
    } else {
      out += in[i];
    }
  }
  return out;
}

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

// %word% with LIKE's own characters taken literally (backslash escapes),
// and whether it needs the ESCAPE clause.
std::pair<std::string, bool> LikePattern(std::string_view word) {
  std::string out = "%";
  bool escaped = false;
  for (char c : word) {
    if (c == '\\' || c == '%' || c == '_') {
      out += '\\';
      escaped = true;
    }
    out += c;
  }
  out += '%';
  return {out, escaped};
}

// A lower-cased word in every mix of the case forms of its non-ASCII
// characters (LIKE folds ASCII itself). Only short words come here.
std::vector<std::string> CaseForms(std::string_view word) {
  std::vector<std::string> forms = {""};
  for (size_t i = 0; i < word.size();) {
    size_t width = 0;
    const char32_t r = base::DecodeUtf8(word, i, &width);
    std::vector<char32_t> variants = {r};
    if (r >= 0x80 && r != base::kInvalidRune) {
      for (UChar32 v : {u_toupper(static_cast<UChar32>(r)), u_totitle(static_cast<UChar32>(r))}) {
        if (std::find(variants.begin(), variants.end(), static_cast<char32_t>(v)) ==
            variants.end()) {
          variants.push_back(static_cast<char32_t>(v));
        }
      }
    }
    std::vector<std::string> next;
    for (const std::string& f : forms) {
      for (char32_t v : variants) {
        std::string g = f;
        if (v == r) {
          g.append(word.substr(i, width));
        } else {
          base::AppendUtf8(g, v);
        }
        next.push_back(std::move(g));
      }
    }
    forms = std::move(next);
    i += width;
  }
  return forms;
}

// A word the trigram index can answer: three characters or more.
bool TrigramWord(std::string_view word) { return base::RuneCount(word) >= 3; }

// The messages whose address columns (blank-separated names of `columns`)
// hold every word of `terms`, each word in some column, case folded in full
// Unicode: a statement yielding message ids. Words of three characters or
// more go to the trigram index as quoted phrases (a phrase of trigrams is
// exactly a substring); shorter ones are matched against the text rows.
std::string AddressMessages(std::string_view terms, std::string_view columns, db::Args& args) {
  const std::vector<std::string> cols = Words(columns);
  std::string match, like;
  db::Args like_args;
  for (const std::string& word : Words(ToLower(terms))) {
    if (TrigramWord(word)) {
      if (!match.empty()) match += " AND ";
      match += "{" + std::string(columns) + "} : \"";
      for (char c : word) {
        if (c == '"') match += '"';
        match += c;
      }
      match += '"';
      continue;
    }
    like += " AND (";
    bool first = true;
    for (const std::string& form : CaseForms(word)) {
      auto [pattern, escaped] = LikePattern(form);
      for (const std::string& col : cols) {
        if (!first) like += " OR ";
        first = false;
        like += "x." + col + " LIKE ?";
        if (escaped) like += " ESCAPE '\\'";
        like_args.Add(pattern);
      }
    }
    like += ")";
  }
  std::string sql;
  if (!match.empty()) {
    sql =
        "SELECT x.message_id FROM search_addresses "
        "JOIN search_address_text x ON x.id = search_addresses.rowid "
        "WHERE search_addresses MATCH ?";
    args.Add(match);
  } else {
    sql = "SELECT x.message_id FROM search_address_text x WHERE 1";
  }
  args.Add(like_args);
  return sql + like;
}

// A condition with its arguments.
struct Cond {
  std::string sql;
  db::Args args;
};

// What a query text and a SearchQuery turn into before any statement runs;
// shared by Page and Count.
struct Plan {
  bool empty = true;
  bool address_only = false;
  std::string address_columns;  // of the address-only search
  std::string match;            // the full-text match expression
  std::string address_value;    // a "from"/"to" person beside other words
  std::string address_terms;    // what the metadata stage looks for
  bool unscoped = false;
  const SearchQuery* query = nullptr;
};

// Whether thread `col` is in a folder's scope: the kept folder counts hold a
// row for exactly the threads with a message visible in the folder (every
// member in Trash and Spam, elsewhere the members in neither), so the test
// is one key lookup.
std::string InFolder(std::string_view col, std::string_view folder_id, db::Args& args) {
  args.Add(folder_id);
  return " AND EXISTS (SELECT 1 FROM folder_thread_counts sc WHERE sc.folder_id = ? "
         "AND sc.thread_id = " +
         std::string(col) + ")";
}

// Whether thread `col` has a message in some inbox, Trash or Spam or not.
// The kept counts of the inboxes answer for every thread but one whose inbox
// messages all sit in Trash or Spam too; only a thread with a Trash or Spam
// row is asked about its messages.
std::string InSomeInbox(std::string_view col) {
  const std::string c(col);
  return " AND (EXISTS (SELECT 1 FROM folder_thread_counts sc WHERE sc.thread_id = " + c +
         " AND sc.folder_id IN (SELECT sf.id FROM folders sf WHERE sf.role = 'inbox')) "
         "OR (EXISTS (SELECT 1 FROM folder_thread_counts bc WHERE bc.thread_id = " +
         c +
         " AND bc.folder_id IN (SELECT bf.id FROM folders bf WHERE bf.role IN ('trash', 'spam'))) "
         "AND EXISTS (SELECT 1 FROM messages sm JOIN message_folders smf "
         "ON smf.message_id = sm.id JOIN folders sf ON sf.id = smf.folder_id WHERE sm.thread_id "
         "= " +
         c + " AND sf.role = 'inbox')))";
}

// The scope of a folder or of every inbox, tested per candidate thread (t).
// As a set of the scope's threads (t.id IN ...) SQLite plans it as a probe
// of every thread of the folder for every match, which at a large folder
// turns a scoped search of a few thousand matches into seconds; tested per
// thread it costs a few index lookups per candidate.
std::string ThreadScope(const SearchQuery& q, db::Args& args) {
  std::string sql;
  if (q.AllInboxes) {
    sql += InSomeInbox("t.id");
  } else if (!q.FolderID.empty()) {
    sql += InFolder("t.id", q.FolderID, args);
  }
  if (q.UnreadOnly) sql += " AND t.unread = 1";
  return sql;
}

// The scope as a test of each counted thread (c.thread_id).
std::string CountScope(const SearchQuery& q, db::Args& args) {
  std::string sql;
  if (q.AllInboxes) {
    sql += InSomeInbox("c.thread_id");
  } else if (!q.FolderID.empty()) {
    sql += InFolder("c.thread_id", q.FolderID, args);
  }
  if (q.UnreadOnly) {
    sql += " AND EXISTS (SELECT 1 FROM threads t WHERE t.id = c.thread_id AND t.unread = 1)";
  }
  return sql;
}

// Unscoped, a matching message in Trash or Spam does not count.
std::string MessageScope(const Plan& p, std::string_view m, std::string_view id = "id") {
  if (!p.unscoped) return "";
  return " AND " + std::string(m) + "." + std::string(id) + " NOT IN (" +
         std::string(kTrashOrSpamMessages) + ")";
}

// The conditions on a matching message (m, or whatever `m` names whose
// column `id` holds the message id): its person for "from"/"to" beside other
// words, and the scope unless the caller tests it itself.
std::string MessageConds(const Plan& p, db::Args& args, std::string_view m = "m",
                         std::string_view id = "id", bool scope = true) {
  std::string sql;
  if (!p.address_value.empty()) {
    const std::string_view columns =
        p.query->Field.value == model::kSearchFieldFrom ? kFromColumns : kToColumns;
    sql += " AND " + std::string(m) + "." + std::string(id) + " IN (" +
           AddressMessages(p.address_value, columns, args) + ")";
  }
  return scope ? sql + MessageScope(p, m, id) : sql;
}

Plan MakePlan(std::string_view text, const SearchQuery& q) {
  Plan p;
  p.query = &q;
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
    p.address_value = value;
    to_match = rest;
  } else if (field == model::kSearchFieldSubject) {
    column = "subject";
  } else if (field == model::kSearchFieldBody) {
    column = "body";
  }
  p.match = MatchExpression(to_match, column);
  if (p.match.empty()) return p;
  p.empty = false;
  if (field.empty()) p.address_terms = std::string(text);
  return p;
}

std::string Keyset(const std::optional<SearchCursor>& after, db::Args& args) {
  if (!after) return "";
  args.Add(after->LastMessageAt).Add(after->LastMessageAt).Add(after->ID);
  return " AND (t.last_message_at < ? OR (t.last_message_at = ? AND t.id > ?))";
}

// How a stage's join reaches the threads of its matching messages.
enum class ThreadReach {
  // Each thread looked up by id: a thread row (and its id index entry) per
  // matching thread, read wherever its random id puts it.
  kByID,
  // The thread order index walked in page order, each thread tested against
  // the set of matching threads, stopping when the page is full: for
  // hundreds of matching threads the page's threads are a few adjacent index
  // pages, where looking them up reads a page or two for every one.
  kInPageOrder,
};

// The threads (id, last_message_at) in the scope with a message (m) of
// `messages` ("FROM ... WHERE ..."), in the thread order index's order.
std::string ThreadsInPageOrder(const Plan& p, const std::string& messages, db::Args& args) {
  return "SELECT t.id, t.last_message_at FROM threads t INDEXED BY "
         "idx_threads_last_message_at_id WHERE t.id IN (SELECT m.thread_id " +
         messages + ")" + ThreadScope(*p.query, args);
}

// The threads of messages matching in the index; each thread is read and
// tested once, however many of its messages match.
std::string FullTextThreads(const Plan& p, ThreadReach reach, db::Args& args) {
  args.Add(p.match);
  const std::string messages =
      "FROM " + MatchedMessages("m") + " WHERE search_index MATCH ?" + MessageConds(p, args);
  if (reach == ThreadReach::kInPageOrder) return ThreadsInPageOrder(p, messages, args);
  return "SELECT t.id, t.last_message_at FROM (SELECT DISTINCT m.thread_id AS id " + messages +
         ") mt CROSS JOIN threads t ON t.id = mt.id WHERE 1" + ThreadScope(*p.query, args);
}

// Messages (m) whose address columns hold every term: planned from the
// address matches, each message found through its covering index.
constexpr std::string_view kAddressMessages = "messages m INDEXED BY idx_messages_id_thread_unread";

std::string AddressConds(const Plan& p, std::string_view columns, db::Args& args) {
  return " AND m.id IN (" + AddressMessages(p.address_terms, columns, args) + ")" +
         MessageScope(p, "m");
}

// The threads of messages whose address columns hold every term.
std::string MetadataThreads(const Plan& p, std::string_view columns, ThreadReach reach,
                            db::Args& args) {
  if (reach == ThreadReach::kInPageOrder) {
    const std::string messages =
        "FROM " + std::string(kAddressMessages) + " WHERE 1" + AddressConds(p, columns, args);
    return ThreadsInPageOrder(p, messages, args);
  }
  std::string sql =
      "SELECT DISTINCT t.id, t.last_message_at FROM " + std::string(kAddressMessages) +
      " CROSS JOIN threads t ON t.id = m.thread_id WHERE 1" + AddressConds(p, columns, args);
  return sql + ThreadScope(*p.query, args);
}

// Whether every address word can be tested on the text rows themselves:
// ASCII words. For those SQLite's lower() answers what the trigram index
// answers, once the two characters outside ASCII that the index folds into
// ASCII are mapped first (U+212A KELVIN SIGN to "k", U+017F LONG S to "s");
// short words, matched with LIKE there, fold ASCII alone.
bool AddressWordsTestable(std::string_view terms) {
  if (Words(terms).empty()) return false;
  return std::all_of(terms.begin(), terms.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The test that the address row x holds every word of `terms` (each word in
// some column of `columns`), for AddressWordsTestable terms: a few string
// functions per message, where the trigram index would hand over every
// match of the mailbox first.
std::string AddressTest(std::string_view terms, std::string_view columns, db::Args& args) {
  std::string sql;
  for (const std::string& word : Words(ToLower(terms))) {
    const bool folds_more = TrigramWord(word) && word.find_first_of("ks") != std::string::npos;
    sql += " AND (";
    bool first = true;
    for (const std::string& col : Words(columns)) {
      if (!first) sql += " OR ";
      first = false;
      sql += "instr(lower(x." + col + "), ?) > 0";
      args.Add(word);
      if (folds_more) {
        sql += " OR ((instr(x." + col + ", char(8490)) OR instr(x." + col +
               ", char(383))) AND instr(lower(replace(replace(x." + col +
               ", char(8490), 'k'), char(383), 's')), ?) > 0)";
        args.Add(word);
      }
    }
    sql += ")";
  }
  return sql;
}

// What a walk over the threads in page order found, and where it stopped
// when it left the rest of the stage to a join.
struct Walked {
  std::vector<SearchHit> hits;
  std::optional<SearchCursor> handed_over;  // the last thread looked at
};

// A stage by walking threads in page order: a thread is a hit when one of
// its messages meets the conditions and either has its rowid (SearchRowID)
// among `matched`, the full-text or the address matches, or passes
// `message_test`, conditions on its address row x (when `matched` is null). The walk stops once the
// page is full, and hands over once the threads it would still have to visit at the rate it finds
// hits exceed `budget` (threads): a sparse stage is cheaper to join from its matches.
// `matched` may already leave out the messages an unscoped search does not
// count (`scoped_matches`), so the statements need not test them.
base::Result<Walked> WalkThreads(db::Querier& q, const base::Context& ctx, const Plan& p,
                                 const SearchQuery& query, const std::vector<int64_t>* matched,
                                 const std::string& message_test, const db::Args& test_args,
                                 int64_t limit, int64_t budget, bool scoped_matches = false) {
  Walked out;
  std::vector<SearchHit>& hits = out.hits;
  std::optional<SearchCursor> pos = query.After;
  // A thread visited on a newly opened database costs a disk page or two
  // (its messages' index entries sit wherever its random id puts them). A
  // full-text walk runs for a word in most threads, so its first batch is
  // what a page of dense hits needs, and each later one what the rest of
  // the page needs at the rate found so far; an address walk's senders are
  // sparser, and its batches double.
  int64_t batch = matched ? std::max<int64_t>(limit + 8, 32) : std::max<int64_t>(4 * limit, 256);
  int64_t visited = 0;
  while (static_cast<int64_t>(hits.size()) < limit) {
    db::Args args;
    std::string sql = "WITH tt AS (SELECT t.id, t.last_message_at FROM threads t WHERE 1" +
                      ThreadScope(query, args);
    sql += Keyset(pos, args);
    sql += " ORDER BY t.last_message_at DESC, t.id LIMIT ?)";
    args.Add(batch);
    // A thread's messages, with their address text, are adjacent entries
    // of one index: a thread costs one seek, however many messages it has,
    // and no message row is read (a walk on a newly opened database reads
    // a page per thread instead of several per message).
    sql +=
        " SELECT tt.id, tt.last_message_at, x.message_id FROM tt "
        "LEFT JOIN search_address_text x INDEXED BY idx_search_address_text_thread "
        "ON x.thread_id = tt.id" +
        MessageConds(p, args, "x", "message_id", !scoped_matches);
    if (!matched) {
      sql += message_test;
      args.Add(test_args);
    }
    sql += " ORDER BY tt.last_message_at DESC, tt.id";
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
        cur_hit = !matched ||
                  std::binary_search(matched->begin(), matched->end(), SearchRowID(*message_id));
      }
    }
    TRY(rows.Err());
    if (threads > 0) flush();
    if (threads < batch) break;  // every remaining thread was looked at
    pos = SearchCursor{false, cur.LastMessageAt, cur.ThreadID};
    visited += threads;
    const int64_t found = static_cast<int64_t>(hits.size());
    if (found < limit && visited * limit > budget * std::max<int64_t>(found, 1)) {
      out.handed_over = pos;
      break;
    }
    if (matched && found > 0) {
      batch = (limit - found) * visited * 5 / (found * 4) + 8;
    } else {
      batch *= 2;
    }
    batch = std::clamp<int64_t>(batch, 32, 16384);
  }
  return out;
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

// How a stage with known matches lists its threads.
struct StageTuning {
  size_t walk_threshold = 0;  // more matches than this: walk first
  int64_t walk_budget = 0;    // threads; 0 = weighed against the matches
  WalkStart walk_start = WalkStart::kWeighed;
};

// A thread walked costs about what joining this many matches does.
constexpr int64_t kMatchesPerWalkedThread = 4;

// Whether walking first can be expected to pay for a stage of `matches`
// matching messages: a walk visits threads until the page is full, and at
// best every match is in a thread of its own, so a page takes limit *
// threads / matches visits. A word in a few percent of a large mailbox (a
// subject's word) is cheaper joined from the start: the first batch of its
// walk found a hit or two, read a few pages per thread, and was thrown away.
// What is joined then is bounded: below the square root of 4 * limit *
// threads matches. The kept folder counts give the mailbox's threads (a
// thread counted once per folder it is in) without reading the threads.
base::Result<bool> WalkCanPay(db::Querier& q, const base::Context& ctx, size_t matches,
                              int64_t limit) {
  int64_t threads = 0;
  TRY(q.QueryRow(ctx, "SELECT COALESCE(SUM(threads), 0) FROM folder_counts").Scan(threads));
  const double m = static_cast<double>(matches);
  return m * m > static_cast<double>(kMatchesPerWalkedThread) * static_cast<double>(limit) *
                     static_cast<double>(threads);
}

// The matches (ascending rowids) without the messages in Trash or Spam. A
// walk tests its threads in batches, and each batch's statement built the
// set of those messages anew; read once here, it is one pass over the
// matches.
base::Result<std::vector<int64_t>> WithoutTrashOrSpam(db::Querier& q, const base::Context& ctx,
                                                      const std::vector<int64_t>& matched) {
  std::vector<int64_t> hidden;
  auto rows = TRY(q.Query(ctx, std::string(kTrashOrSpamMessages)));
  while (rows.Next()) {
    std::string id;
    TRY(rows.Scan(id));
    hidden.push_back(SearchRowID(id));
  }
  TRY(rows.Err());
  std::sort(hidden.begin(), hidden.end());
  std::vector<int64_t> out;
  out.reserve(matched.size());
  std::set_difference(matched.begin(), matched.end(), hidden.begin(), hidden.end(),
                      std::back_inserter(out));
  return out;
}

// A stage's threads from `query.After` on, given its matching messages'
// rowids: walking the threads in page order while that is the cheaper way,
// the rest (or all of it, for few matches) by the join `joined` writes. A
// stage with many matches has many threads, which the join reaches in page
// order.
base::Result<std::vector<SearchHit>> StageFromMatches(
    db::Querier& q, const base::Context& ctx, const Plan& plan, const SearchQuery& query,
    const std::vector<int64_t>& matched, int64_t limit, const StageTuning& tuning,
    const std::function<std::string(db::Args&, ThreadReach)>& joined) {
  std::vector<SearchHit> hits;
  if (matched.empty() || limit < 1) return hits;
  SearchQuery rest = query;
  const bool many = matched.size() > tuning.walk_threshold;
  bool walk = many && tuning.walk_start != WalkStart::kNever;
  if (walk && tuning.walk_start == WalkStart::kWeighed) {
    walk = TRY(WalkCanPay(q, ctx, matched.size(), limit));
  }
  if (walk) {
    const int64_t budget =
        tuning.walk_budget > 0
            ? tuning.walk_budget
            : std::max<int64_t>(static_cast<int64_t>(matched.size()) / kMatchesPerWalkedThread,
                                256);
    std::vector<int64_t> counted;
    if (plan.unscoped) counted = TRY(WithoutTrashOrSpam(q, ctx, matched));
    Walked walked = TRY(WalkThreads(q, ctx, plan, query, plan.unscoped ? &counted : &matched, "",
                                    db::Args(), limit, budget, plan.unscoped));
    hits = std::move(walked.hits);
    if (!walked.handed_over) return hits;
    rest.After = walked.handed_over;
  }
  db::Args args;
  std::string sql = joined(args, many ? ThreadReach::kInPageOrder : ThreadReach::kByID);
  sql += Keyset(rest.After, args);
  sql += kOrder;
  args.Add(limit - static_cast<int64_t>(hits.size()));
  auto more = TRY(RunHits(q, ctx, sql, args, false));
  hits.insert(hits.end(), std::make_move_iterator(more.begin()),
              std::make_move_iterator(more.end()));
  return hits;
}

std::string Elapsed(std::chrono::steady_clock::time_point since) {
  return base::FormatDurationMs(std::chrono::steady_clock::now() - since);
}

using LogFunc = std::function<void(const std::string& line)>;

// The messages the full-text index matches, by ascending rowid.
base::Result<std::vector<int64_t>> FullTextMatches(db::Querier& q, const base::Context& ctx,
                                                   const Plan& plan) {
  // The index hands its matches over in rowid order; a sorted list is
  // cheaper to fill than a hash set and as quick to probe for one page.
  std::vector<int64_t> matched;
  auto rows =
      TRY(q.Query(ctx, "SELECT rowid FROM search_index WHERE search_index MATCH ?", plan.match));
  while (rows.Next()) {
    int64_t rowid = 0;
    TRY(rows.Scan(rowid));
    matched.push_back(rowid);
  }
  TRY(rows.Err());
  if (!std::is_sorted(matched.begin(), matched.end())) std::sort(matched.begin(), matched.end());
  return matched;
}

// The page of a search by address alone (the fields "from" and "to").
base::Result<std::vector<SearchHit>> AddressPage(db::Querier& q, const base::Context& ctx,
                                                 const Plan& plan, const SearchQuery& query,
                                                 int64_t limit, StageTuning tuning,
                                                 const LogFunc& log) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<SearchHit> hits;
  SearchQuery rest = query;
  // A frequent sender matches thousands of messages, and the trigram
  // index hands all of them over before the first thread is listed:
  // testing the messages of the newest threads one by one fills a page
  // after a few hundred. A sparse sender is found through the index.
  if (AddressWordsTestable(plan.address_terms)) {
    db::Args test_args;
    const std::string test = AddressTest(plan.address_terms, plan.address_columns, test_args);
    Walked walked =
        TRY(WalkThreads(q, ctx, plan, query, nullptr, test, test_args, limit,
                        tuning.walk_budget > 0 ? tuning.walk_budget : kAddressWalkBudget));
    hits = std::move(walked.hits);
    rest.After = walked.handed_over;
    if (!walked.handed_over) {
      log(base::Sprintf("search: field %s %d threads in %v (walked)", query.Field.value,
                        hits.size(), Elapsed(start)));
      return hits;
    }
  }
  std::vector<int64_t> matched;
  {
    db::Args args;
    std::string sql = AddressMessages(plan.address_terms, plan.address_columns, args);
    auto rows = TRY(q.QueryArgs(ctx, sql, args));
    while (rows.Next()) {
      std::string id;
      TRY(rows.Scan(id));
      matched.push_back(SearchRowID(id));
    }
    TRY(rows.Err());
  }
  std::sort(matched.begin(), matched.end());
  auto more = TRY(StageFromMatches(
      q, ctx, plan, rest, matched, limit - static_cast<int64_t>(hits.size()), tuning,
      [&](db::Args& args, ThreadReach reach) {
        return MetadataThreads(plan, plan.address_columns, reach, args);
      }));
  hits.insert(hits.end(), std::make_move_iterator(more.begin()),
              std::make_move_iterator(more.end()));
  log(base::Sprintf("search: field %s %d threads in %v", query.Field.value, hits.size(),
                    Elapsed(start)));
  return hits;
}

// Up to `limit` threads whose addresses or subject match where the full
// text did not, after the full-text stage's `hits`.
base::Result<std::vector<SearchHit>> MetadataFallback(db::Querier& q, const base::Context& ctx,
                                                      const Plan& plan, const SearchQuery& query,
                                                      const std::vector<SearchHit>& hits,
                                                      int64_t limit) {
  db::Args args;
  std::string sql = MetadataThreads(plan, kMetadataColumns, ThreadReach::kByID, args);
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
    sql += " AND t.id NOT IN (SELECT xm.thread_id FROM " + MatchedMessages("xm") +
           " WHERE search_index MATCH ?" + MessageScope(plan, "xm") + ")";
    args.Add(plan.match);
  }
  if (query.After && query.After->Fallback) sql += Keyset(query.After, args);
  sql += kOrder;
  args.Add(limit);
  return RunHits(q, ctx, sql, args, true);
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

base::Status deleteIndexRows(const base::Context& ctx, db::Querier& q,
                             std::span<const std::string> message_ids) {
  if (message_ids.empty()) return base::Ok();
  const std::string marks = placeholders(message_ids.size());
  // The full-text table reads what it indexed back through search_content,
  // so its rows go before the search_docs rows that view is made of.
  TRY(q.Exec(ctx,
             "DELETE FROM search_index WHERE rowid IN "
             "(SELECT id FROM search_docs WHERE message_id IN (" +
                 marks + "))",
             message_ids));
  TRY(q.Exec(ctx, "DELETE FROM search_docs WHERE message_id IN (" + marks + ")", message_ids));
  return base::Ok();
}

base::Status indexMessage(const base::Context& ctx, db::Querier& tx, std::string_view message_id,
                          std::string_view subject, std::string_view participants,
                          std::string_view body) {
  // New mail has no row yet: one lookup, and the writes below are the only
  // ones, so a batch's full-text rows gather in memory into one segment.
  std::optional<int64_t> old;
  TRY(tx.QueryRow(ctx, "SELECT (SELECT id FROM search_docs WHERE message_id = ?)", message_id)
          .Scan(old));
  if (old) {
    TRY(tx.Exec(ctx, "DELETE FROM search_index WHERE rowid = ?", *old));
    TRY(tx.Exec(ctx, "DELETE FROM search_docs WHERE id = ?", *old));
  }
  const int64_t rowid = SearchRowID(message_id);
  // The body is kept only when it is not the message's stored text, which
  // the full-text table reads otherwise.
  TRY(tx.Exec(ctx,
              "INSERT INTO search_docs (id, message_id, subject, participants, body) "
              "VALUES (?, ?, ?, ?, CASE WHEN EXISTS (SELECT 1 FROM message_bodies "
              "WHERE message_id = ? AND text = ?) THEN NULL ELSE ? END)",
              rowid, message_id, subject, participants, message_id, body, body));
  TRY(tx.Exec(ctx,
              "INSERT INTO search_index (rowid, message_id, subject, participants, body) "
              "VALUES (?, ?, ?, ?, ?)",
              rowid, message_id, subject, participants, body));
  return base::Ok();
}

base::Status beginAddressBatch(const base::Context& ctx, db::Querier& tx) {
  TRY(tx.Exec(ctx, "INSERT OR IGNORE INTO search_address_pending (id) VALUES (0)"));
  return base::Ok();
}

base::Status endAddressBatch(const base::Context& ctx, db::Querier& tx) {
  TRY(tx.Exec(ctx,
              "INSERT INTO search_addresses (rowid, from_text, to_text, cc_text, bcc_text) "
              "SELECT x.id, x.from_text, x.to_text, x.cc_text, x.bcc_text "
              "FROM search_address_pending p JOIN search_address_text x ON x.id = p.id "
              "WHERE p.id > 0 ORDER BY x.id"));
  TRY(tx.Exec(ctx, "DELETE FROM search_address_pending"));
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
  const std::string id(message_id);
  return db::WithTx(ctx, *q_,
                    [&](db::Tx& tx) { return deleteIndexRows(ctx, tx, std::span(&id, 1)); });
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
    TRY(db::WithTx(ctx, *q_, [&](db::Tx& tx) { return deleteIndexRows(ctx, tx, chunk); }));
  }
  return base::Ok();
}

base::Result<std::vector<SearchHit>> Search::Page(const base::Context& ctx, std::string_view text,
                                                  const SearchQuery& query) {
  const int64_t limit = query.Limit < 1 ? kDefaultSearchLimit : query.Limit;
  const Plan plan = MakePlan(text, query);
  if (plan.empty) return std::vector<SearchHit>{};
  const StageTuning tuning{walk_threshold_, walk_budget_, walk_start_};
  const LogFunc log = [this](const std::string& line) { Log(line); };
  if (plan.address_only) return AddressPage(*q_, ctx, plan, query, limit, tuning, log);

  const bool after_fallback = query.After && query.After->Fallback;
  std::vector<SearchHit> hits;
  auto start = std::chrono::steady_clock::now();
  std::string fts_time = "0s";
  if (!after_fallback) {
    std::vector<int64_t> matched = TRY(FullTextMatches(*q_, ctx, plan));
    hits = TRY(StageFromMatches(*q_, ctx, plan, query, matched, limit, tuning,
                                [&](db::Args& args, ThreadReach reach) {
                                  return FullTextThreads(plan, reach, args);
                                }));
    fts_time = Elapsed(start);
  }
  const size_t fts_count = hits.size();
  if (static_cast<int64_t>(fts_count) >= limit || plan.address_terms.empty()) {
    Log(base::Sprintf("search: fts %d threads in %v (fallback skipped)", fts_count, fts_time));
    return hits;
  }

  start = std::chrono::steady_clock::now();
  auto more =
      TRY(MetadataFallback(*q_, ctx, plan, query, hits, limit - static_cast<int64_t>(fts_count)));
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
  // The matching messages' threads, each once; the thread's own scope is
  // tested once per thread afterwards.
  db::Args args;
  std::string sql;
  if (plan.address_only) {
    sql = "SELECT DISTINCT m.thread_id FROM " + std::string(kAddressMessages) + " WHERE 1" +
          AddressConds(plan, plan.address_columns, args);
  } else {
    args.Add(plan.match);
    sql = "SELECT " + std::string(plan.address_terms.empty() ? "DISTINCT " : "") +
          "m.thread_id FROM " + MatchedMessages("m") + " WHERE search_index MATCH ?" +
          MessageConds(plan, args);
    if (!plan.address_terms.empty()) {
      sql += " UNION SELECT m.thread_id FROM " + std::string(kAddressMessages) + " WHERE 1" +
             AddressConds(plan, kMetadataColumns, args);
    }
  }
  sql = "SELECT COUNT(*) FROM (" + sql + ") c WHERE 1" + CountScope(query, args);
  int64_t n = 0;
  TRY(q_->QueryRowArgs(ctx, sql, args).Scan(n));
  return n;
}

}  // namespace varlo::repo
