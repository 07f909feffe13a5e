// The state token and delta sync: one delta link per folder and a time mark
// that tells new mail from changed mail.
#include <map>
#include <set>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/httpx/url.h"
#include "internal/provider/graph/adapter.h"

namespace varlo::graph {
namespace {

constexpr std::string_view kDeltaSelect = "id,receivedDateTime";
constexpr std::string_view kDeltaPageSize = "odata.maxpagesize=200";
// Delta pages of one walk; a server that keeps handing out next links
// cannot keep a sync here for ever.
constexpr int kMaxDeltaPages = 100'000;

std::string DeltaPath(std::string_view folder_id) {
  return "/me/mailFolders/" + httpx::PathEscape(folder_id) + "/messages/delta";
}

std::string FullDeltaLink(std::string_view folder_id) {
  return DeltaPath(folder_id) + "?" + encodeQuery({{"$select", std::string(kDeltaSelect)}});
}

struct Token {
  std::string since;
  std::map<std::string, std::string> folders;
};

base::Result<Token> decodeToken(std::string_view text) {
  JSON j = TRY(base::ParseJSON(text));
  if (!j.is_object()) return base::Error::New("graph: state token is not an object");
  Token t;
  if (!base::ReadField(j, "since", t.since)) {
    return base::Error::New("graph: state token since is not text");
  }
  if (auto it = j.find("folders"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return base::Error::New("graph: state token folders is not an object");
    for (const auto& [id, link] : it->items()) {
      if (!link.is_string()) return base::Error::New("graph: state token link is not text");
      t.folders[id] = link.get<std::string>();
    }
  }
  return t;
}

std::string encodeToken(const std::string& since, const std::map<std::string, std::string>& links) {
  // Key order is part of the token: "since" first, folder ids ascending.
  JSON folders = JSON::object();
  for (const auto& [id, link] : links) folders[id] = link;
  JSON token = JSON::object();
  token["since"] = since;
  token["folders"] = std::move(folders);
  return base::EncodeJSON(token);
}

}  // namespace

base::Result<Adapter::DeltaWalk> Adapter::walkDelta(const base::Context& ctx,
                                                    const std::string& link) {
  DeltaWalk walk;
  graphRequest req{.path = link, .prefer = std::string(kDeltaPageSize)};
  for (int page = 0;; ++page) {
    if (page == kMaxDeltaPages) {
      return base::Errorf("graph: GET %s: %w", link, base::Error::New("too many delta pages"));
    }
    JSON answer;
    req.out = &answer;
    TRY(doRequest(ctx, req));
    for (const JSON& e : ArrayField(answer, "value")) {
      walk.entries.push_back(
          {StringField(e, "id"), StringField(e, "receivedDateTime"), hasObject(e, "@removed")});
    }
    std::string next = StringField(answer, "@odata.nextLink");
    if (next.empty()) {
      walk.deltaLink = StringField(answer, "@odata.deltaLink");
      return walk;
    }
    req.path = std::move(next);
  }
}

base::Result<std::string> Adapter::baselineDeltaLink(const base::Context& ctx,
                                                     std::string_view folder_id) {
  // Graph documents no shortcut to a link "from now on" for messages: the
  // first delta of a folder walks every page of it and ends in one.
  DeltaWalk walk = TRY(walkDelta(ctx, FullDeltaLink(folder_id)));
  if (walk.deltaLink.empty()) {
    return base::Errorf("graph: delta of folder %s: %w", folder_id,
                        base::Error::New("the last page has no delta link"));
  }
  return walk.deltaLink;
}

base::Result<std::string> Adapter::CurrentState(const base::Context& ctx) {
  std::vector<provider::Folder> folders = TRY(ListFolders(ctx));
  std::string since = base::FormatRFC3339(clock());
  std::map<std::string, std::string> links;
  for (const provider::Folder& f : folders) {
    links[f.ProviderID] = TRY(baselineDeltaLink(ctx, f.ProviderID));
  }
  return encodeToken(since, links);
}

base::Result<provider::Changes> Adapter::ChangedSince(const base::Context& ctx,
                                                      std::string_view state) {
  auto token = decodeToken(state);
  if (!token) return provider::ErrSyncTokenExpired;
  std::vector<provider::Folder> folders = TRY(foldersForDelta(ctx));
  std::set<std::string> created;
  std::set<std::string> updated;
  std::set<std::string> destroyed;
  std::map<std::string, std::string> links;
  std::string new_since = token->since;
  for (const provider::Folder& f : folders) {
    auto known = token->folders.find(f.ProviderID);
    std::string link = known != token->folders.end() ? known->second : FullDeltaLink(f.ProviderID);
    auto walk = walkDelta(ctx, link);
    if (!walk) {
      if (base::Is(walk.error(), errGone)) return provider::ErrSyncTokenExpired;
      if (base::Is(walk.error(), errNotFound)) {
        InvalidateFolderDeltaCache();
        continue;
      }
      return walk.error();
    }
    for (const DeltaEntry& e : walk->entries) {
      if (e.removed) {
        destroyed.insert(e.id);
      } else if (e.receivedDateTime <= token->since) {
        updated.insert(e.id);
      } else {
        created.insert(e.id);
        if (e.receivedDateTime > new_since) new_since = e.receivedDateTime;
      }
    }
    links[f.ProviderID] = walk->deltaLink;
  }
  // A move shows as a removal from one folder and a presence in another:
  // presence wins, so only mail no folder still holds is destroyed.
  provider::Changes changes;
  changes.Created.assign(created.begin(), created.end());
  for (const std::string& id : updated) {
    if (!created.contains(id)) changes.Updated.push_back(id);
  }
  for (const std::string& id : destroyed) {
    if (!created.contains(id) && !updated.contains(id)) changes.Destroyed.push_back(id);
  }
  changes.NewState = encodeToken(new_since, links);
  return changes;
}

}  // namespace varlo::graph
