/*
 * Builds the adapter and keeps what it knows about folders: which ids have which roles, the folder
 * tree, and a short-lived copy of that tree for delta work. ListFolders resolves the roles first,
 * then walks the tree depth-first and tags folders with them; foldersForDelta puts a cache in
 * front of that walk and CreateFolder drops the cache. The roles and the cached tree are shared
 * under mu_, which is not recursive, so a method must not hold it while calling another that locks
 * it.
 */
#include "internal/provider/graph/adapter.h"

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/compose/build.h"
#include "internal/httpx/url.h"

namespace varlo::graph {
namespace {

// Age at which foldersForDelta lists again: a copy 14 minutes old is served, one of exactly 15 is
// not.
constexpr auto kDeltaFoldersTTL = std::chrono::minutes(15);
// Folder trees deeper than this are not real mailboxes; the walk stops
// there rather than recursing without bound on a hostile answer.
constexpr int kMaxFolderDepth = 64;
// Pages of one listing; a server that keeps handing out next links cannot
// keep an operation here for ever.
constexpr int kMaxPages = 10'000;

}  // namespace

bool hasObject(const JSON& obj, std::string_view key) {
  return base::FindObjectField(obj, key) != nullptr;
}

// uploadHTTP copies the pointer before http_ moves it away. Members initialise in the order the
// class declares them, so uploadHTTP must stay declared above http_ or it would copy an emptied
// pointer.
Adapter::Adapter(std::shared_ptr<httpx::Doer> http, std::string email, std::string_view endpoint)
    : messageIDFn(compose::GenerateMessageID),
      uploadHTTP(http),
      http_(std::move(http)),
      email_(std::move(email)) {
  while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
  endpoint_ = std::string(endpoint);
}

base::Result<std::unique_ptr<Adapter>> Adapter::New(const base::Context& ctx,
                                                    std::shared_ptr<httpx::Doer> http) {
  return NewWithEndpoint(ctx, std::move(http), kDefaultEndpoint);
}

base::Result<std::unique_ptr<Adapter>> Adapter::NewWithEndpoint(const base::Context& ctx,
                                                                std::shared_ptr<httpx::Doer> http,
                                                                std::string_view endpoint) {
  // doRequest needs an instance, so the adapter exists with an empty address until "/me" answers;
  // a failed request discards it.
  std::unique_ptr<Adapter> a(new Adapter(std::move(http), "", endpoint));
  JSON me;
  graphRequest req{.path = "/me", .out = &me};
  TRY(a->doRequest(ctx, req));
  a->email_ = StringField(me, "mail");
  // Some accounts have no "mail" value; their sign-in name stands in for it.
  if (a->email_.empty()) a->email_ = StringField(me, "userPrincipalName");
  return a;
}

std::unique_ptr<Adapter> Adapter::NewForAccount(std::shared_ptr<httpx::Doer> http,
                                                std::string email) {
  return NewForAccountWithEndpoint(std::move(http), std::move(email), kDefaultEndpoint);
}

std::unique_ptr<Adapter> Adapter::NewForAccountWithEndpoint(std::shared_ptr<httpx::Doer> http,
                                                            std::string email,
                                                            std::string_view endpoint) {
  return std::unique_ptr<Adapter>(new Adapter(std::move(http), std::move(email), endpoint));
}

std::string Adapter::AccountEmail() { return email_; }

// Maps folder id to role, one request per well-known name on the first successful call and from
// memory afterwards. If "deleteditems" answers with id "A1", by_id["A1"] is "trash" and
// by_role["trash"] is "A1".
base::Result<std::map<std::string, std::string>> Adapter::resolveWellKnownRoles(
    const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (rolesByFolderID_) return *rolesByFolderID_;
  std::map<std::string, std::string> by_id;
  std::map<std::string, std::string> by_role;
  for (const WellKnownFolder& wk : kWellKnownFolders) {
    JSON folder;
    graphRequest req{.path = "/me/mailFolders/" + std::string(wk.name),
                     .query = {{"$select", "id"}},
                     .out = &folder};
    base::Status st = doRequest(ctx, req);
    if (!st) {
      // A mailbox may lack a well-known folder, which just leaves that role out. Any other error
      // returns before anything is stored, so the next call starts over instead of using a partial
      // map.
      if (base::Is(st.error(), errNotFound)) continue;
      return st.error();
    }
    std::string id = StringField(folder, "id");
    if (id.empty()) continue;
    by_id[id] = std::string(wk.role);
    by_role[std::string(wk.role)] = id;
  }
  // A set rolesByFolderID_ also marks folderIDByRole_ as filled, so both are stored under the same
  // lock.
  rolesByFolderID_ = by_id;
  folderIDByRole_ = std::move(by_role);
  return by_id;
}

base::Result<std::string> Adapter::folderIDForRole(const base::Context& ctx,
                                                   std::string_view role) {
  // Called for its effect of filling folderIDByRole_, and before locking because it takes mu_
  // itself.
  TRY(resolveWellKnownRoles(ctx));
  std::lock_guard lock(mu_);
  auto it = folderIDByRole_.find(std::string(role));
  if (it == folderIDByRole_.end()) return base::Errorf("graph: no folder with role %q", role);
  return it->second;
}

// Appends the folders under `path` to `out`, a parent always ahead of its children. The top level
// is depth 0, so depth 64 is still read and 65 fails. On an error `out` may hold part of the tree.
base::Status Adapter::walkFolders(const base::Context& ctx, const std::string& path,
                                  const std::string& parent_id,
                                  const std::map<std::string, std::string>& roles,
                                  std::vector<provider::Folder>& out, int depth) {
  if (depth > kMaxFolderDepth) {
    return base::Errorf("graph: GET %s: %w", path, base::Error::New("folder tree too deep"));
  }
  graphRequest req{
      .path = path,
      .query = {{"$select", "id,displayName,parentFolderId,childFolderCount"}, {"$top", "100"}}};
  for (int page = 0;; ++page) {
    if (page == kMaxPages) {
      return base::Errorf("graph: GET %s: %w", path, base::Error::New("too many pages"));
    }
    JSON answer;
    req.out = &answer;
    TRY(doRequest(ctx, req));
    for (const JSON& f : ArrayField(answer, "value")) {
      std::string id = StringField(f, "id");
      auto role = roles.find(id);
      out.push_back({id, StringField(f, "displayName"), parent_id,
                     role != roles.end() ? role->second : "custom"});
      // Only folders that report children are descended into, which saves a request for every
      // leaf.
      if (IntField(f, "childFolderCount") > 0) {
        TRY(walkFolders(ctx, "/me/mailFolders/" + httpx::PathEscape(id) + "/childFolders", id,
                        roles, out, depth + 1));
      }
    }
    std::string next = StringField(answer, "@odata.nextLink");
    if (next.empty()) return base::Ok();
    req.path = next;
    // The next link already carries the query of the first request, so $select and $top must not
    // be added a second time.
    req.query.clear();
  }
}

base::Result<std::vector<provider::Folder>> Adapter::ListFolders(const base::Context& ctx) {
  std::map<std::string, std::string> roles = TRY(resolveWellKnownRoles(ctx));
  std::vector<provider::Folder> folders;
  TRY(walkFolders(ctx, "/me/mailFolders", "", roles, folders, 0));
  return folders;
}

base::Result<std::vector<provider::Folder>> Adapter::foldersForDelta(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    // The lock ends with this block because ListFolders locks mu_ through resolveWellKnownRoles.
    // Callers that find the cache stale together may therefore each list the folders.
    if (deltaFolders_ && clock() - deltaFoldersAt_ < kDeltaFoldersTTL) return *deltaFolders_;
  }
  std::vector<provider::Folder> folders = TRY(ListFolders(ctx));
  std::lock_guard lock(mu_);
  deltaFolders_ = folders;
  deltaFoldersAt_ = clock();
  return folders;
}

void Adapter::InvalidateFolderDeltaCache() {
  std::lock_guard lock(mu_);
  deltaFolders_.reset();
  deltaFoldersAt_ = base::Time{};
}

// Creates a top-level folder, or returns the existing one when Graph reports that the name is
// taken, so repeating a call with the same name is harmless.
base::Result<provider::Folder> Adapter::CreateFolder(const base::Context& ctx,
                                                     std::string_view name) {
  JSON created;
  graphRequest req{.method = "POST",
                   .path = "/me/mailFolders",
                   .contentType = "application/json",
                   .body = base::EncodeJSON(JSON{{"displayName", name}}),
                   .out = &created};
  base::Status st = doRequest(ctx, req);
  // Dropped on failure too: a name conflict can mean the cached list lacks a folder that exists,
  // and a request that failed may still have taken effect.
  InvalidateFolderDeltaCache();
  if (st) {
    return provider::Folder{StringField(created, "id"), StringField(created, "displayName"), "",
                            "custom"};
  }
  const GraphError* ge = asGraphError(st.error());
  if (ge == nullptr || ge->Code != "ErrorFolderExists") return st.error();
  // OData string literals escape a single quote by doubling it: Bob's becomes 'Bob''s' in the
  // filter. Left single, it would end the literal early.
  std::string quoted;
  for (char c : name) {
    quoted.push_back(c);
    if (c == '\'') quoted.push_back('\'');
  }
  JSON found;
  graphRequest find{
      .path = "/me/mailFolders",
      .query = {{"$filter", "displayName eq '" + quoted + "'"}, {"$select", "id,displayName"}},
      .out = &found};
  TRY(doRequest(ctx, find));
  const JSON& value = ArrayField(found, "value");
  if (value.empty()) {
    return base::Errorf("graph: create folder %q: conflict but no existing folder found", name);
  }
  return provider::Folder{StringField(value[0], "id"), StringField(value[0], "displayName"), "",
                          "custom"};
}

}  // namespace varlo::graph
