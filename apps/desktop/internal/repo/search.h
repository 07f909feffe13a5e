// Search: the full-text index of the local mail and local search over it.
//
// Every indexed message has exactly one row in search_docs (its subject and
// participants, and its body only where that is not the message's stored
// plain text), stored under the rowid SearchRowID derives from its local id,
// and the full-text table search_index indexes those rows through the view
// search_content without keeping a copy of its own. The rows have no link to
// messages: whoever deletes messages deletes their rows here too.
//
// A search returns one page of matching threads, newest first (the thread's
// last_message_at, drafts included, then thread id), with a keyset cursor
// per hit, or the number of matching threads. A free-text query runs in two
// stages: threads with a message matching in the full-text index come first;
// when they leave the page short, a metadata stage adds threads whose
// senders or recipients (display names and addresses as a reader sees them,
// case folded in full Unicode) contain every word of the query. A page that
// ends in the metadata stage continues there alone. Every query word reaches
// the full-text tables quoted and every short address word reaches LIKE
// escaped, and the query text is always bound, so no query can change a
// statement's form.
//
// The address words are answered by a trigram index over the address text
// (search_addresses, kept by triggers on messages) for words of three
// characters or more, and by the text rows themselves for shorter ones. A
// "from"/"to" search of ASCII words tests the messages of the newest threads
// on their text rows first, and asks the index only for a sender too sparse
// to fill a page that way.
//
// A stage with many matches walks the threads in page order and stops when
// the page is full; when the hits come too sparsely for that to stay cheap
// it hands the rest of the page over to a join of the matches.
//
// Scope: a folder (a message of the thread in that folder, and not also in
// Trash or Spam unless the folder is one of those), every account's inbox,
// or unscoped (the matching message is not in Trash or Spam); optionally
// unread threads only.
//
// Database errors come back unchanged.
//
// Thread-safety: holds only its querier and log function; safe for
// concurrent use when the querier is a handle. Searches belong on the
// read-only handle, index writes on the write handle.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"
#include "internal/model/search.h"

namespace varlo::repo {

// Where the next page of a search starts: after the hit with this thread and
// time, in the stage it came from.
struct SearchCursor {
  bool Fallback = false;  // the hit came from the metadata stage
  std::string LastMessageAt;
  std::string ID;  // thread id

  // ["s", "fallback" or "fts", LastMessageAt, ID] as compact JSON.
  std::string Encode() const;

  bool operator==(const SearchCursor&) const = default;
};

// No cursor for ""; ErrInvalidListCursor for anything that is not a search
// cursor (a thread-list cursor included).
base::Result<std::optional<SearchCursor>> DecodeSearchCursor(std::string_view text);

struct SearchQuery {
  std::string FolderID;     // local folder id, or empty
  bool AllInboxes = false;  // takes precedence over FolderID
  bool UnreadOnly = false;
  model::SearchField Field;  // "", "from", "to", "subject" or "body"
  int64_t Limit = 0;         // threads per page; below 1 means 50
  std::optional<SearchCursor> After;
};

struct SearchHit {
  std::string ThreadID;
  std::string LastMessageAt;  // the thread's, drafts included
  bool Fallback = false;      // found by the metadata stage

  SearchCursor Cursor() const { return {Fallback, LastMessageAt, ThreadID}; }

  bool operator==(const SearchHit&) const = default;
};

// Whether a full-text stage with more matches than the walk threshold walks
// the threads in page order before joining the rest: when a walk can be
// expected to pay for the matches' share of the mailbox (kWeighed), always,
// or never.
enum class WalkStart { kWeighed, kAlways, kNever };

// Receives the store's timing lines ("search: fts 12 threads in 1.5ms ...");
// the program passes the process log.
using SearchLog = std::function<void(std::string_view line)>;

class Search {
 public:
  explicit Search(db::Querier& q, SearchLog log = {}) : q_(&q), log_(std::move(log)) {}

  // Replaces the message's row, in one transaction.
  base::Status Index(const base::Context& ctx, std::string_view message_id,
                     std::string_view subject, std::string_view participants,
                     std::string_view body);
  base::Status DeleteMessage(const base::Context& ctx, std::string_view message_id);
  // 500 ids per statement, each its own statement; the first error stops the
  // walk (earlier chunks stay deleted).
  base::Status DeleteMessages(const base::Context& ctx,
                              const std::vector<std::string>& message_ids);

  // Runs the full-text index's integrity check and, when the index fails
  // it, rebuilds the index from the text it stores; true when it was
  // rebuilt. Meant for after a corruption error (db::IsCorrupt): a damaged
  // index otherwise goes unnoticed until a search reads the damaged part.
  base::Result<bool> RepairIndex(const base::Context& ctx);

  // One page: full-text hits, then metadata hits. For the fields "from" and
  // "to" the text is model::JoinFieldQuery's ("\"person\" rest").
  base::Result<std::vector<SearchHit>> Page(const base::Context& ctx, std::string_view text,
                                            const SearchQuery& query);
  // Matching threads, each counted once; Limit and After are ignored.
  base::Result<int64_t> Count(const base::Context& ctx, std::string_view text,
                              const SearchQuery& query);
  // The thread ids of Page's hits.
  base::Result<std::vector<std::string>> Query(const base::Context& ctx, std::string_view text,
                                               const SearchQuery& query);

  // How many matching messages make the full-text stage walk the threads in
  // page order rather than join every match (tests lower it to run both
  // ways over small mailboxes). A threshold set by hand walks every stage
  // above it, however sparse its matches are.
  void SetWalkThreshold(size_t matches) {
    walk_threshold_ = matches;
    walk_start_ = WalkStart::kAlways;
  }
  // Whether a stage above the threshold walks first (tests set kNever to
  // join in page order from the start).
  void SetWalkStart(WalkStart start) { walk_start_ = start; }
  // How many threads a walk may expect to visit for one page before it
  // leaves the rest of the stage to a join; 0 (the default) weighs it
  // against the matches. Tests set 1 to hand over after the first batch.
  void SetWalkBudget(int64_t threads) { walk_budget_ = threads; }

 private:
  void Log(const std::string& line) const {
    if (log_) log_(line);
  }

  db::Querier* q_;
  SearchLog log_;
  // Above this many matching messages the full-text stage walks the threads
  // newest first instead of joining every match to its message and thread:
  // for a common word the join touches tens of thousands of rows to keep
  // fifty, while the walk stops as soon as the page is full.
  size_t walk_threshold_ = 2000;
  int64_t walk_budget_ = 0;
  WalkStart walk_start_ = WalkStart::kWeighed;
};

inline Search NewSearch(db::Querier& q, SearchLog log = {}) { return Search(q, std::move(log)); }

// Index inside a transaction the caller holds (the draft mirror writer, the
// sync engine's store).
base::Status indexMessage(const base::Context& ctx, db::Querier& tx, std::string_view message_id,
                          std::string_view subject, std::string_view participants,
                          std::string_view body);

// Storing a batch of messages inside one transaction the caller holds:
// between these two calls the address rows its messages write wait instead
// of entering the trigram index one by one, and the end indexes them all in
// one statement (one segment, rowids ascending) and clears the list. A
// transaction that began a batch must end it before it commits; one rolled
// back leaves nothing either way.
base::Status beginAddressBatch(const base::Context& ctx, db::Querier& tx);
base::Status endAddressBatch(const base::Context& ctx, db::Querier& tx);

// Removes the index rows of the listed messages (at most db::kMaxListChunk),
// inside a transaction the caller holds.
base::Status deleteIndexRows(const base::Context& ctx, db::Querier& q,
                             std::span<const std::string> message_ids);

}  // namespace varlo::repo
