// A scripted Microsoft Graph for the adapter's tests. It serves, under
// "/v1.0", the user record, mail folders (well-known names, child folders,
// next-link paging), folder messages with $filter, $orderby, $top and
// $search (with a result cap per search, as Graph has), delta queries with
// delta tokens and odata.maxpagesize, JSON batches, message MIME text,
// attachments, move, permanentDelete, PATCH, DELETE, draft creation and
// sendMail, from the state a test sets, and records every request.
//
// It keeps Graph's limits: a request body over 4 MiB answers 413; a batch
// holds at most 20 requests; a first delta of a folder is walked page by
// page (no "latest" token); attachment upload sessions take chunks in order,
// each under 4 MiB, refuse a bearer token, and a message over
// maxMessageBytes is refused at send with 413 ErrorMessageSizeExceeded.
// Sent mail (sendMail, or a draft's /send) lands in Sent Items with the
// internetMessageId of its MIME, which $filter eq finds byte for byte.
//
// Ids are immutable only when the request says Prefer: IdType="ImmutableId";
// otherwise every "id" in the answer is rewritten, as Graph's changing ids
// would be. Scripted failures (any status, Graph error code, Retry-After)
// apply to plain requests and to the items of a batch alike.
//
// Thread-safety: handlers run on the server's threads under one mutex; a
// test sets the state (holding mu, or before calling the adapter).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/httpx/server.h"
#include "internal/httpx/url.h"
#include "internal/provider/graph/adapter.h"

namespace varlo::graph {

class FakeGraph {
 public:
  struct Recorded {
    std::string method;
    std::string path;  // below "/v1.0", without the query; "$batch" items too
    httpx::Params query;
    std::string body;
    std::string prefer;
    std::string contentType;
    bool inBatch = false;
  };
  struct Failure {
    int status = 500;
    std::string code;
    std::string retryAfter;
  };
  struct Folder {
    std::string id;
    std::string name;
    std::string parent;  // "" at the top
    std::string wellKnown;
  };

  FakeGraph();
  ~FakeGraph();

  std::string Endpoint() const { return srv_.URL("/v1.0"); }

  // State helpers (take mu themselves).
  void AddFolder(const std::string& id, const std::string& name, const std::string& parent = "",
                 const std::string& wellKnown = "");
  // `m` needs "id", "parentFolderId" and "receivedDateTime"; the rest is
  // served as given.
  void AddMessage(JSON m);
  void MoveMessage(const std::string& id, const std::string& folder);
  void RemoveMessage(const std::string& id);
  void TouchMessage(const std::string& id);  // a change inside its folder

  // The next `times` requests to "<METHOD> <path>" (path below /v1.0, no
  // query) answer this failure.
  void Fail(const std::string& route, Failure f, int times = 1);
  // The next `times` requests to the route wait this long before
  // answering (or until the fake stops).
  void Stall(const std::string& route, std::chrono::milliseconds d, int times = 1);

  std::vector<Recorded> Requests();
  // The recorded requests to "<METHOD> <path>"; a route ending in "*"
  // matches every path it begins.
  std::vector<Recorded> RequestsTo(std::string_view route);

  std::mutex mu;
  JSON me = {{"mail", "me@example.com"}, {"userPrincipalName", "me@example.onmicrosoft.com"}};
  std::vector<Folder> folders;
  int folderPageSize = 100;  // folders per page at most (below $top)
  std::map<std::string, JSON> messages;
  std::map<std::string, std::string> mime;  // $value by message id
  std::map<std::string, JSON> attachments;  // "<message>/<attachment>"
  std::vector<std::string> sent;            // sendMail bodies
  // What each send delivered: the MIME, and the attachments added to the
  // draft afterwards (name → bytes).
  struct Delivered {
    std::string mime;
    std::map<std::string, std::string> attachments;
  };
  std::vector<Delivered> delivered;
  // Attachments added to a message that already held one of that name.
  int duplicateAttachments = 0;
  // Called once a request has been carried out, before its answer leaves,
  // with "<METHOD> <path>" (upload chunks as "PUT /upload"); tests stop the
  // client there. Set before the adapter is called.
  std::function<void(const std::string& route)> afterRequest;
  size_t maxMessageBytes = 150u << 20;
  static constexpr size_t kMaxRequestBytes = 4u << 20;
  std::set<std::string> expiredDeltaFolders;  // delta tokens answer 410
  int searchCap = 0;                          // rows per search at most; 0 for none
  int conversationPageSize = 100;
  // The order of a batch's answers as indexes into its requests; empty for
  // request order.
  std::vector<size_t> batchOrder;

 private:
  struct Reply {
    int status = 200;
    JSON body;
    std::string raw;  // served instead of body when set
    std::map<std::string, std::string> headers;
  };
  struct Event {
    uint64_t seq;
    std::string folder;
    std::string id;
    bool removed;
  };

  void Handle(const httplib::Request& r, httplib::Response& w);
  void UploadChunk(const httplib::Request& r, httplib::Response& w);
  // A message record for `mime` filed in `folder`; mu is held.
  JSON StoreMIME(const std::string& id, const std::string& folder, const std::string& mime);
  struct UploadSession {
    std::string message;
    std::string name;
    size_t size = 0;
    std::string bytes;
  };
  std::map<std::string, UploadSession> sessions_;
  std::map<std::string, std::map<std::string, std::string>> added_;  // message → name → bytes
  Reply Route(const std::string& method, const std::string& path, const httpx::Params& query,
              const std::string& prefer, const std::string& body);
  Reply FolderList(const std::string& path, const std::string& parent, const httpx::Params& query);
  Reply FolderMessages(const std::string& folder, const httpx::Params& query);
  Reply Search(const std::string& path, const std::string& folder, const httpx::Params& query);
  Reply Delta(const std::string& folder, const httpx::Params& query, const std::string& prefer);
  Reply Conversation(const httpx::Params& query);
  Reply Batch(const std::string& body);
  const Folder* FindFolder(const std::string& id_or_name) const;
  JSON Served(const JSON& m) const;
  void Log(const std::string& folder, const std::string& id, bool removed);

  httpx::LoopbackServer srv_;
  std::vector<Recorded> requests_;
  std::map<std::string, std::deque<Failure>> failures_;
  std::map<std::string, std::deque<std::chrono::milliseconds>> stalls_;
  std::vector<Event> events_;
  uint64_t seq_ = 0;
  int nextDraft_ = 1;
  bool stopping_ = false;
  std::condition_variable stopped_;
};

// The first value of a query parameter, "<absent>" when there is none.
std::string QueryValue(const httpx::Params& params, std::string_view key);

// A message record as Graph serves it.
JSON MessageJSON(const std::string& id, const std::string& folder, const std::string& received,
                 const std::string& subject = "");

// A fake server and an adapter for "me@example.com" on it whose sleeps are
// recorded instead of waited.
struct GraphFixture {
  FakeGraph fake;
  std::unique_ptr<Adapter> adapter;
  base::Context ctx = base::Context::Background();
  std::vector<Duration> sleeps;
  // Inbox, Archive, Sent Items, Drafts, Deleted Items and Junk Email with
  // their well-known names (unless `withArchive` is false).
  explicit GraphFixture(bool standardFolders = true, bool withArchive = true);
};

}  // namespace varlo::graph
