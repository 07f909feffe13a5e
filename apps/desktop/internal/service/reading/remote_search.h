// RemoteSearch: searching the accounts' servers for the mail that the local
// copy does not hold, and taking the threads found there local.
//
// The page drives one stream per (search id, account): Cutoff tells how far
// the local copy reaches, Page is called until a page comes back "done", and
// EndSearch closes the search. A stream asks its server only for the part
// of the mailbox that is not stored: nothing at all when the searched folders
// are wholly stored, only mail older than the coverage date when they are
// stored back to a date. Rows never repeat a message the stream already
// returned and never show a stored message.
//
// Only one search is live at a time: a Page with a new search id retires the
// current one, which cancels its context, so its running reads and server
// calls end and fail with "search_superseded". A retired id stays refused
// until 32 more have been retired.
//
// One Page call's server work ends 12 seconds after the call began, and a
// page that has found no row makes no further server call once 10 seconds
// have passed; both are measured on the injected clock and timer, so tests
// can move time by hand.
//
// TakeLocal, TakeLocalAndAct and AwaitAction (take_local.cpp) list a row's
// thread on the server, fetch and store the messages missing locally and
// answer the local thread id; two requests for the same thread share one
// run.
//
// Where things live: remote_search.cpp (the streams), take_local.cpp
// (taking threads local and the deferred actions on rows).
//
// Thread-safety: every method may run on several threads at once. `mu_`
// and a search's `mu` are held briefly and never together with another
// lock; a stream's `mu` is taken after them and held across its server
// calls, so calls on one stream run one at a time while streams of
// different accounts run side by side.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/base/timer.h"
#include "internal/db/db.h"
#include "internal/model/account.h"
#include "internal/model/address.h"
#include "internal/provider/provider.h"
#include "internal/repo/accounts.h"
#include "internal/repo/folders.h"
#include "internal/repo/messages.h"
#include "internal/repo/threads.h"
#include "internal/service/common/bound_json.h"
#include "internal/service/common/ctx.h"

namespace varlo::service {

class Actions;
class SyncRunner;

// ---- errors the page tells apart by their text ----

inline constexpr std::string_view kRemoteSearchSuperseded = "search_superseded";
inline constexpr std::string_view kRemoteUnavailable = "remote_unavailable";
inline constexpr std::string_view kRemoteGone = "remote_gone";

// The payload that marks an error as a RemoteError.
struct RemoteError {
  std::string Code;
};

// An error whose whole text is `code` and which unwraps to `cause`.
base::Error remoteError(std::string_view code, const std::optional<base::Error>& cause = {});
// The code of the first RemoteError in the error's chain of causes, or "".
std::string remoteCode(const base::Error& err);

// ---- fixed values ----

inline constexpr int kRemotePageEnvelopes = 50;
inline constexpr std::chrono::seconds kRemotePageDeadline{12};
inline constexpr std::chrono::seconds kRemoteScanBudget{10};
// Added to the coverage time when only older mail is asked for, so mail
// dated in the very second the local copy begins is not missed.
inline constexpr std::chrono::seconds kRemoteCoverageOverlap{1};
inline constexpr size_t kMaxRetiredSearches = 32;
inline constexpr std::chrono::seconds kTakeLocalTimeout{60};

// ---- records of the page ----

// JSON: "search_id", "account_id", "query", "field" ("", "body", "from",
// "to", "subject"), "person", "folder_id", "all_inboxes", "unread_only".
struct RemotePageInput {
  std::string SearchID;
  std::string AccountID;
  std::string Query;
  std::string Field;
  std::string Person;
  std::string FolderID;
  bool AllInboxes = false;
  bool UnreadOnly = false;
};
VARLO_SERVICE_JSON_READ_DECL(RemotePageInput);

// A row's first envelope. JSON: "from", "to", "cc" (lists, [] when none),
// "subject", "date", "snippet", "unread", "has_attachments".
struct RemoteEnvelope {
  std::vector<model::Address> From;
  std::vector<model::Address> To;
  std::vector<model::Address> Cc;
  std::string Subject;
  std::string Date;
  std::string Snippet;
  bool Unread = false;
  bool HasAttachments = false;

  bool operator==(const RemoteEnvelope&) const = default;
};
VARLO_SERVICE_JSON_WRITE_DECL(RemoteEnvelope);

// One server thread. JSON: every key of the thread list item at the top
// level (no "cursor"), then "remote" (true), "local_thread_id" and
// "envelope".
struct RemoteRow {
  repo::ThreadListItem Item;
  std::string LocalThreadID;
  RemoteEnvelope Envelope;

  bool operator==(const RemoteRow&) const = default;
};
VARLO_SERVICE_JSON_WRITE_DECL(RemoteRow);

// JSON: "rows" ([] when none), "done", "capped_at" (RFC 3339 UTC, or "").
struct RemotePage {
  std::vector<RemoteRow> Rows;
  bool Done = false;
  std::string CappedAt;

  bool operator==(const RemotePage&) const = default;
};
VARLO_SERVICE_JSON_WRITE_DECL(RemotePage);

// JSON: "account_id", "folder_id", "all_inboxes".
struct RemoteCutoffInput {
  std::string AccountID;
  std::string FolderID;
  bool AllInboxes = false;
};
VARLO_SERVICE_JSON_READ_DECL(RemoteCutoffInput);

// JSON: "state" ("unknown", "since", "whole"), "since" (RFC 3339 UTC for
// "since", else "").
struct RemoteCutoff {
  std::string State;
  std::string Since;

  bool operator==(const RemoteCutoff&) const = default;
};
VARLO_SERVICE_JSON_WRITE_DECL(RemoteCutoff);

// JSON: "account_id", "provider_thread_id" (a row's "provider_id").
struct TakeLocalInput {
  std::string AccountID;
  std::string ProviderThreadID;
};
VARLO_SERVICE_JSON_READ_DECL(TakeLocalInput);

// JSON: "thread_id".
struct TakeLocalResult {
  std::string ThreadID;

  bool operator==(const TakeLocalResult&) const = default;
};
VARLO_SERVICE_JSON_WRITE_DECL(TakeLocalResult);

// JSON: "account_id", "provider_thread_id", "action" ("archive", "trash",
// "move", "snooze", "mark_read", "mark_unread"), "viewed_folder_id",
// "folder_id" (move's destination), "wake_at" (RFC 3339 end of a snooze).
struct RemoteActionInput {
  std::string AccountID;
  std::string ProviderThreadID;
  std::string Action;
  std::string ViewedFolderID;
  std::string FolderID;
  std::string WakeAt;
};
VARLO_SERVICE_JSON_READ_DECL(RemoteActionInput);

// JSON: "thread_id", "undone".
struct RemoteActionResult {
  std::string ThreadID;
  bool Undone = false;

  bool operator==(const RemoteActionResult&) const = default;
};
VARLO_SERVICE_JSON_WRITE_DECL(RemoteActionResult);

// The remote row id: "r_" and the first 12 bytes, in lower-case hex, of the
// SHA-256 of the account id, a zero byte and the grouping key. Stable for a
// thread of an account.
std::string remoteRowID(std::string_view account_id, std::string_view key);

// The provider label of the log lines.
std::string providerKind(const model::Account& account);

// Time as the streams measure it: the clock of the budgets and the timer
// that ends a page's server work. Unset fields: the system clock and a timer
// thread of the service's own.
struct RemoteSearchClock {
  base::Clock now;
  base::AfterFunc after;
};

class RemoteSearch {
 public:
  // `rw` and `ro` are the read-write and read-only handles; the runner (may
  // be null: server search off) and the actions service must outlive the
  // service.
  RemoteSearch(db::DB& rw, db::DB& ro, CtxFn ctx, SyncRunner* runner, Actions* actions,
               RemoteSearchClock clock = {});
  ~RemoteSearch();
  RemoteSearch(const RemoteSearch&) = delete;
  RemoteSearch& operator=(const RemoteSearch&) = delete;

  // ---- the streams (remote_search.cpp) ----

  // The next page of the (search id, account) stream. Server search off: an
  // empty finished page. Errors: "remote search: search id and account id
  // are required"; searchTerms's; RemoteError "search_superseded" (retired
  // id, or retired while running), "remote_unavailable" (gate, provider,
  // server); store, folder-scope and coverage errors unchanged.
  base::Result<RemotePage> Page(const RemotePageInput& input);
  // How far the local copy of the scope reaches. Errors: "remote search:
  // account id is required"; store errors (logged as "remote search
  // cutoff").
  base::Result<RemoteCutoff> Cutoff(const RemoteCutoffInput& input);
  // Retires the search when it is the current one; any other id is ignored.
  void EndSearch(std::string_view search_id);

  // ---- taking threads local (take_local.cpp) ----

  base::Result<TakeLocalResult> TakeLocal(const TakeLocalInput& input);
  // Starts the action in the background and returns its "ra_" token at once.
  base::Result<std::string> TakeLocalAndAct(const RemoteActionInput& input);
  base::Result<RemoteActionResult> AwaitAction(std::string_view token);

  // A runner exists and is not disabled.
  bool enabled() const;

  // The local thread id of the server thread, fetching what is missing; one
  // run per (account, provider thread id) at a time.
  base::Result<std::string> takeLocal(const std::string& account_id,
                                      const std::string& provider_thread_id);

 private:
  // One account's stream within a search.
  struct remoteStream {
    std::mutex mu;  // held for a whole Page call, server calls included
    bool started = false;
    std::string cutoff;  // coverage state at start
    provider::EnvelopeQuery query;
    provider::EnvelopeCursor cursor;  // null before the first call
    bool done = false;
    base::Time capped{};
    std::set<std::string> seen;  // message provider ids taken in
  };

  // The one live search.
  struct remoteSearchState {
    std::string id;
    base::Context ctx = base::Context::Background();
    base::CancelFunc cancel;
    std::mutex mu;  // guards streams
    std::map<std::string, std::shared_ptr<remoteStream>> streams;

    std::shared_ptr<remoteStream> stream(const std::string& account_id);
  };

  // What one Page call counts for its log line.
  struct pageCounters {
    std::string provider = "unknown";
    std::string cutoff;
    int64_t providerCalls = 0;
    int64_t envelopes = 0;
    int64_t droppedSeen = 0;
    int64_t droppedLocal = 0;
    int64_t droppedRead = 0;
    bool budgetElapsed = false;
  };

  struct takeLocalKey {
    std::string accountID;
    std::string threadProviderID;
    auto operator<=>(const takeLocalKey&) const = default;
  };
  // A running take-local; waiters block on `done` and then read the result.
  struct takeLocalFlight {
    std::promise<void> finish;
    std::shared_future<void> done = finish.get_future().share();
    std::string threadID;
    std::optional<base::Error> err;
  };

  // The stream side (remote_search.cpp).
  base::Result<std::shared_ptr<remoteSearchState>> searchFor(const std::string& id);
  void retireCurrentLocked();
  base::Result<RemotePage> page(const base::Context& ctx, remoteStream& stream,
                                const RemotePageInput& input, model::SearchField field,
                                const std::string& text, base::Time start, pageCounters& counters);
  base::Status startStream(const base::Context& ctx, remoteStream& stream,
                           const RemotePageInput& input, model::SearchField field,
                           const std::string& text);
  base::Result<std::vector<std::string>> scopeFolders(const base::Context& ctx,
                                                      const RemotePageInput& input);
  base::Result<std::vector<RemoteRow>> rowsFor(const base::Context& ctx, remoteStream& stream,
                                               const model::Account& account,
                                               const std::vector<provider::Envelope>& envelopes,
                                               bool unread_only, pageCounters& counters);
  base::Result<std::set<std::string>> localEnvelopes(
      const base::Context& ctx, const model::Account& account,
      const std::vector<const provider::Envelope*>& envelopes);
  base::Result<std::vector<RemoteRow>> groupRows(
      const base::Context& ctx, const model::Account& account,
      const std::vector<const provider::Envelope*>& envelopes);
  void logRemotePage(base::Time start, const pageCounters& counters,
                     const base::Result<RemotePage>& result);

  // The take-local side (take_local.cpp).
  base::Result<std::string> fetchThread(const std::string& account_id,
                                        const std::string& provider_thread_id);
  base::Status validateAction(const RemoteActionInput& input);

  base::Context ctx() const { return shellContext(ctx_); }

  repo::Accounts accounts_;
  repo::Folders folders_;
  repo::Messages readMessages_;
  repo::Threads readThreads_;
  repo::Messages messages_;
  repo::Threads threads_;
  SyncRunner* runner_;
  Actions* actions_;
  CtxFn ctx_;
  base::Clock now_;
  std::unique_ptr<base::TimerService> own_timers_;
  base::AfterFunc after_;

  std::mutex mu_;
  std::shared_ptr<remoteSearchState> current_;
  std::set<std::string> retired_;
  std::deque<std::string> retiredOrder_;  // retired_, oldest first
  std::map<takeLocalKey, std::shared_ptr<takeLocalFlight>> flights_;
};

}  // namespace varlo::service
