// Server search: message ids for a query, and pages of envelopes with a
// cursor that continues after the last id returned.
#include <algorithm>
#include <map>
#include <set>

#include "internal/base/format.h"
#include "internal/base/jsonfield.h"
#include "internal/provider/helpers.h"
#include "internal/provider/jmap/adapter.h"

namespace varlo::jmap {
namespace {

using base::ArrayField;
using base::StringField;

// Envelope properties, asked for on every page.
const JSON& EnvelopeProperties() {
  // Built once and shared by later calls. The server sends just the properties listed here, so a
  // field that envelopeFromEmail carries over needs its JMAP property in this list; the read
  // state, for instance, lives in keywords.
  static const JSON kProps = {"id",       "threadId",   "messageId", "mailboxIds",
                              "keywords", "from",       "to",        "cc",
                              "subject",  "receivedAt", "preview",   "hasAttachment"};
  return kProps;
}

// Folder and search term share one JMAP condition, so both must hold. Empty parts are left out
// instead of being sent as "": ("subject", "report", "f1") gives inMailbox f1 with subject report,
// while an empty value and folder give {}.
JSON Condition(std::string_view key, std::string_view value, std::string_view folderID) {
  JSON c = JSON::object();
  if (!folderID.empty()) c["inMailbox"] = folderID;
  if (!value.empty()) c[std::string(key)] = value;
  return c;
}

JSON Operator(std::string_view op, JSON conditions) {
  return {{"operator", op}, {"conditions", std::move(conditions)}};
}

// A position or limit from the answer, kept within what JMAP allows
// (0 to 2^53-1) so that later arithmetic on it cannot overflow.
int64_t JMAPInt(const JSON& obj, std::string_view key) {
  constexpr int64_t kMaxJMAPInt = (int64_t{1} << 53) - 1;
  return std::clamp<int64_t>(base::IntField(obj, key), 0, kMaxJMAPInt);
}

}  // namespace

// A search on "to" also looks in cc, as an OR whose two branches each carry the folder. A field
// without a case here, the empty one included, becomes a text search.
JSON jmapFieldFilter(std::string_view value, const model::SearchField& field,
                     std::string_view folderID) {
  const std::string& f = field.value;
  if (f == "body" || f == "from" || f == "subject") return Condition(f, value, folderID);
  if (f == "to") {
    return Operator(
        "OR", JSON::array({Condition("to", value, folderID), Condition("cc", value, folderID)}));
  }
  return Condition("text", value, folderID);
}

JSON jmapSearchFilter(std::string_view query, const model::SearchField& field,
                      std::string_view folderID) {
  // With the field "from", the query "Ann Lee" budget, its name in quotes, splits into the value
  // Ann Lee and the rest budget.
  auto [value, rest] = model::SplitFieldQuery(field, query);
  JSON filter = jmapFieldFilter(value, field, folderID);
  if (rest.empty()) return filter;
  // The rest carries no folder because the first condition under the same AND already limits the
  // match to it.
  return Operator("AND", JSON::array({std::move(filter), Condition("text", rest, "")}));
}

JSON envelopeFilter(const std::vector<std::string>& excluded,
                    const provider::EnvelopeQuery& query) {
  const auto& folders = query.FolderProviderIDs;
  JSON conditions = JSON::array();
  // A single folder goes straight into the search condition. The conditional creates a temporary
  // string that lives until this statement ends, which is long enough for the string_view
  // parameter.
  conditions.push_back(
      jmapSearchFilter(query.Query, query.Field, folders.size() == 1 ? folders[0] : ""));
  if (folders.size() >= 2) {
    // JMAP's inMailbox takes one id, so several folders become one condition each under an OR.
    JSON each = JSON::array();
    for (const std::string& f : folders) each.push_back({{"inMailbox", f}});
    conditions.push_back(Operator("OR", std::move(each)));
  } else if (folders.empty() && !excluded.empty()) {
    // Applies only when the caller named no folder, so a search inside trash itself still finds
    // its mail. A message that is also in a mailbox outside the list still matches.
    conditions.push_back({{"inMailboxOtherThan", excluded}});
  }
  if (!base::IsZeroTime(query.Before)) {
    conditions.push_back({{"before", base::FormatRFC3339Nano(query.Before)}});
  }
  if (conditions.size() == 1) return std::move(conditions[0]);
  return Operator("AND", std::move(conditions));
}

// The initialisation is positional: the order must follow the fields of provider::Envelope. From,
// To and Cc share a type, so swapping them would still compile.
provider::Envelope envelopeFromEmail(const JSON& email) {
  provider::Message m = mapEmail(email);
  return {std::move(m.ProviderID),
          std::move(m.ThreadProviderID),
          std::move(m.MessageID),
          std::move(m.FolderProviderIDs),
          std::move(m.From),
          std::move(m.To),
          std::move(m.Cc),
          std::move(m.Subject),
          std::move(m.Date),
          std::move(m.Snippet),
          m.Unread,
          m.HasAttachments};
}

// Ids come back in the order the server gave them, since no sort is requested. A limit of zero or
// below is left out of the request, because JMAP would read 0 as a wish for no ids.
base::Result<std::vector<std::string>> Adapter::SearchServer(const base::Context& ctx,
                                                             std::string_view query,
                                                             const model::SearchField& field,
                                                             std::string_view folder_id,
                                                             int limit) {
  JSON args = {{"accountId", accountID_}, {"filter", jmapSearchFilter(query, field, folder_id)}};
  if (limit > 0) args["limit"] = limit;
  auto answer = TRY(call(ctx, "Email/query (search)", {{"Email/query", std::move(args)}}));
  JSON got = TRY(firstEmailQuery(answer));
  std::vector<std::string> ids;
  for (const JSON& id : ArrayField(got, "ids")) {
    if (id.is_string()) ids.push_back(id.get<std::string>());
  }
  return ids;
}

base::Result<std::vector<std::string>> Adapter::trashAndJunkIDs(const base::Context& ctx) {
  auto answer =
      TRY(call(ctx, "Mailbox/get",
               {{"Mailbox/get", {{"accountId", accountID_}, {"properties", {"id", "role"}}}}}));
  JSON got = TRY(firstMailboxGet(answer));
  std::vector<std::string> ids;
  for (const JSON& m : ArrayField(got, "list")) {
    // Roles are compared after NormalizeRole, hence "spam" and not "junk".
    std::string role = provider::NormalizeRole(StringField(m, "role"));
    if (role == "trash" || role == "spam") ids.push_back(StringField(m, "id"));
  }
  return ids;
}

// Asks for the ids and their envelopes in one request. A non-empty anchor wins over the position,
// and the offset of 1 starts the page just after the anchor.
base::Result<Adapter::EnvelopeAnswer> Adapter::queryEnvelopes(const base::Context& ctx,
                                                              const JSON& filter,
                                                              std::string_view anchor,
                                                              int64_t position, int64_t limit) {
  JSON query = {
      {"accountId", accountID_}, {"filter", filter}, {"sort", newestFirst()}, {"limit", limit}};
  if (!anchor.empty()) {
    query["anchor"] = anchor;
    query["anchorOffset"] = 1;
  } else if (position != 0) {
    query["position"] = position;
  }
  // The server fills in ids from the result of call "0", the query, so Email/query has to stay
  // first in the list.
  JSON get = {{"accountId", accountID_},
              {"#ids", {{"resultOf", "0"}, {"name", "Email/query"}, {"path", "/ids"}}},
              {"properties", EnvelopeProperties()}};
  auto answer = TRY(call(ctx, "Email/query (envelopes)",
                         {{"Email/query", std::move(query)}, {"Email/get", std::move(get)}}));
  EnvelopeAnswer out;
  bool have_query = false, have_get = false;
  // The first error ends the loop. When the query fails, the get that refers to it fails too, and
  // the query's error comes first; SearchEnvelopes needs that one to recognise anchorNotFound.
  for (Invocation& inv : answer) {
    if (inv.name == "error") return methodErrorOf(inv);
    if (inv.name == "Email/query" && !have_query) {
      out.query = std::move(inv.args);
      have_query = true;
    } else if (inv.name == "Email/get" && !have_get) {
      out.get = std::move(inv.args);
      have_get = true;
    }
  }
  if (!have_query || !have_get) {
    return base::Error::New("jmap: no Email/query and Email/get in envelope search response");
  }
  return out;
}

// Each call rebuilds the filter from the query, so a cursor must be passed with the query it came
// from. The cursor is copied, never changed, and the next state goes into a new one.
base::Result<provider::EnvelopeSearch> Adapter::SearchEnvelopes(
    const base::Context& ctx, const provider::EnvelopeQuery& query,
    provider::EnvelopeCursor cursor) {
  envelopeCursor cur;
  if (cursor) {
    const auto* given = dynamic_cast<const envelopeCursor*>(cursor.get());
    if (given == nullptr) return base::Error::New("jmap: search envelopes: foreign cursor");
    if (given->done) return provider::EnvelopeSearch{{{}, true, {}}, cursor};
    cur = *given;
  } else if (query.FolderProviderIDs.empty()) {
    // Looked up for the first page only; the cursor carries the ids on, which keeps the filter the
    // same from page to page.
    auto excluded = trashAndJunkIDs(ctx);
    if (!excluded) return excluded.error();
    cur.excluded = std::move(*excluded);
  }
  JSON filter = envelopeFilter(cur.excluded, query);
  const int64_t page_size = query.Limit > 0 ? query.Limit : kDefaultEnvelopePage;

  std::set<std::string> skip;
  int64_t limit = page_size;
  auto got = queryEnvelopes(ctx, filter, cur.lastPage.empty() ? "" : cur.lastPage.back(),
                            cur.position, limit);
  if (!got) {
    const MethodError* me = asMethodError(got.error());
    if (me == nullptr || me->type != "anchorNotFound") return got.error();
    // The anchor no longer matches: continue by position, taking in the
    // previous page again and passing over its ids.
    int64_t back = static_cast<int64_t>(cur.lastPage.size());
    // With a page size of 2, a last page of m0 and m1 and position 2, the retry asks for 4 ids
    // from position 0. If m1 is gone, m0 is skipped and m2 and m3 fill the page.
    limit = page_size + back;
    skip.insert(cur.lastPage.begin(), cur.lastPage.end());
    got = queryEnvelopes(ctx, filter, "", std::max<int64_t>(0, cur.position - back), limit);
    if (!got) return got.error();
  }
  // A server may cap the limit. The end test below has to compare with the cap: 2 ids for a limit
  // of 50 look like the end, but not when the server allows just 2.
  if (int64_t answered = JMAPInt(got->query, "limit"); answered > 0 && answered < limit) {
    limit = answered;
  }

  const JSON& ids = ArrayField(got->query, "ids");
  std::vector<std::string> taken;
  size_t consumed = 0;
  // Skipped and non-string entries count as consumed because they take up places in the server's
  // list. Ids beyond a full page stay unconsumed and are left for the next call.
  for (; consumed < ids.size(); ++consumed) {
    if (static_cast<int64_t>(taken.size()) >= page_size) break;
    if (!ids[consumed].is_string()) continue;
    const std::string& id = ids[consumed].get_ref<const std::string&>();
    if (skip.contains(id)) continue;
    taken.push_back(id);
  }

  auto next = std::make_shared<envelopeCursor>(cur);
  // A page that yields nothing keeps the earlier ids, so the next call still has an anchor.
  if (!taken.empty()) next->lastPage = taken;
  next->position = JMAPInt(got->query, "position") + static_cast<int64_t>(consumed);
  // A full answer may have more behind it, so it is not the end; a result that fills its last page
  // exactly costs one more, empty page.
  next->done = consumed == ids.size() && static_cast<int64_t>(ids.size()) < limit;

  std::map<std::string, const JSON*> by_id;
  // Holds addresses, not copies, so the answer must stay alive and unchanged until the loop below
  // ends.
  for (const JSON& email : ArrayField(got->get, "list")) by_id[StringField(email, "id")] = &email;
  provider::EnvelopePage page;
  // Following the ids keeps the query's order, whatever order Email/get used. An id without an
  // email is dropped, so a page can be short without being the last.
  for (const std::string& id : taken) {
    if (auto it = by_id.find(id); it != by_id.end())
      page.Envelopes.push_back(envelopeFromEmail(*it->second));
  }
  page.Done = next->done;
  return provider::EnvelopeSearch{std::move(page), std::move(next)};
}

}  // namespace varlo::jmap
