/*
 * Builds the table that maps method names to handlers, and answers accounts and contacts itself.
 * MakeHandlers gives the backend a limiter if it has none, then moves it into one shared, constant
 * Backend. The lambdas here hold that pointer and the add functions receive it, so the methods see
 * the same services and the same limiter.
 */
#include "internal/agentserver/handlers.h"

#include <algorithm>
#include <memory>

#include "internal/agentserver/params.h"

namespace varlo::agentserver {

// Defined beside their handlers.
void addReadHandlers(Handlers& table, std::shared_ptr<const Backend> b);
void addTriageHandler(Handlers& table, std::shared_ptr<const Backend> b);
void addDraftHandlers(Handlers& table, std::shared_ptr<const Backend> b);
void addSendHandlers(Handlers& table, std::shared_ptr<const Backend> b);

namespace {

using agentapi::Json;

struct ContactsParams {
  std::string Account;
  std::string Query;
  int64_t Limit = 0;
  static constexpr std::string_view kParamKeys[] = {"account", "query", "limit"};
};
void from_json(const Json& j, ContactsParams& p) {
  params::Take(j, "account", p.Account);
  params::Take(j, "query", p.Query);
  params::Take(j, "limit", p.Limit);
}

// Every account, also those agents may not use, with its level; no level is
// needed and no parameter is read.
base::Result<Json> accounts(const Backend& b) {
  std::vector<model::Account> all = TRY(b.Accounts->List());
  std::map<std::string, std::string> levels = TRY(b.Access->AgentAccessLevels());
  Json out = Json::array();
  for (const model::Account& a : all) {
    auto it = levels.find(a.ID);
    // Stays in place for an account without a stored level and for a stored level that ranks at
    // zero. The view may point into `levels`, which outlives the loop.
    std::string_view level = kLevelNone;
    if (it != levels.end() && levelRank(it->second) > 0) level = it->second;
    out.push_back(Json{{"email", a.Email},
                       {"name", a.DisplayName},
                       {"kind", a.Kind},
                       {"status", a.Status},
                       {"access", level}});
  }
  return out;
}

base::Result<Json> contacts(const Backend& b, const Call& call) {
  ContactsParams p;
  TRY(decodeParams(call.Params, p));
  model::Account account = TRY(b.accountWithAccess(p.Account, kLevelRead));
  // Zero or less means the default of 25. Larger values are cut twice: 300 becomes 100 here and 50
  // on the next line.
  int64_t limit = p.Limit <= 0 ? kDefaultPageLimit : std::min(p.Limit, kMaxPageLimit);
  limit = std::min<int64_t>(limit, kMaxContactsAsked);
  std::vector<model::Address> found = TRY(b.Contacts->Suggest(account.ID, p.Query, int(limit)));
  Json out = Json::array();
  for (const model::Address& a : found) out.push_back(Json{{"name", a.Name}, {"email", a.Email}});
  return out;
}

}  // namespace

Handlers MakeHandlers(Backend backend) {
  // Has to come before the move below, since the shared Backend is constant from then on.
  if (!backend.Limiter) backend.Limiter = std::make_shared<Limiter>();
  auto b = std::make_shared<const Backend>(std::move(backend));
  Handlers table;
  table.emplace(kMethodAccounts, [b](const base::Context&, const Call&) { return accounts(*b); });
  table.emplace(kMethodContacts,
                [b](const base::Context&, const Call& call) { return contacts(*b, call); });
  addReadHandlers(table, b);
  addTriageHandler(table, b);
  addDraftHandlers(table, b);
  addSendHandlers(table, b);
  return table;
}

}  // namespace varlo::agentserver
