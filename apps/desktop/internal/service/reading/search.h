// Search: full-text search over the local copy of the mail, one page of
// matching threads at a time (each row with its search cursor) or the
// number of matching threads. DesktopSearch is the thin bound wrapper the
// page calls; the agent server reaches Search through its own adapter.
//
// A search the user types replaces the one before it: a first page cancels
// the database work of the previous first page that is still running (its
// context ends, and the database layer's progress handler interrupts the
// statement). Later pages and counts run under the shell's context alone,
// so a newer search never cancels them.
//
// All reads go to the read-only handle, so a search never waits for the
// write connection. Field and cursor errors come back before any database
// work or log line; database failures are logged with their class and
// returned unchanged.
//
// Thread-safety: every method may run on several threads at once; `mu_`
// guards only the cancel function of the last first page.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"
#include "internal/model/search.h"
#include "internal/repo/folders.h"
#include "internal/repo/messages.h"
#include "internal/repo/search.h"
#include "internal/repo/threads.h"
#include "internal/service/common/bound_json.h"
#include "internal/service/common/ctx.h"

namespace varlo::service {

class SyncRunner;

// The most threads one search page returns: a larger "limit" is cut to it.
inline constexpr int64_t kMaxSearchLimit = 10'000;

// JSON: "query", "folder_id", "all_inboxes", "unread_only", "field" ("",
// "body", "from", "to" or "subject"), "person" (for "from" and "to"),
// "limit" (below 1: the store's 50; Local only), "after" (the "cursor" of
// the previous page's last row; Local only).
struct SearchInput {
  std::string Query;
  std::string FolderID;
  bool AllInboxes = false;
  bool UnreadOnly = false;
  std::string Field;
  std::string Person;
  int64_t Limit = 0;
  std::string After;
};
VARLO_SERVICE_JSON_READ_DECL(SearchInput);

// JSON: "account_id", "query", "folder_id" (a local folder; "" for the
// provider's default scope), "all_inboxes" (unused), "field", "person",
// "limit" (passed to the provider unchanged).
struct ServerSearchInput {
  std::string AccountID;
  std::string Query;
  std::string FolderID;
  bool AllInboxes = false;
  std::string Field;
  std::string Person;
  int64_t Limit = 0;
};
VARLO_SERVICE_JSON_READ_DECL(ServerSearchInput);

// The limit of one server search for agents, storing included.
inline constexpr std::chrono::seconds kServerSearchTimeout{60};

// The field and query text the store searches for a field, a person and
// the typed words. Errors: "search: unknown field %q" for a field other
// than "", "body", "from", "to", "subject". For "from" and "to" the person
// (without double quotes, trimmed) leads the query in double quotes; with
// no person left the search covers every field.
base::Result<std::pair<model::SearchField, std::string>> searchTerms(std::string_view field,
                                                                     std::string_view person,
                                                                     std::string_view query);

class Search {
 public:
  // NewSearch: the stores over the read-only handle `ro`; it and the runner
  // (may be null: no server search) must outlive the service.
  Search(db::DB& ro, CtxFn ctx, SyncRunner* runner);

  // One page of matching threads, newest first, each row's "cursor" the
  // search cursor behind it. Errors: searchTerms's,
  // repo::ErrInvalidListCursor, the store's (logged as "local search"); a
  // first page overtaken by a newer one fails with the cancellation error.
  base::Result<std::vector<repo::ThreadListItem>> Local(const SearchInput& input);
  // Matching threads; "limit" and "after" are ignored. Store errors are
  // logged as "local search count".
  base::Result<int64_t> LocalCount(const SearchInput& input);
  // Whether server search is offered: a runner exists and is not disabled.
  bool ServerEnabled() const;

  // The account's own server search for agents (search_server.cpp): stores
  // every hit not stored yet and answers the local threads of all hits, in
  // the order of their first hit, without cursors. One bounded call; a new
  // call never cancels an earlier one. Errors: searchTerms's, "search:
  // folder %s not found", the gate's, the provider's and the store's,
  // unchanged (logged as "server search"); the shell's cancellation.
  base::Result<std::vector<repo::ThreadListItem>> Server(const ServerSearchInput& input);
  // Local thread ids of the hits of the account's server search, after
  // fetching the hits that are not stored.
  base::Result<std::vector<std::string>> serverSearchAccount(
      const base::Context& ctx, const std::string& account_id, const std::string& query,
      const model::SearchField& field, const std::string& folder_id, int limit);

  // A context for a new first page: cancels the previous one's.
  base::Context nextSearchContext();

 private:
  repo::Search search_;
  repo::Threads threads_;
  // For the server search of agents.
  repo::Messages messages_;
  repo::Folders folders_;
  SyncRunner* runner_;
  CtxFn ctx_;
  std::mutex mu_;
  base::CancelFunc cancelPrev_;
};

// The bound face of Search for the page.
class DesktopSearch {
 public:
  explicit DesktopSearch(Search& search) : search_(&search) {}

  base::Result<std::vector<repo::ThreadListItem>> Local(const SearchInput& input) {
    return search_->Local(input);
  }
  base::Result<int64_t> LocalCount(const SearchInput& input) { return search_->LocalCount(input); }
  bool ServerEnabled() const { return search_->ServerEnabled(); }

 private:
  Search* search_;
};

}  // namespace varlo::service
