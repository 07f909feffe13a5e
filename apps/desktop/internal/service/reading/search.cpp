/*
 * Turns a search input into a field, a text and filters for the local store, and answers a page of
 * threads or their number. Local finds the matching thread ids first, then loads the list rows for
 * them and copies each hit's cursor onto its row, so any row can be the start of the next page. A
 * first page takes its context from nextSearchContext, which ends the previous one; later pages
 * and counts use the shell's context.
 */
#include "internal/service/reading/search.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include <nlohmann/json.hpp>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/logging/logging.h"
#include "internal/service/runner/sync_runner.h"

namespace varlo::service {
namespace {

using json_internal::field;

// The limit and the cursor are taken as they come: Local cuts the one and decodes the other,
// LocalCount reads neither.
template <class J>
void read(const J& j, SearchInput& v) {
  field(j, "query", v.Query);
  field(j, "folder_id", v.FolderID);
  field(j, "all_inboxes", v.AllInboxes);
  field(j, "unread_only", v.UnreadOnly);
  field(j, "field", v.Field);
  field(j, "person", v.Person);
  field(j, "limit", v.Limit);
  field(j, "after", v.After);
}

}  // namespace

VARLO_SERVICE_JSON_READ(SearchInput)

base::Result<std::pair<model::SearchField, std::string>> searchTerms(std::string_view field,
                                                                     std::string_view person,
                                                                     std::string_view query) {
  const model::SearchField f(field);
  if (!f.Valid()) return base::Errorf("search: unknown field %q", field);
  if (f == model::kSearchFieldFrom || f == model::kSearchFieldTo) {
    std::string who(person);
    // The name is put in double quotes later, and a quote inside it would end the phrase early.
    // Person "Ann" typed with its quotes becomes Ann; a person of just quotes and spaces counts as
    // none, and the search covers all fields.
    std::erase(who, '"');
    if (base::TrimUnicodeSpace(who).empty()) {
      return std::pair{model::SearchField(model::kSearchFieldAll), std::string(query)};
    }
    return std::pair{f, model::JoinFieldQuery(who, query)};
  }
  return std::pair{f, std::string(query)};
}

Search::Search(db::DB& ro, CtxFn ctx, SyncRunner* runner)
    : search_(ro, [](std::string_view line) { logging::Print(line); }),
      threads_(ro),
      messages_(ro),
      folders_(ro),
      runner_(runner),
      ctx_(std::move(ctx)) {}

// Cancelling the old context and storing the new cancel function happen under one lock. With two
// first pages at once, the later one then always finds the earlier one's function; without the
// lock one could be lost and its search would run on.
base::Context Search::nextSearchContext() {
  std::lock_guard lock(mu_);
  if (cancelPrev_) cancelPrev_();
  auto [ctx, cancel] = base::Context::WithCancel(shellContext(ctx_));
  cancelPrev_ = std::move(cancel);
  return ctx;
}

base::Result<std::vector<repo::ThreadListItem>> Search::Local(const SearchInput& input) {
  auto [field, text] = TRY(searchTerms(input.Field, input.Person, input.Query));
  // Field and cursor are checked before a new context is taken, so a faulty input does not cancel
  // the search still running.
  std::optional<repo::SearchCursor> after = TRY(repo::DecodeSearchCursor(input.After));
  const bool later_page = after.has_value();
  const base::Context ctx = later_page ? shellContext(ctx_) : nextSearchContext();

  repo::SearchQuery query;
  query.FolderID = input.FolderID;
  query.AllInboxes = input.AllInboxes;
  query.UnreadOnly = input.UnreadOnly;
  query.Field = std::move(field);
  // Only the upper end is cut: 20000 becomes 10000, while 0 or less goes on to the store, which
  // applies its default.
  query.Limit = std::min(input.Limit, kMaxSearchLimit);
  query.After = std::move(after);

  const auto start = std::chrono::steady_clock::now();
  auto hits = search_.Page(ctx, text, query);
  if (!hits) {
    logging::Error("local search", hits.error());
    return hits.error();
  }
  const auto query_time = std::chrono::steady_clock::now() - start;
  std::vector<std::string> ids;
  ids.reserve(hits->size());
  for (const repo::SearchHit& hit : *hits) ids.push_back(hit.ThreadID);

  const auto list_start = std::chrono::steady_clock::now();
  std::vector<repo::ThreadListItem> rows = TRY(threads_.ListByIDs(ctx, ids));
  // The rows follow the hits' order, without the threads deleted since.
  size_t h = 0;
  // Both lists are walked once. With hits A, B, C and rows A, C, the index skips B and C gets its
  // own cursor. This relies on the shared order: a row out of place would run the index to the end
  // and leave the rows after it without cursors.
  for (repo::ThreadListItem& row : rows) {
    while (h < hits->size() && (*hits)[h].ThreadID != row.ID) ++h;
    if (h < hits->size()) row.Cursor = (*hits)[h++].Cursor().Encode();
  }
  logging::Printf("local search: window %d, after %t, %d threads (query %v, list %v)", input.Limit,
                  later_page, hits->size(), query_time,
                  std::chrono::steady_clock::now() - list_start);
  return rows;
}

base::Result<int64_t> Search::LocalCount(const SearchInput& input) {
  auto [field, text] = TRY(searchTerms(input.Field, input.Person, input.Query));
  // The filters must stay the same as in Local, or the count and the pages would answer different
  // searches.
  repo::SearchQuery query;
  query.FolderID = input.FolderID;
  query.AllInboxes = input.AllInboxes;
  query.UnreadOnly = input.UnreadOnly;
  query.Field = std::move(field);

  const auto start = std::chrono::steady_clock::now();
  auto n = search_.Count(shellContext(ctx_), text, query);
  if (!n) {
    logging::Error("local search count", n.error());
    return n.error();
  }
  logging::Printf("local search count: %d threads in %v", *n,
                  std::chrono::steady_clock::now() - start);
  return n;
}

bool Search::ServerEnabled() const { return runner_ != nullptr && !runner_->disabled(); }

}  // namespace varlo::service
