/*
 * Serves Graph mail calls over local HTTP from folders, messages and an event log held in memory,
 * and builds the fixture that points an Adapter at that server. A request enters Handle, which
 * records it, checks its size and applies a scripted stall, then Route uses up a scripted failure
 * or dispatches to the listing, search, delta and batch helpers; upload chunks take their own way
 * through UploadChunk. Adding, moving, touching or removing a message appends a numbered event,
 * and Delta replays those events, using the number as its token. The mutex mu guards this state:
 * methods called by tests lock it themselves, while Route and its helpers expect it to be held
 * already.
 */
#include "internal/provider/graph/fake_graph_test.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <optional>

#include <httplib.h>

#include "internal/base/base64.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/base/time.h"

namespace varlo::graph {
namespace {

// An absent parameter and an empty one look the same here; QueryValue is the variant that tells
// them apart.
std::string Param(const httpx::Params& p, std::string_view key) {
  return httpx::ParamValue(p, key).value_or("");
}

// The whole text must be a number that fits an int: "10" gives 10, while "10x", an empty value or
// an overflow gives the fallback.
int IntParam(const httpx::Params& p, std::string_view key, int fallback) {
  std::string v = Param(p, key);
  int n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return fallback;
  return n;
}

std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> out;
  size_t i = 1;
  // The leading slash is skipped, so "/me/messages/m1" gives "me", "messages", "m1". The "<=" lets
  // a trailing slash yield a last empty segment, so "/me/" does not pass for "/me".
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

JSON ErrorBody(const std::string& code, const std::string& message = "scripted") {
  return {{"error", {{"code", code}, {"message", message}}}};
}

// Changes string values under the key "id" at any depth; keys such as parentFolderId stay as they
// are. Route applies it when a request lacks the ImmutableId preference, so an adapter that drops
// the header gets ids that match nothing stored.
void RewriteIDs(JSON& j) {
  if (j.is_object()) {
    for (auto& [k, v] : j.items()) {
      if (k == "id" && v.is_string()) {
        v = "mutable-" + v.get<std::string>();
      } else {
        RewriteIDs(v);
      }
    }
  } else if (j.is_array()) {
    for (JSON& v : j) RewriteIDs(v);
  }
}

bool ContainsFold(const std::string& hay, const std::string& needle) {
  return base::ToLowerAscii(hay).find(base::ToLowerAscii(needle)) != std::string::npos;
}

// A page of `rows` from `skip`, with a next link carrying the rest of the
// query when more remain.
JSON Page(const std::vector<JSON>& rows, size_t skip, size_t size, const std::string& base,
          httpx::Params query) {
  JSON out = {{"value", JSON::array()}};
  for (size_t i = skip; i < rows.size() && i < skip + size; ++i) out["value"].push_back(rows[i]);
  // With 25 rows and a size of 10, skips 0 and 10 carry a next link; skip 20 serves the last five
  // rows without one, which ends the walk.
  if (skip + size < rows.size()) {
    // The old $skip has to go first, or the link would carry two values for it.
    std::erase_if(query, [](const auto& kv) { return kv.first == "$skip"; });
    query.emplace_back("$skip", std::to_string(skip + size));
    out["@odata.nextLink"] = base + "?" + httpx::EncodeParams(query);
  }
  return out;
}

}  // namespace

std::string QueryValue(const httpx::Params& params, std::string_view key) {
  return httpx::ParamValue(params, key).value_or("<absent>");
}

// The conversation, Message-ID, preview and body derive from the id, so a test can predict them.
// The received time is compared as text throughout the fake, so all messages need the same UTC
// format.
JSON MessageJSON(const std::string& id, const std::string& folder, const std::string& received,
                 const std::string& subject) {
  return {{"id", id},
          {"conversationId", "conv-" + id},
          {"internetMessageId", "<" + id + "@example.com>"},
          {"parentFolderId", folder},
          {"subject", subject.empty() ? "subject " + id : subject},
          {"bodyPreview", "preview " + id},
          {"receivedDateTime", received},
          {"isRead", false},
          {"isDraft", false},
          {"hasAttachments", false},
          {"from", {{"emailAddress", {{"name", "Ann"}, {"address", "ann@example.com"}}}}},
          {"toRecipients", JSON::array()},
          {"ccRecipients", JSON::array()},
          {"body", {{"contentType", "text"}, {"content", "body " + id}}}};
}

GraphFixture::GraphFixture(bool standardFolders, bool withArchive) {
  if (standardFolders) {
    fake.AddFolder("inbox-id", "Inbox", "", "inbox");
    if (withArchive) fake.AddFolder("archive-id", "Archive", "", "archive");
    fake.AddFolder("sent-id", "Sent Items", "", "sentitems");
    fake.AddFolder("drafts-id", "Drafts", "", "drafts");
    fake.AddFolder("trash-id", "Deleted Items", "", "deleteditems");
    fake.AddFolder("junk-id", "Junk Email", "", "junkemail");
  }
  // The fake's server is already running at this point, so its endpoint can be handed to the
  // adapter.
  adapter = Adapter::NewForAccountWithEndpoint(std::make_shared<httpx::Client>(), "me@example.com",
                                               fake.Endpoint());
  // Delays are recorded instead of waited for, so retries take no real time and tests can check
  // them. The lambda holds this fixture's address, so the fixture must stay in place while the
  // adapter is in use.
  adapter->sleep = [this](const base::Context&, Duration d) {
    sleeps.push_back(d);
    return base::Ok();
  };
}

FakeGraph::FakeGraph() {
  auto handler = [this](const httplib::Request& r, httplib::Response& w) {
    Handle(r, w);
    // Handle has released mu by now, so the hook may call the fake's own locking methods. It runs
    // before the response goes out, so its changes are in place when the client reads the answer.
    if (afterRequest) afterRequest(r.method + " " + r.matches[1].str());
  };
  // The group captures the path below the version: "/v1.0/me/messages" reaches Route as
  // "/me/messages".
  const char* pattern = R"(/v1\.0(/.*))";
  srv_.server().Get(pattern, handler);
  srv_.server().Post(pattern, handler);
  srv_.server().Patch(pattern, handler);
  srv_.server().Delete(pattern, handler);
  // Upload URLs lie outside the versioned path and skip Route, so scripted failures and stalls do
  // not apply to them.
  srv_.server().Put(R"(/upload/(.*))", [this](const httplib::Request& r, httplib::Response& w) {
    UploadChunk(r, w);
    if (afterRequest) afterRequest("PUT /upload");
  });
  srv_.Start();
}

FakeGraph::~FakeGraph() {
  {
    std::lock_guard lock(mu);
    // Set under the mutex so that a stalled handler cannot miss it between testing the flag and
    // going to sleep. The wake-up comes before Stop, so a long stall does not hold up the
    // shutdown.
    stopping_ = true;
  }
  stopped_.notify_all();
  srv_.Stop();
}

void FakeGraph::AddFolder(const std::string& id, const std::string& name, const std::string& parent,
                          const std::string& wellKnown) {
  std::lock_guard lock(mu);
  // No event is logged for a folder; a client learns of it by listing folders.
  folders.push_back({id, name, parent, wellKnown});
}

// The caller holds mu. Numbers rise by one per event, so a delta token of N stands for having seen
// events 1 to N.
void FakeGraph::Log(const std::string& folder, const std::string& id, bool removed) {
  events_.push_back({++seq_, folder, id, removed});
}

void FakeGraph::AddMessage(JSON m) {
  std::lock_guard lock(mu);
  std::string id = m["id"];
  // Logged before the message is moved into the map, since the folder is read from m. Adding an id
  // that exists replaces the message and logs a further event.
  Log(m["parentFolderId"], id, false);
  messages[id] = std::move(m);
}

void FakeGraph::MoveMessage(const std::string& id, const std::string& folder) {
  std::lock_guard lock(mu);
  JSON& m = messages.at(id);
  // The removal must be logged while parentFolderId still names the old folder. A move thus shows
  // as two events, one in each folder's delta. An unknown id throws at the lookup above.
  Log(m["parentFolderId"], id, true);
  m["parentFolderId"] = folder;
  Log(folder, id, false);
}

void FakeGraph::RemoveMessage(const std::string& id) {
  std::lock_guard lock(mu);
  auto it = messages.find(id);
  // An unknown id is ignored and logs nothing.
  if (it == messages.end()) return;
  Log(it->second["parentFolderId"], id, true);
  messages.erase(it);
}

// Logs a presence without changing the message, which makes the next delta of its folder list it
// again.
void FakeGraph::TouchMessage(const std::string& id) {
  std::lock_guard lock(mu);
  Log(messages.at(id)["parentFolderId"], id, false);
}

// The route is the method and path without the query, for example "GET /me/messages", and must
// match exactly. Queued failures are used up first in, first out, one per request; batch items use
// them up too, since they also pass through Route.
void FakeGraph::Fail(const std::string& route, Failure f, int times) {
  std::lock_guard lock(mu);
  for (int i = 0; i < times; ++i) failures_[route].push_back(f);
}

// Keyed like Fail, but used up in Handle, so a stall applies to a whole batch request and not to
// its items.
void FakeGraph::Stall(const std::string& route, std::chrono::milliseconds d, int times) {
  std::lock_guard lock(mu);
  for (int i = 0; i < times; ++i) stalls_[route].push_back(d);
}

std::vector<FakeGraph::Recorded> FakeGraph::Requests() {
  std::lock_guard lock(mu);
  return requests_;
}

std::vector<FakeGraph::Recorded> FakeGraph::RequestsTo(std::string_view route) {
  std::vector<Recorded> out;
  for (Recorded& r : Requests()) {
    std::string key = r.method + " " + r.path;
    bool match =
        route.ends_with('*') ? key.starts_with(route.substr(0, route.size() - 1)) : key == route;
    if (match) out.push_back(std::move(r));
  }
  return out;
}

const FakeGraph::Folder* FakeGraph::FindFolder(const std::string& id_or_name) const {
  for (const Folder& f : folders) {
    // The test for an empty wellKnown keeps an empty argument from matching the first folder that
    // has no such name.
    if (f.id == id_or_name || (!f.wellKnown.empty() && f.wellKnown == id_or_name)) return &f;
  }
  return nullptr;
}

// Works on a copy, so the stored message keeps its attachment bytes while the answer leaves them
// out.
JSON FakeGraph::Served(const JSON& m) const {
  JSON out = m;
  if (auto it = out.find("attachments"); it != out.end()) {
    for (JSON& a : *it) a.erase("contentBytes");
  }
  return out;
}

void FakeGraph::Handle(const httplib::Request& r, httplib::Response& w) {
  std::string path = r.matches[1].str();
  httpx::Params query = httpx::ParseQuery(r.target);
  std::string prefer = r.get_header_value("Prefer");
  std::string route = r.method + " " + path;
  std::unique_lock lock(mu);
  // Recorded before the size check and the stall, so refused and delayed requests count as well.
  requests_.push_back({r.method, path, query, r.body, prefer, r.get_header_value("Content-Type")});
  if (r.body.size() > kMaxRequestBytes) {
    w.status = 413;
    w.set_content(base::EncodeJSON(ErrorBody("RequestEntityTooLarge", "Request body too large")),
                  "application/json");
    return;
  }
  if (auto it = stalls_.find(route); it != stalls_.end() && !it->second.empty()) {
    auto d = it->second.front();
    // Taken off the queue before waiting, because the wait releases mu: another request on the
    // same route then gets the next entry. Others can be served and tests can change state
    // meanwhile, and the answer reflects the state after the stall.
    it->second.pop_front();
    stopped_.wait_for(lock, d, [this] { return stopping_; });
  }
  Reply reply = Route(r.method, path, query, prefer, r.body);
  for (const auto& [k, v] : reply.headers) w.set_header(k, v);
  w.status = reply.status;
  if (!reply.raw.empty()) {
    w.set_content(reply.raw, "message/rfc822");
  } else if (!reply.body.is_null()) {
    w.set_content(base::EncodeJSON(reply.body), "application/json");
  }
}

FakeGraph::Reply FakeGraph::Route(const std::string& method, const std::string& path,
                                  const httpx::Params& query, const std::string& prefer,
                                  const std::string& body) {
  std::string route = method + " " + path;
  // Checked before any dispatch, so a request that is scripted to fail changes no folder or
  // message.
  if (auto it = failures_.find(route); it != failures_.end() && !it->second.empty()) {
    Failure f = it->second.front();
    it->second.pop_front();
    // An empty code gives a body that is a plain JSON string, for clients that must cope with
    // errors not in Graph's usual shape.
    Reply r{f.status, f.code.empty() ? JSON("not an error object") : ErrorBody(f.code)};
    if (!f.retryAfter.empty()) r.headers["Retry-After"] = f.retryAfter;
    return r;
  }
  Reply reply;
  std::vector<std::string> seg = Split(path);
  auto bodyJSON = [&] { return base::ParseJSON(body).value_or(JSON()); };
  auto notFound = [] { return Reply{404, ErrorBody("ErrorItemNotFound")}; };

  // Returns before the id rewriting at the end: each item goes through Route with its own Prefer
  // header and is rewritten there if needed.
  if (path == "/$batch" && method == "POST") return Batch(body);
  if (seg.empty() || seg[0] != "me") return notFound();
  if (seg.size() == 1) {
    reply.body = me;
  } else if (seg[1] == "sendMail" && method == "POST") {
    auto mimeText = base::DecodeBase64(body);
    if (!mimeText) return {400, ErrorBody("ErrorMimeContentInvalidBase64String")};
    // The limit applies to the decoded MIME text, not to the longer base64 body.
    if (mimeText->size() > maxMessageBytes) return {413, ErrorBody("ErrorMessageSizeExceeded")};
    sent.push_back(body);
    const Folder* sentItems = FindFolder("sentitems");
    // Numbered before delivered grows, so the first message sent is "sent-1". Drafts that are sent
    // also add to delivered and advance the number.
    StoreMIME("sent-" + std::to_string(delivered.size() + 1), sentItems ? sentItems->id : "",
              *mimeText);
    delivered.push_back({*mimeText, {}});
    reply.status = 202;
  } else if (seg[1] == "mailFolders") {
    if (seg.size() == 2 && method == "POST") {
      std::string name = bodyJSON().value("displayName", "");
      for (const Folder& f : folders) {
        // A name is taken only if a top-level folder has exactly the same one; child folders and
        // different case do not clash.
        if (f.parent.empty() && f.name == name) return {409, ErrorBody("ErrorFolderExists")};
      }
      std::string id = "folder-" + std::to_string(folders.size() + 1);
      folders.push_back({id, name, "", ""});
      reply.status = 201;
      reply.body = {{"id", id}, {"displayName", name}};
    } else if (seg.size() == 2) {
      reply = FolderList("/me/mailFolders", "", query);
    } else {
      // The segment may be an id or a well-known name such as "inbox"; from here on the real id is
      // used, since messages and events are stored under it.
      const Folder* f = FindFolder(seg[2]);
      if (f == nullptr) return notFound();
      std::string id = f->id;
      if (seg.size() == 3) {
        reply.body = {{"id", f->id}, {"displayName", f->name}, {"parentFolderId", f->parent}};
      } else if (seg.size() == 4 && seg[3] == "childFolders") {
        reply = FolderList(path, id, query);
      } else if (seg.size() == 4 && seg[3] == "messages") {
        reply =
            Param(query, "$search").empty() ? FolderMessages(id, query) : Search(path, id, query);
      } else if (seg.size() == 5 && seg[3] == "messages" && seg[4] == "delta") {
        reply = Delta(id, query, prefer);
      } else {
        return notFound();
      }
    }
  } else if (seg[1] == "messages") {
    if (seg.size() == 2 && method == "POST") {
      auto mimeText = base::DecodeBase64(body);
      if (!mimeText) return {400, ErrorBody("ErrorInvalidMimeContent")};
      std::string id = "draft-" + std::to_string(nextDraft_++);
      JSON m = StoreMIME(id, FindFolder("drafts") ? FindFolder("drafts")->id : "", *mimeText);
      // StoreMIME has already stored the message and returned a copy, so the draft flag must be
      // written back on the next line.
      m["isDraft"] = true;
      messages[id] = m;
      reply.status = 201;
      reply.body = m;
    } else if (seg.size() == 2) {
      if (!Param(query, "$search").empty()) {
        reply = Search(path, "", query);
      } else {
        // Without $search, this collection answers just a conversationId filter; other queries get
        // 400.
        reply = Conversation(query);
      }
    } else {
      auto it = messages.find(seg[2]);
      if (it == messages.end()) return notFound();
      JSON& m = it->second;
      if (seg.size() == 3 && method == "GET") {
        reply.body = Served(m);
      } else if (seg.size() == 3 && method == "PATCH") {
        JSON patch = bodyJSON();
        // Replaces top-level fields whole, with no deep merge. No event is logged; a test that
        // wants the change in a delta calls TouchMessage.
        for (auto& [k, v] : patch.items()) m[k] = v;
        reply.body = Served(m);
      } else if (seg.size() == 3 && method == "DELETE") {
        // The folder is read through m, which is no longer valid once the entry is erased.
        Log(m["parentFolderId"], seg[2], true);
        messages.erase(it);
        reply.status = 204;
      } else if (seg.size() == 4 && seg[3] == "$value") {
        auto mt = mime.find(seg[2]);
        if (mt == mime.end()) return notFound();
        reply.raw = mt->second;
      } else if (seg.size() == 4 && seg[3] == "move" && method == "POST") {
        std::string dest = bodyJSON().value("destinationId", "");
        // The destination may be an id or a well-known name. An unknown one is a 400, which sets
        // it apart from the 404 for an unknown message.
        const Folder* f = FindFolder(dest);
        if (f == nullptr) return {400, ErrorBody("ErrorInvalidIdMalformed")};
        Log(m["parentFolderId"], seg[2], true);
        m["parentFolderId"] = f->id;
        Log(f->id, seg[2], false);
        reply.status = 201;
        reply.body = Served(m);
      } else if (seg.size() == 4 && seg[3] == "permanentDelete" && method == "POST") {
        Log(m["parentFolderId"], seg[2], true);
        messages.erase(it);
        reply.status = 204;
      } else if (seg.size() == 4 && seg[3] == "attachments" && method == "GET") {
        // Those a request or a finished upload session added; an unfinished
        // session's is not there yet.
        JSON list = JSON::array();
        for (const auto& [name, bytes] : added_[seg[2]]) {
          list.push_back({{"name", name}, {"size", bytes.size()}});
        }
        reply.body = {{"value", list}};
      } else if (seg.size() == 4 && seg[3] == "attachments" && method == "POST") {
        JSON a = bodyJSON();
        auto bytes = base::DecodeBase64(a.value("contentBytes", ""));
        if (!bytes) return {400, ErrorBody("ErrorInvalidAttachment")};
        // Adds one if this name is already attached. The map below would hide a repeated upload by
        // overwriting it, so this counter is how a test sees it.
        duplicateAttachments += added_[seg[2]].count(a.value("name", ""));
        added_[seg[2]][a.value("name", "")] = *bytes;
        reply.status = 201;
        reply.body = {{"id", "att-" + std::to_string(added_[seg[2]].size())}};
      } else if (seg.size() == 5 && seg[3] == "attachments" && seg[4] == "createUploadSession" &&
                 method == "POST") {
        JSON item = bodyJSON().value("AttachmentItem", JSON::object());
        size_t size = item.value("size", size_t{0});
        // 150 << 20 is 157,286,400 bytes; exactly that size is still accepted.
        if (size > (150u << 20)) return {413, ErrorBody("ErrorMessageSizeExceeded")};
        // The request being served is already recorded, and finishing a session removes one but
        // its PUT adds a request, so the sum never falls back to an earlier id. With no session
        // and five requests the id is "5"; the next session gets at least "7".
        std::string sid = std::to_string(sessions_.size() + requests_.size());
        sessions_[sid] = {seg[2], item.value("name", ""), size, ""};
        reply.status = 201;
        // The range "0-" asks for the content from byte 0 on.
        reply.body = {{"uploadUrl", srv_.URL("/upload/" + sid)}, {"nextExpectedRanges", {"0-"}}};
      } else if (seg.size() == 4 && seg[3] == "send" && method == "POST") {
        size_t total = mime[seg[2]].size();
        // Attachments count at their base64 size: 3,000,000 bytes add 4,000,000 to the total.
        for (const auto& [name, bytes] : added_[seg[2]]) total += bytes.size() * 4 / 3;
        if (total > maxMessageBytes) return {413, ErrorBody("ErrorMessageSizeExceeded")};
        const Folder* sentItems = FindFolder("sentitems");
        // Sending keeps the message id and logs the same pair of events as a move, so a delta
        // shows the draft leaving one folder and appearing in Sent Items.
        Log(m["parentFolderId"], seg[2], true);
        m["parentFolderId"] = sentItems ? sentItems->id : "";
        m["isDraft"] = false;
        Log(m["parentFolderId"], seg[2], false);
        // Must come before the attachments are erased. Bytes of an unfinished upload session are
        // not part of the delivery.
        delivered.push_back({mime[seg[2]], added_[seg[2]]});
        added_.erase(seg[2]);
        reply.status = 202;
      } else if (seg.size() == 5 && seg[3] == "attachments") {
        // The key joins both ids, as in "m1/att-1".
        auto at = attachments.find(seg[2] + "/" + seg[4]);
        if (at == attachments.end()) return notFound();
        reply.body = at->second;
      } else {
        return notFound();
      }
    }
  } else {
    return notFound();
  }
  if (prefer.find(R"(IdType="ImmutableId")") == std::string::npos) RewriteIDs(reply.body);
  return reply;
}

FakeGraph::Reply FakeGraph::FolderList(const std::string& path, const std::string& parent,
                                       const httpx::Params& query) {
  std::string filter = Param(query, "$filter");
  std::vector<JSON> rows;
  for (const Folder& f : folders) {
    if (f.parent != parent) continue;
    if (!filter.empty()) {
      // displayName eq '<name with '' for '>'
      std::string want = filter.substr(std::string("displayName eq '").size());
      want.pop_back();
      std::string unquoted;
      for (size_t i = 0; i < want.size(); ++i) {
        unquoted.push_back(want[i]);
        if (want[i] == '\'' && i + 1 < want.size() && want[i + 1] == '\'') ++i;
      }
      if (f.name != unquoted) continue;
    }
    int children = 0;
    // Counts direct children only; deeper folders are found by asking for each child in turn.
    for (const Folder& c : folders) children += c.parent == f.id;
    rows.push_back({{"id", f.id},
                    {"displayName", f.name},
                    {"parentFolderId", f.parent.empty() ? "root" : f.parent},
                    {"childFolderCount", children}});
  }
  // folderPageSize caps $top, so a test can force paging whatever size the client asks for.
  size_t size = std::min(IntParam(query, "$top", 10), folderPageSize);
  return {200, Page(rows, IntParam(query, "$skip", 0), size, Endpoint() + path, query)};
}

FakeGraph::Reply FakeGraph::FolderMessages(const std::string& folder, const httpx::Params& query) {
  std::string before;
  std::optional<std::string> internetID;
  if (std::string filter = Param(query, "$filter"); filter.starts_with("receivedDateTime lt ")) {
    // The bound is exclusive: a message received exactly at that time is left out below.
    before = filter.substr(std::string("receivedDateTime lt ").size());
  } else if (filter.starts_with("internetMessageId eq '") && filter.ends_with("'")) {
    // The prefix with its opening quote is 22 characters long; 23 also takes off the closing
    // quote.
    std::string quoted = filter.substr(22, filter.size() - 23);
    // Set before any character is added, so a filter for an empty id still filters instead of
    // counting as no filter.
    internetID.emplace();
    for (size_t i = 0; i < quoted.size(); ++i) {
      internetID->push_back(quoted[i]);
      if (quoted[i] == '\'' && i + 1 < quoted.size() && quoted[i + 1] == '\'') ++i;
    }
  }
  std::vector<JSON> rows;
  for (const auto& [id, m] : messages) {
    if (m["parentFolderId"] != folder) continue;
    if (internetID && m.value("internetMessageId", "") != *internetID) continue;
    if (!before.empty() && m["receivedDateTime"].get<std::string>() >= before) continue;
    rows.push_back(Served(m));
  }
  if (Param(query, "$orderby") == "receivedDateTime desc") {
    // ISO times in one format sort as text. The stable sort keeps messages with equal times in
    // their stored order, so results do not vary between runs.
    std::stable_sort(rows.begin(), rows.end(), [](const JSON& a, const JSON& b) {
      return a["receivedDateTime"].get<std::string>() > b["receivedDateTime"].get<std::string>();
    });
  }
  size_t size = IntParam(query, "$top", 10);
  // Serves from the first row whatever $skip says; older rows are reached with the
  // receivedDateTime filter.
  return {200, Page(rows, 0, size, "", {})};
}

FakeGraph::Reply FakeGraph::Search(const std::string& path, const std::string& folder,
                                   const httpx::Params& query) {
  std::string expr = Param(query, "$search");
  if (expr.size() < 2 || expr.front() != '"' || expr.back() != '"') {
    return {400, ErrorBody("BadRequest", "search must be quoted")};
  }
  std::string terms;
  for (size_t i = 1; i + 1 < expr.size(); ++i) {
    // Turns \" into a plain quote. The size check keeps the closing quote of the expression from
    // being taken as an escaped one.
    if (expr[i] == '\\' && i + 2 < expr.size() && expr[i + 1] == '"') ++i;
    terms.push_back(expr[i]);
  }
  std::string cutoff;
  std::vector<std::pair<std::string, std::string>> words;  // field, word
  for (size_t i = 0; i < terms.size();) {
    size_t j = terms.find(' ', i);
    if (j == std::string::npos) j = terms.size();
    std::string w = terms.substr(i, j - i);
    i = j + 1;
    if (w.empty()) continue;
    if (w.starts_with("received<")) {
      // "received<" is 9 characters long. The rest is an exclusive upper bound on the time,
      // compared as text.
      cutoff = w.substr(9);
      continue;
    }
    // "subject:invoice" looks for invoice in the subject alone; a word without a colon is looked
    // for in subject, preview and sender address together.
    size_t colon = w.find(':');
    if (colon != std::string::npos) {
      words.emplace_back(w.substr(0, colon), w.substr(colon + 1));
    } else {
      words.emplace_back("", w);
    }
  }
  std::vector<JSON> rows;
  for (const auto& [id, m] : messages) {
    if (!folder.empty() && m["parentFolderId"] != folder) continue;
    if (!cutoff.empty() && m["receivedDateTime"].get<std::string>() >= cutoff) continue;
    bool ok = true;
    // All words must match, ignoring ASCII case. With no words at all, the folder and time bounds
    // alone decide.
    for (const auto& [field, w] : words) {
      std::string subject = m.value("subject", "");
      std::string preview = m.value("bodyPreview", "");
      std::string from = m["from"]["emailAddress"].value("address", "");
      if (field == "subject")
        ok &= ContainsFold(subject, w);
      else if (field == "from")
        ok &= ContainsFold(from, w);
      else
        ok &= ContainsFold(subject + " " + preview + " " + from, w);
    }
    if (ok) rows.push_back(Served(m));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const JSON& a, const JSON& b) {
    return a["receivedDateTime"].get<std::string>() > b["receivedDateTime"].get<std::string>();
  });
  // Cut after sorting, so the newest hits survive. The cap limits the total over all pages, not
  // the size of one; zero or less means no cap.
  if (searchCap > 0 && rows.size() > static_cast<size_t>(searchCap)) rows.resize(searchCap);
  size_t size = IntParam(query, "$top", 10);
  return {200, Page(rows, IntParam(query, "$skip", 0), size, Endpoint() + path, query)};
}

FakeGraph::Reply FakeGraph::Conversation(const httpx::Params& query) {
  std::string filter = Param(query, "$filter");
  const std::string head = "conversationId eq '";
  if (!filter.starts_with(head) || !filter.ends_with("'")) return {400, ErrorBody("BadRequest")};
  // Removes the fixed head and the closing quote; the loop then folds doubled quotes, as in the
  // folder name filter.
  std::string quoted = filter.substr(head.size(), filter.size() - head.size() - 1);
  std::string conv;
  for (size_t i = 0; i < quoted.size(); ++i) {
    conv.push_back(quoted[i]);
    if (quoted[i] == '\'' && i + 1 < quoted.size() && quoted[i + 1] == '\'') ++i;
  }
  std::vector<JSON> rows;
  for (const auto& [id, m] : messages) {
    if (m.value("conversationId", "") == conv) rows.push_back(Served(m));
  }
  size_t size = std::min(IntParam(query, "$top", 10), conversationPageSize);
  return {200, Page(rows, IntParam(query, "$skip", 0), size, Endpoint() + "/me/messages", query)};
}

FakeGraph::Reply FakeGraph::Delta(const std::string& folder, const httpx::Params& query,
                                  const std::string& prefer) {
  size_t page_size = 100;
  if (size_t at = prefer.find("odata.maxpagesize="); at != std::string::npos) {
    // The preference name with its equals sign is 18 characters long. The number ends at the first
    // non-digit, so further preferences may follow it.
    page_size = std::stoul(prefer.substr(at + 18));
  }
  std::string base = Endpoint() + "/me/mailFolders/" + folder + "/messages/delta";
  // Graph knows no "latest" token for messages: a first delta walks the
  // folder page by page.
  if (!Param(query, "$deltaToken").empty()) {
    return {400, ErrorBody("BadRequest", "Unsupported query parameter $deltaToken")};
  }
  std::string token = Param(query, "$deltatoken");
  // Only requests that carry a token expire; a first walk of the same folder still works, which is
  // how a client recovers.
  if (!token.empty() && expiredDeltaFolders.contains(folder)) {
    return {410, ErrorBody("SyncStateNotFound")};
  }
  uint64_t from = token.empty() ? 0 : std::stoull(token);
  // Fixed on the first page and carried in the next links. Events logged during a walk stay out of
  // its replayed changes, and since the final delta link ends at this number, the next pass picks
  // them up.
  uint64_t snapshot = IntParam(query, "snapshot", static_cast<int>(seq_));
  std::vector<JSON> rows;
  if (token.empty()) {
    for (const auto& [id, m] : messages) {
      if (m["parentFolderId"] == folder) {
        rows.push_back({{"id", id}, {"receivedDateTime", m["receivedDateTime"]}});
      }
    }
  } else {
    std::map<std::string, bool> last;  // id → removed
    std::vector<std::string> order;
    for (const Event& e : events_) {
      // Takes events after the token, up to the snapshot, for this folder alone. The last event
      // for an id wins: a message moved out and back in is listed once, as present.
      if (e.seq <= from || e.seq > snapshot || e.folder != folder) continue;
      if (!last.contains(e.id)) order.push_back(e.id);
      last[e.id] = e.removed;
    }
    for (const std::string& id : order) {
      auto m = messages.find(id);
      // The second test covers a message whose last event here is a presence but which has since
      // been erased, so there is no time to report.
      if (last[id] || m == messages.end()) {
        rows.push_back({{"id", id}, {"@removed", {{"reason", "deleted"}}}});
      } else {
        rows.push_back({{"id", id}, {"receivedDateTime", m->second["receivedDateTime"]}});
      }
    }
  }
  size_t skip = IntParam(query, "$skiptoken", 0);
  JSON out = {{"value", JSON::array()}};
  for (size_t i = skip; i < rows.size() && i < skip + page_size; ++i)
    out["value"].push_back(rows[i]);
  // 450 rows at 200 a page give skip tokens 200 and 400; the third page holds 50 rows and ends
  // with the delta link.
  if (skip + page_size < rows.size()) {
    httpx::Params next = {{"$skiptoken", std::to_string(skip + page_size)},
                          {"snapshot", std::to_string(snapshot)}};
    // Without the token, the following page would be cut from the full listing instead of the
    // changes.
    if (!token.empty()) next.emplace_back("$deltatoken", token);
    out["@odata.nextLink"] = base + "?" + httpx::EncodeParams(next);
  } else {
    out["@odata.deltaLink"] = base + "?$deltatoken=" + std::to_string(snapshot);
  }
  return {200, out};
}

FakeGraph::Reply FakeGraph::Batch(const std::string& body) {
  JSON req = base::ParseJSON(body).value_or(JSON());
  const JSON& items = req["requests"];
  // A body that does not parse becomes null, has no array here and gets the same 400 as more than
  // 20 items.
  if (!items.is_array() || items.size() > 20) return {400, ErrorBody("BadRequest")};
  std::vector<JSON> answers;
  for (const JSON& item : items) {
    std::string url = item.value("url", "");
    std::string path = url.substr(0, url.find('?'));
    httpx::Params query = httpx::ParseQuery(url);
    std::string prefer;
    if (item.contains("headers")) prefer = item["headers"].value("Prefer", "");
    std::string method = item.value("method", "GET");
    // Handle has already recorded the batch request itself; its items are recorded too, with the
    // last field set to tell them apart.
    requests_.push_back({method, path, query, "", prefer, "", true});
    // Items are routed with an empty body, so a batch here suits requests that need none. A
    // scripted failure hits a single item and leaves the batch at 200.
    Reply r = Route(method, path, query, prefer, "");
    JSON answer = {{"id", item.value("id", "")}, {"status", r.status}, {"headers", r.headers}};
    answer["body"] = r.body;
    answers.push_back(std::move(answer));
  }
  JSON out = {{"responses", JSON::array()}};
  if (batchOrder.empty()) {
    for (JSON& a : answers) out["responses"].push_back(std::move(a));
  } else {
    for (size_t i : batchOrder) {
      // Copied, not moved, because an index may occur twice. Indexes left out drop their answer
      // and those past the end are ignored, so tests can shuffle, lose or repeat answers.
      if (i < answers.size()) out["responses"].push_back(answers[i]);
    }
  }
  return {200, out};
}

JSON FakeGraph::StoreMIME(const std::string& id, const std::string& folder,
                          const std::string& mimeText) {
  // The Message-ID header as written, unfolded.
  std::string header = mimeText.substr(0, mimeText.find("\r\n\r\n"));
  std::string internetID;
  for (size_t at = 0; at < header.size();) {
    size_t end = header.find("\r\n", at);
    if (end == std::string::npos) end = header.size();
    std::string line = header.substr(at, end - at);
    if (base::ToLowerAscii(line).starts_with("message-id:")) {
      // "message-id:" is 11 characters long; the name was matched without regard to case.
      internetID = std::string(base::TrimAsciiSpace(line.substr(11)));
      // A line that starts with a space or tab continues the header, so a Message-ID with its
      // value on the next line is still read whole. Pieces are joined without a space.
      while (end + 2 < header.size() && (header[end + 2] == ' ' || header[end + 2] == '\t')) {
        size_t next = header.find("\r\n", end + 2);
        if (next == std::string::npos) next = header.size();
        internetID += std::string(base::TrimAsciiSpace(header.substr(end + 2, next - end - 2)));
        end = next;
      }
      break;
    }
    at = end + 2;
  }
  JSON m = MessageJSON(id, folder, "2025-03-01T00:00:00Z");
  // Replaces the id that MessageJSON made up; without the header it is left empty.
  m["internetMessageId"] = internetID;
  Log(folder, id, false);
  messages[id] = m;
  mime[id] = mimeText;
  return m;
}

void FakeGraph::UploadChunk(const httplib::Request& r, httplib::Response& w) {
  std::lock_guard lock(mu);
  // Recorded under a fixed path, without session id or content, so a test counts chunks with the
  // route "PUT /upload".
  requests_.push_back({"PUT", "/upload", {}, "", "", r.get_header_value("Content-Type")});
  auto answer = [&](int status, const JSON& body) {
    w.status = status;
    if (!body.is_null()) w.set_content(base::EncodeJSON(body), "application/json");
  };
  // The upload URL carries its own permission, so a client that also sends its access token is
  // refused.
  if (!r.get_header_value("Authorization").empty()) {
    return answer(401, ErrorBody("InvalidAuthenticationToken", "the upload URL is its own token"));
  }
  auto it = sessions_.find(r.matches[1].str());
  if (it == sessions_.end()) return answer(404, ErrorBody("ErrorItemNotFound"));
  UploadSession& s = it->second;
  if (r.body.size() > kMaxRequestBytes) return answer(413, ErrorBody("RequestEntityTooLarge"));
  size_t first = 0, last = 0, total = 0;
  std::string range = r.get_header_value("Content-Range");
  // Chunks must arrive in order and without gaps. For a size of 10, the first four bytes are
  // "bytes 0-3/10" and the next chunk must start at 4. The last position is inclusive, hence the
  // "+ 1". A repeated chunk gets 416.
  if (std::sscanf(range.c_str(), "bytes %zu-%zu/%zu", &first, &last, &total) != 3 ||
      total != s.size || first != s.bytes.size() || last + 1 != first + r.body.size() ||
      last >= total) {
    return answer(416, ErrorBody("InvalidRange", range));
  }
  s.bytes += r.body;
  if (s.bytes.size() < s.size) {
    return answer(200, {{"nextExpectedRanges", {std::to_string(s.bytes.size()) + "-"}}});
  }
  // The attachment comes into being only with its last byte, and a second one of the same name is
  // counted as a duplicate.
  duplicateAttachments += added_[s.message].count(s.name);
  added_[s.message][s.name] = std::move(s.bytes);
  // Done last because s refers into this entry; a further chunk to the same URL then gets 404.
  sessions_.erase(it);
  answer(201, JSON());
}

}  // namespace varlo::graph
