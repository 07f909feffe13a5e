// The server search of agents: the provider's own search over one account,
// with every hit stored locally before the rows are read, so that an agent
// reads the threads it found like any other.
#include <algorithm>
#include <chrono>
#include <limits>

#include <nlohmann/json.hpp>

#include "internal/base/format.h"
#include "internal/logging/logging.h"
#include "internal/service/reading/search.h"
#include "internal/service/runner/sync_runner.h"

namespace varlo::service {
namespace {

using json_internal::field;

template <class J>
void read(const J& j, ServerSearchInput& v) {
  field(j, "account_id", v.AccountID);
  field(j, "query", v.Query);
  field(j, "folder_id", v.FolderID);
  field(j, "all_inboxes", v.AllInboxes);
  field(j, "field", v.Field);
  field(j, "person", v.Person);
  field(j, "limit", v.Limit);
}

constexpr char kServerSearchLabel[] = "Searching server...";

}  // namespace

VARLO_SERVICE_JSON_READ(ServerSearchInput)

base::Result<std::vector<repo::ThreadListItem>> Search::Server(const ServerSearchInput& input) {
  // Resolved first, so an unknown field is refused before the store or the provider is touched.
  // The text can differ from the query: field "to" with person "Ann" and query "lunch" gives "Ann"
  // in quotes, then lunch.
  auto [field, text] = TRY(searchTerms(input.Field, input.Person, input.Query));
  // Without a running runner there is no provider to ask (and in
  // demonstration mode no server should be reached).
  if (!ServerEnabled()) return base::Error::New("search: server search is off");
  // One time limit covers the folder lookup, the provider search, the storing and the final read
  // together.
  auto [ctx, cancel] = base::Context::WithTimeout(shellContext(ctx_), kServerSearchTimeout);
  // Runs the cancel function on each way out, the early returns hidden in TRY included. It is
  // declared after cancel, so it is destroyed while its reference is still valid.
  struct canceller {
    base::CancelFunc& fn;
    ~canceller() { fn(); }
  } release{cancel};

  // Stays empty when no folder is given, and the provider then gets an empty folder id.
  std::string folder_provider_id;
  if (!input.FolderID.empty()) {
    auto folder = folders_.Get(ctx, input.FolderID);
    if (!folder && base::Is(folder.error(), db::ErrNoRows)) {
      return base::Errorf("search: folder %s not found", input.FolderID);
    }
    if (!folder) return folder.error();
    folder_provider_id = folder->ProviderID;
  }
  // The provider takes an int; a larger bound is no bound it could reach.
  const int limit = static_cast<int>(std::clamp<int64_t>(
      input.Limit, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));

  // Stays empty without a tracker, which is why each later call to it is guarded.
  activity::DoneFunc done;
  if (auto tracker = runner_->activity()) done = tracker->Begin(kServerSearchLabel);
  logging::Print("server search: started");
  const auto start = std::chrono::steady_clock::now();
  auto ids = serverSearchAccount(ctx, input.AccountID, text, field, folder_provider_id, limit);
  const auto elapsed = std::chrono::steady_clock::now() - start;

  // A cancelled search ends its activity as a success, so that it leaves no error on display. A
  // timeout is let through here and reported through ids like other failures.
  if (ctx.Done() && !base::Is(*ctx.Err(), base::ErrDeadlineExceeded)) {
    if (done) done(base::Ok());
    logging::Printf("server search: cancelled after %v", elapsed);
    return *ctx.Err();
  }
  if (done) done(ids ? base::Ok() : base::Status(ids.error()));
  if (!ids) {
    logging::Error("server search", ids.error());
    return ids.error();
  }
  logging::Printf("server search: %d threads in %v", ids->size(), elapsed);
  return threads_.ListByIDs(ctx, *ids);
}

base::Result<std::vector<std::string>> Search::serverSearchAccount(
    const base::Context& ctx, const std::string& account_id, const std::string& query,
    const model::SearchField& field, const std::string& folder_id, int limit) {
  // Held until this function returns, so that the search, the storing and the lookups all run
  // under the operation's context. An account being removed is refused here.
  AccountOperation op = TRY(runner_->beginAccountOperationContext(ctx, account_id));
  ProviderPtr p = TRY(runner_->providerFor(account_id));
  std::vector<std::string> hits = TRY(p->SearchServer(op.ctx(), query, field, folder_id, limit));
  logging::Printf("server search: %d provider results", hits.size());
  if (hits.empty()) return std::vector<std::string>{};

  const std::set<std::string> stored =
      TRY(messages_.ExistingProviderIDs(op.ctx(), account_id, hits));
  // Keeps the order of the hits: n2, s1, n1 with s1 stored leaves n2, n1.
  std::vector<std::string> missing;
  for (const std::string& id : hits) {
    if (!stored.contains(id)) missing.push_back(id);
  }
  logging::Printf("server search: %d already stored, fetching %d", hits.size() - missing.size(),
                  missing.size());
  if (!missing.empty()) {
    const auto start = std::chrono::steady_clock::now();
    // Must come before the thread lookup below, which needs the new messages in the store. If it
    // fails the whole search fails, even when other hits were stored already.
    TRY(runner_->engine().FetchAndStore(op.ctx(), account_id, *p, missing));
    logging::Printf(
        "server search: stored %d in %v", missing.size(),
        std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
  }
  // Looks up all hits, not just the fetched ones. Hits that share a thread give its id once, so
  // the result can be shorter than the hits.
  return messages_.ThreadIDsByProviderIDs(op.ctx(), account_id, hits);
}

}  // namespace varlo::service
