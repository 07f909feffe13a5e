/*
 * Finds messages on the Graph server in four ways: by conversation, by search text, by Message-ID,
 * and as a paged envelope search. Conversation listings and envelope pages go through `read` with
 * a retry policy and are logged, while the two one-shot lookups call `doRequest` directly. A
 * server search does not return its hits' ids but looks each hit up again through its
 * conversation. The envelope search keeps its whole state in a cursor: it follows the server's
 * next links to the end of a chain, then starts a new chain at the oldest second reached, until
 * one brings nothing new.
 */
#include "internal/provider/graph/search.h"

#include <cxxabi.h>

#include <cstdlib>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/httpx/url.h"
#include "internal/logging/logging.h"
#include "internal/model/message_id.h"
#include "internal/provider/graph/adapter.h"
#include "internal/provider/graph/mapping.h"
#include "internal/provider/helpers.h"

namespace varlo::graph {
namespace {

using std::chrono::seconds;

// `SearchEnvelopes` itself needs three of these: `id` to skip repeats, `receivedDateTime` to place
// the row in time and `parentFolderId` for the folder filter. Without `receivedDateTime` in the
// answer, the first row would fail the call.
constexpr std::string_view kEnvelopeFields =
    "id,conversationId,internetMessageId,parentFolderId,subject,bodyPreview,receivedDateTime,"
    "isRead,hasAttachments,from,toRecipients,ccRecipients";
constexpr int kDefaultPageSize = 50;
// Ends a listing whose next links never stop. At 100 messages asked per page it leaves room for
// 100,000.
constexpr int kMaxConversationPages = 1'000;

// An empty result means the field has no prefix, and `graphSearchTerms` then passes the query
// through unchanged.
std::string_view FieldPrefix(const model::SearchField& field) {
  if (field == model::kSearchFieldFrom) return "from:";
  if (field == model::kSearchFieldTo) return "recipients:";
  if (field == model::kSearchFieldSubject) return "subject:";
  if (field == model::kSearchFieldBody) return "body:";
  return "";
}

// Doubles single quotes for an OData string literal: "it's" becomes "it''s". A lone quote would
// end the literal early and break the filter.
std::string Quoted(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  return out;
}

// `typeid` on a reference to a polymorphic class gives the type of the actual object, so the error
// names the foreign cursor and not its base. The demangled name is allocated with malloc and has
// to be freed here; when demangling fails, the raw name is used and freeing null does nothing.
std::string TypeName(const provider::EnvelopeCursorState& state) {
  const char* mangled = typeid(state).name();
  int status = 0;
  char* name = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = status == 0 && name != nullptr ? name : mangled;
  std::free(name);
  return "*" + out;
}

// Rounds down, so 10:00:05.7 counts as 10:00:05. Chains compare and restart by whole seconds.
base::Time FloorSecond(base::Time t) { return std::chrono::floor<seconds>(t); }

// Which rows an envelope search shows, by their folder.
struct FolderFilter {
  // `kAll` is the default and serves the search of a single folder, where the request path already
  // limits the rows.
  enum class Kind { kExcept, kAll, kOnly } kind = Kind::kAll;
  std::set<std::string> ids;

  bool Accepts(const std::string& folder) const {
    switch (kind) {
      case Kind::kAll:
        return true;
      case Kind::kExcept:
        // With no ids this accepts each folder, which is the case when neither excluded role has a
        // known folder.
        return !ids.contains(folder);
      case Kind::kOnly:
        return ids.contains(folder);
    }
    return false;
  }
};

}  // namespace

// A prefix binds only to the word right after it, so it is repeated for each word of the value.
// For the field "from", `"John Smith" budget` splits into the value `John Smith` and the rest
// `budget`, giving `from:John from:Smith budget`.
std::string graphSearchTerms(std::string_view query, const model::SearchField& field) {
  std::string_view prefix = FieldPrefix(field);
  if (prefix.empty()) return std::string(query);
  auto [value, rest] = model::SplitFieldQuery(field, query);
  std::string out;
  std::string_view v = value;
  while (true) {
    while (!v.empty() && base::IsAsciiSpace(v.front())) v.remove_prefix(1);
    if (v.empty()) break;
    size_t end = 0;
    while (end < v.size() && !base::IsAsciiSpace(v[end])) ++end;
    if (!out.empty()) out += " ";
    out += std::string(prefix) + std::string(v.substr(0, end));
    v.remove_prefix(end);
  }
  // The joining space is added even if the value or the rest is empty; the trim below removes it
  // again.
  out += " " + rest;
  return std::string(base::TrimAsciiSpace(out));
}

// Wraps the terms in double quotes and puts a backslash before those inside, so `say "hi"` becomes
// `"say \"hi\""`.
std::string searchExpression(std::string_view terms) {
  std::string out = "\"";
  for (char c : terms) {
    if (c == '"') out += "\\";
    out.push_back(c);
  }
  return out + "\"";
}

base::Time ceilSecond(base::Time t) { return std::chrono::ceil<seconds>(t); }

// Collects all pages of a conversation, or fails as a whole: an error on a later page discards the
// rows already gathered. The caller owns `stats` and logs it once the listing is over.
base::Result<std::vector<JSON>> Adapter::listConversation(const base::Context& ctx,
                                                          std::string_view conversation_id,
                                                          std::string_view fields,
                                                          readStats& stats) {
  const readRetry policy = listThreadPolicy();
  // Made once, outside the loop, so all pages share one budget. Each way out of the function has
  // to call `cancel`.
  auto [bctx, cancel] = policy.withBudget(ctx);
  std::vector<JSON> out;
  JSON page;
  graphRequest req{.path = "/me/messages",
                   .query = {{"$filter", "conversationId eq '" + Quoted(conversation_id) + "'"},
                             {"$select", std::string(fields)},
                             {"$top", "100"}},
                   .out = &page};
  for (int n = 0;; ++n) {
    // Tested before the request, so at most 1,000 pages are fetched. A longer listing is an error,
    // since a cut-off one would look complete.
    if (n == kMaxConversationPages) {
      cancel();
      return base::Errorf("graph: GET /me/messages: %w", base::Error::New("too many pages"));
    }
    // `page` is reused for each request, so the callback empties it to keep an earlier answer, and
    // its next link, out of this attempt.
    base::Status st = read(
        bctx, stats, [&] { page = JSON(); }, policy, req);
    if (!st) {
      cancel();
      return st.error();
    }
    for (const JSON& m : ArrayField(page, "value")) out.push_back(m);
    std::string next = StringField(page, "@odata.nextLink");
    if (next.empty()) break;
    // The next link is a complete URL with its own query, so the first request's parameters must
    // be dropped or they would be sent twice.
    req.path = std::move(next);
    req.query.clear();
  }
  cancel();
  return out;
}

base::Result<std::vector<std::string>> Adapter::ListThread(const base::Context& ctx,
                                                           std::string_view thread_id) {
  readStats stats;
  auto listed = listConversation(ctx, thread_id, "id", stats);
  base::Status result = listed ? base::Ok() : base::Status(listed.error());
  std::vector<std::string> ids;
  if (listed) {
    for (const JSON& m : *listed) ids.push_back(StringField(m, "id"));
    // An unknown conversation comes back as an empty list, not as a server error. It is made an
    // error before `logRead`, so the log shows the outcome the caller gets.
    if (ids.empty()) result = base::Errorf("graph: list thread: %w", provider::ErrThreadNotFound);
  }
  logRead(listThreadPolicy(), stats, result);
  if (!result) return result.error();
  return ids;
}

// Groups the hits by conversation, lists each conversation and keeps the messages whose
// internetMessageId was among its hits. If the hit is a1, and its conversation holds a1, a copy a2
// with the same internetMessageId and a reply a3, the result is a1 and a2. Conversations keep the
// order of their first hit.
base::Result<std::vector<std::string>> Adapter::stableHitIDs(const base::Context& ctx,
                                                             const std::vector<JSON>& rows) {
  std::vector<std::string> order;
  std::map<std::string, std::set<std::string>> hits;
  for (const JSON& r : rows) {
    std::string conv = StringField(r, "conversationId");
    std::string mid = StringField(r, "internetMessageId");
    // A row without either value cannot be looked up again and is dropped.
    if (conv.empty() || mid.empty()) continue;
    // `hits` sorts by conversation id, so `order` is what preserves the sequence of the search
    // results.
    if (!hits.contains(conv)) order.push_back(conv);
    hits[conv].insert(std::move(mid));
  }
  std::vector<std::string> ids;
  std::set<std::string> have;
  const readRetry policy = listThreadPolicy();
  for (const std::string& conv : order) {
    readStats stats;
    auto listed = listConversation(ctx, conv, "id,internetMessageId", stats);
    logRead(policy, stats, listed ? base::Ok() : base::Status(listed.error()));
    // One conversation that cannot be listed fails the search, so callers never take a partial
    // result for a full one.
    if (!listed) return listed.error();
    const std::set<std::string>& wanted = hits[conv];
    for (const JSON& m : *listed) {
      std::string id = StringField(m, "id");
      // The insert runs only for wanted messages and succeeds once per id. It stores a copy, so
      // `id` can still be moved into the result.
      if (wanted.contains(StringField(m, "internetMessageId")) && have.insert(id).second) {
        ids.push_back(std::move(id));
      }
    }
  }
  // Only the two counts are logged, not the query or any id.
  if (ids.size() < rows.size()) {
    logging::Printf("graph server search: hits=%d stable=%d", static_cast<int>(rows.size()),
                    static_cast<int>(ids.size()));
  }
  return ids;
}

base::Result<std::vector<std::string>> Adapter::SearchServer(const base::Context& ctx,
                                                             std::string_view query,
                                                             const model::SearchField& field,
                                                             std::string_view folder_id,
                                                             int limit) {
  JSON page;
  graphRequest req{.path = folder_id.empty()
                               ? std::string("/me/messages")
                               : "/me/mailFolders/" + httpx::PathEscape(folder_id) + "/messages",
                   .query = {{"$search", searchExpression(graphSearchTerms(query, field))},
                             {"$select", "id,conversationId,internetMessageId"}},
                   .out = &page};
  // The limit applies to the hits, not to the result, which can be longer once copies are added.
  // Zero or less leaves the page size to the server.
  if (limit > 0) req.query.emplace_back("$top", std::to_string(limit));
  TRY(doRequest(ctx, req));
  const JSON& value = ArrayField(page, "value");
  return stableHitIDs(ctx, std::vector<JSON>(value.begin(), value.end()));
}

base::Result<std::vector<std::string>> Adapter::FindByMessageID(const base::Context& ctx,
                                                                std::string_view message_id,
                                                                std::string_view folder_role) {
  std::string id = model::NormalizeMessageID(message_id);
  // An empty id is answered with an empty list; the filter would otherwise ask for the literal
  // `<>`.
  if (id.empty()) return std::vector<std::string>{};
  // Any role other than "drafts" is taken as sent mail.
  std::string folder = folder_role == "drafts" ? "drafts" : "sentitems";
  JSON page;
  // The normalized id has no angle brackets, but the server's value does, so they are put back for
  // the exact comparison.
  graphRequest req{
      .path = "/me/mailFolders/" + folder + "/messages",
      .query = {{"$filter", "internetMessageId eq '<" + Quoted(id) + ">'"}, {"$select", "id"}},
      .out = &page};
  TRY(doRequest(ctx, req));
  std::vector<std::string> ids;
  for (const JSON& m : ArrayField(page, "value")) ids.push_back(StringField(m, "id"));
  if (!ids.empty()) return ids;
  // The filter compares text exactly; a gateway that changed the id's case
  // or form on the way is caught among the folder's newest messages, where
  // an interrupted send or upload is.
  JSON recent;
  graphRequest scan{.path = "/me/mailFolders/" + folder + "/messages",
                    .query = {{"$select", "id,internetMessageId"},
                              {"$orderby", "receivedDateTime desc"},
                              {"$top", std::to_string(kFindRecentMessages)}},
                    .out = &recent};
  TRY(doRequest(ctx, scan));
  for (const JSON& m : ArrayField(recent, "value")) {
    if (model::SameMessageID(StringField(m, "internetMessageId"), id)) {
      ids.push_back(StringField(m, "id"));
    }
  }
  return ids;
}

namespace {

// The request of the cursor's next page: the server's next link, else a
// new search below the cursor's cutoff.
graphRequest envelopePageRequest(const provider::EnvelopeQuery& query, const envelopeCursor& cur) {
  graphRequest req;
  if (!cur.nextLink.empty()) {
    req.path = cur.nextLink;
    return req;
  }
  // Only a single folder fits in the path. For none or several, the whole mailbox is searched and
  // `SearchEnvelopes` filters the rows.
  req.path = query.FolderProviderIDs.size() == 1
                 ? "/me/mailFolders/" + httpx::PathEscape(query.FolderProviderIDs[0]) + "/messages"
                 : "/me/messages";
  std::string terms = graphSearchTerms(query.Query, query.Field);
  if (!base::IsZeroTime(cur.cutoff)) terms += " received<" + base::FormatRFC3339(cur.cutoff);
  req.query = {{"$search", searchExpression(base::TrimAsciiSpace(terms))},
               {"$select", std::string(kEnvelopeFields)},
               {"$top", std::to_string(query.Limit > 0 ? query.Limit : kDefaultPageSize)}};
  return req;
}

// Where the search goes on after `page`: at the server's next link; else,
// when the chain found anything new, in a new chain from the oldest second
// it reached (the rows of that second already seen are skipped); else
// nowhere, and `out` is the last page.
std::shared_ptr<envelopeCursor> nextEnvelopeCursor(std::shared_ptr<envelopeCursor> cur,
                                                   const JSON& page, provider::EnvelopePage& out) {
  if (std::string next = StringField(page, "@odata.nextLink"); !next.empty()) {
    cur->nextLink = std::move(next);
    return cur;
  }
  // This condition makes the search end: if one second holds more mail than the server returns, a
  // restart yields the same rows, none is new, and no further chain starts.
  if (cur->chainNew > 0) {
    auto next = std::make_shared<envelopeCursor>();
    // If the oldest second is 10:01:10, the next chain asks for `received<10:01:11`. That second
    // is fetched again because the last chain may have stopped in the middle of it.
    next->cutoff = cur->chainOldest + seconds(1);
    next->restarted = true;
    // Rows of later seconds lie above the new cutoff and cannot return, so their ids are dropped
    // and `seen` stays small.
    for (const auto& [id, t] : cur->seen) {
      if (t == cur->chainOldest) next->seen.emplace(id, t);
    }
    return next;
  }
  cur->done = true;
  out.Done = true;
  // A restarted chain that is full but brings nothing new was stopped by the cap. The cutoff less
  // one second is the second it got stuck on: 300 rows at 10:00:05, asked for with a cutoff of
  // 10:00:06, give 10:00:05.
  if (cur->restarted && cur->chainRows >= kSearchCapRows) out.CappedAt = cur->cutoff - seconds(1);
  return cur;
}

}  // namespace

// Works on a copy of the cursor, so after an error the caller can pass the same one again and
// repeat the request. A page may hold no envelopes and still not be the last, as when all its rows
// are in excluded folders; callers go on until `Done`.
base::Result<provider::EnvelopeSearch> Adapter::SearchEnvelopes(
    const base::Context& ctx, const provider::EnvelopeQuery& query,
    provider::EnvelopeCursor cursor) {
  auto cur = std::make_shared<envelopeCursor>();
  if (!cursor) {
    // Rounded up because the search compares with "less than": for 10:00:09.5, a cutoff of
    // 10:00:09 would lose mail from 10:00:09.2.
    if (!base::IsZeroTime(query.Before)) cur->cutoff = ceilSecond(query.Before);
  } else {
    const auto* given = dynamic_cast<const envelopeCursor*>(cursor.get());
    if (given == nullptr) {
      return base::Errorf("graph: search envelopes: cursor of type %s", TypeName(*cursor));
    }
    *cur = *given;
  }
  // A finished cursor gives an empty last page without asking the server.
  if (cur->done) return provider::EnvelopeSearch{{{}, true, {}}, cur};

  FolderFilter filter;
  if (query.FolderProviderIDs.empty()) {
    TRY(resolveWellKnownRoles(ctx));
    filter.kind = FolderFilter::Kind::kExcept;
    // Taken after the roles are resolved and released at the end of this branch, so the lock is
    // not held during the search request.
    std::lock_guard lock(mu_);
    for (const char* role : {"trash", "spam"}) {
      if (auto it = folderIDByRole_.find(role); it != folderIDByRole_.end()) {
        filter.ids.insert(it->second);
      }
    }
  } else if (query.FolderProviderIDs.size() > 1) {
    filter.kind = FolderFilter::Kind::kOnly;
    filter.ids.insert(query.FolderProviderIDs.begin(), query.FolderProviderIDs.end());
  }

  JSON page;
  graphRequest req = envelopePageRequest(query, *cur);
  req.out = &page;
  const readRetry policy = searchEnvelopesPolicy();
  readStats stats;
  base::Status st = read(
      ctx, stats, [&] { page = JSON(); }, policy, req);
  logRead(policy, stats, st);
  if (!st) return st.error();

  provider::EnvelopePage out;
  for (const JSON& row : ArrayField(page, "value")) {
    auto received = base::ParseRFC3339(StringField(row, "receivedDateTime"));
    if (!received) {
      // A row without a readable time has no place in the chain, and the next cutoff would be
      // unreliable, so the page fails.
      return base::Errorf("graph: search envelopes: receivedDateTime: %w", received.error());
    }
    base::Time t = FloorSecond(*received);
    // Counts repeated and hidden rows too, since the cap check needs what the server sent and not
    // what is shown.
    ++cur->chainRows;
    if (base::IsZeroTime(cur->chainOldest) || cur->chainOldest > t) cur->chainOldest = t;
    std::string id = StringField(row, "id");
    // Recorded before the folder filter, so hidden rows also count as new. Otherwise a chain full
    // of trash would end the search with older matches still unread.
    if (cur->seen.emplace(id, t).second) {
      ++cur->chainNew;
      if (filter.Accepts(StringField(row, "parentFolderId"))) {
        out.Envelopes.push_back(mapEnvelope(row));
      }
    }
  }
  cur = nextEnvelopeCursor(std::move(cur), page, out);
  return provider::EnvelopeSearch{std::move(out), std::move(cur)};
}

}  // namespace varlo::graph
