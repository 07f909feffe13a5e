// Threads: the thread rows of the list pane and the upkeep of the values a
// thread derives from its messages.
//
// Lists are newest first and paged by a keyset cursor over (sort time, list
// time, thread id), never by offset, so rows inserted or removed between two
// pages never make a page skip or repeat a thread. A thread shows its
// non-draft values (list_subject, list_snippet, list_at) everywhere but the
// Drafts folder, and its draft-inclusive ones there and until it has been
// recomputed once; a thread whose snooze woke after its newest mail sorts at
// its wake time.
//
// The stores never recompute threads on their own: whoever changes a thread's
// messages or their folders calls Recompute (or recomputeThread inside its
// own transaction) for every thread it touched. A thread left without
// messages is deleted by its recomputation.
//
// Every lookup of one thread by id reports a missing row as db::ErrNoRows.
// Database errors come back unchanged.
//
// Thread-safety: holds only its querier; safe for concurrent use when the
// querier is a handle. Lists belong on the read-only handle, writes on the
// write handle.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"
#include "internal/model/address.h"
#include "internal/model/thread.h"

namespace varlo::repo {

// The sort key of the row after which the next page of a thread list starts.
struct ThreadCursor {
  std::string SortAt;
  std::string ListAt;
  std::string ID;

  // The cursor text handed to the page: ["l", SortAt, ListAt, ID].
  std::string Encode() const;

  bool operator==(const ThreadCursor&) const = default;
};

// No cursor for ""; ErrInvalidListCursor for anything that is not a thread
// list cursor (a search cursor included).
base::Result<std::optional<ThreadCursor>> DecodeThreadCursor(std::string_view text);

// One row of a thread list, of local search or of server search: the thread's
// fields at the top level of its JSON, then the account's email and colour
// and the row's cursor (left out of the JSON when empty).
struct ThreadListItem : model::Thread {
  std::string AccountEmail;  // "account_email"
  std::string AccountColor;  // "account_color"
  std::string Cursor;        // "cursor"

  bool operator==(const ThreadListItem&) const = default;
};

struct SnoozedThreadListItem : ThreadListItem {
  std::string WakeAt;  // "wake_at"

  bool operator==(const SnoozedThreadListItem&) const = default;
};

void to_json(nlohmann::ordered_json& j, const ThreadListItem& v);
void to_json(nlohmann::ordered_json& j, const SnoozedThreadListItem& v);

struct ThreadQuery {
  std::string FolderID;               // the folder listed, unless AllInboxes
  bool AllInboxes = false;            // every account's inbox together
  bool UnreadOnly = false;            // threads whose unread flag is set
  int64_t Limit = 0;                  // rows per page; 0 or less means 100
  std::optional<ThreadCursor> After;  // absent for the first page
};

class Threads {
 public:
  explicit Threads(db::Querier& q) : q_(&q) {}

  // One page of a folder's threads, or of every inbox's, each item with the
  // cursor of its own row. An empty page ends the listing.
  base::Result<std::vector<ThreadListItem>> List(const base::Context& ctx,
                                                 const ThreadQuery& query);

  // Threads with an active snooze, soonest wake first (no cursors).
  base::Result<std::vector<SnoozedThreadListItem>> ListSnoozed(const base::Context& ctx);

  // The items of the threads named, in the order named (an id named twice
  // gives its item twice; unknown ids are skipped). No cursors.
  base::Result<std::vector<ThreadListItem>> ListByIDs(const base::Context& ctx,
                                                      const std::vector<std::string>& ids);

  base::Result<model::Thread> Get(const base::Context& ctx, std::string_view id);
  // The account's thread with that provider id; none (and no error) when
  // there is no such thread.
  base::Result<std::optional<model::Thread>> GetByProvider(const base::Context& ctx,
                                                           std::string_view account_id,
                                                           std::string_view provider_id);

  // Inserts the record, or updates the account's thread with the same
  // provider id (keeping its id, draft flag and list columns).
  base::Status Upsert(const base::Context& ctx, const model::Thread& t);

  // The local id of the account's thread with the record's provider id,
  // inserting the record (with its ID) when there is none.
  base::Result<std::string> EnsureForProvider(const base::Context& ctx, const model::Thread& t);

  // Provider thread id -> local thread id for the account's threads among
  // `provider_ids` (one statement; callers pass one page of server hits).
  base::Result<std::map<std::string, std::string>> IDsByProviderIDs(
      const base::Context& ctx, std::string_view account_id,
      const std::vector<std::string>& provider_ids);

  // Recomputes the thread's derived columns in one transaction; deletes the
  // thread when it has no messages left. An unknown id changes nothing.
  base::Status Recompute(const base::Context& ctx, std::string_view id);

  // Sets the read flag of every message of the thread and the thread's own.
  base::Status MarkRead(const base::Context& ctx, std::string_view id);
  base::Status MarkUnread(const base::Context& ctx, std::string_view id);

 private:
  base::Status setUnread(const base::Context& ctx, std::string_view id, int unread);
  base::Result<std::optional<std::vector<std::string>>> pageCandidates(const base::Context& ctx,
                                                                       db::Querier& q,
                                                                       const ThreadQuery& query,
                                                                       int64_t limit);

  db::Querier* q_;
};

inline Threads NewThreads(db::Querier& q) { return Threads(q); }

// As EnsureForProvider, on any querier: callers that already hold a
// transaction (the draft mirrors) pass it here.
base::Result<std::string> ensureThread(const base::Context& ctx, db::Querier& q,
                                       const model::Thread& t);

// Recomputes one thread on `q`, which should be a transaction the caller
// holds, so the thread changes together with the messages that changed it.
base::Status recomputeThread(const base::Context& ctx, db::Querier& q, std::string_view thread_id);

// The participants line of a thread: each address's name, or its email when
// the name is empty, first occurrence only (compared exactly), joined by ", ".
std::string Participants(const std::vector<model::Address>& addresses);

}  // namespace varlo::repo
