// A scripted Gmail REST API for the adapter's tests: it serves labels,
// messages (list, get in every format), attachments, batchModify, send,
// threads, history, drafts and the profile of the user "me" from the state
// a test sets, plus an OAuth token endpoint, and records every request.
//
// It keeps the service's limits: a JSON request body over kJSONBodyLimit
// and a multipart upload over 5 MiB answer 413, a message over 35 MiB is
// refused at any upload, a resumable session takes chunks in order and in
// multiples of 256 KiB. An upload that completes is recorded as the JSON
// request it stands for (the message as "raw" base64url), with `upload` set
// to its kind. Sent messages are kept and found by "rfc822msgid:" as Gmail
// finds them (brackets, spaces and case ignored).
//
// Thread-safety: handlers run on the server's threads under one mutex; a
// test sets the state before it calls the adapter.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/httpx/server.h"
#include "internal/httpx/url.h"
#include "internal/provider/gmail/adapter.h"
#include "internal/provider/gmail/api.h"

namespace varlo::gmail {

class FakeGmail {
 public:
  struct Recorded {
    std::string method;
    std::string path;  // after "/gmail/v1/users/me/", or "/token"
    httpx::Params query;
    std::string body;
    std::string authorization;
    std::string upload;  // "", "multipart" or "resumable"
  };

  static constexpr size_t kJSONBodyLimit = 5u << 20;

  FakeGmail();
  // Stops the server and joins its handlers first: a request the adapter
  // gave up on may still be running and writes into the members below.
  ~FakeGmail();
  FakeGmail(const FakeGmail&) = delete;
  FakeGmail& operator=(const FakeGmail&) = delete;

  std::string BaseURL() const { return srv_.URL("/"); }
  std::string TokenURL() const { return srv_.URL("/token"); }

  // Answers "<METHOD> <path>" with `status` and a Gmail error object whose
  // errors carry `reason` (when not empty): the next `times` requests, or
  // every one when `times` is negative.
  void Fail(const std::string& route, int status, const std::string& reason = "", int times = -1);
  std::vector<Recorded> Requests();
  // The recorded requests to the route "<METHOD> <path>"; a route ending
  // in "*" matches every path it begins.
  std::vector<Recorded> RequestsTo(std::string_view route);
  int MaxInFlight();
  // Called once a request has been carried out, before its answer leaves,
  // with "<METHOD> <path>" (the path as requested); tests stop the client
  // there. Set before the adapter is called.
  std::function<void(const std::string& route)> afterRequest;

  std::mutex mu;
  JSON profile = {{"emailAddress", "me@example.com"}, {"historyId", "100"}};
  JSON labels = JSON::array();
  std::map<std::string, JSON> messages;            // by id; served for every format
  std::map<std::string, std::string> raws;         // by id, base64url
  std::map<std::string, std::string> attachments;  // "<message>/<attachment>" → base64url
  std::vector<std::string> list_ids;               // messages.list answer
  std::string list_next_page_token;
  std::map<std::string, std::vector<std::string>> threads;
  std::map<std::string, JSON> history_pages;  // by pageToken ("" for the first)
  std::vector<JSON> drafts;                   // {"id", "message": {"id"}}, listed 100 a page
  // When set, a label creation answers 409 after this label appears, as
  // when another client made it meanwhile.
  JSON label_made_elsewhere;
  // Token endpoint: the answer's "error" when set, else a fresh token.
  std::string token_error;
  // When set, only this access token is accepted; others get 401.
  std::string accepted_token;
  // When set, a throttled answer carries this Retry-After.
  std::string retry_after;
  // What messages/send and drafts/send delivered: the message bytes and
  // the label they were filed under.
  struct Sent {
    std::string id;
    std::string mime;
    std::string label;
  };
  std::vector<Sent> sent;
  // Bytes received by resumable sessions, in all (for the tests of chunks).
  size_t session_bytes = 0;

 private:
  void Handle(const httplib::Request& r, httplib::Response& w);
  // Answers a request as recorded; `mu` is held.
  void Dispatch(const std::string& method, const std::string& path, const httpx::Params& query,
                const std::string& body, httplib::Response& w);
  void Upload(const httplib::Request& r, httplib::Response& w);
  // A completed upload: recorded and answered as its JSON request; `mu` is
  // held.
  void Uploaded(const std::string& method, const std::string& path, JSON metadata,
                const std::string& mime, const std::string& kind, const std::string& authorization,
                httplib::Response& w);

  struct Session {
    std::string method;
    std::string path;
    JSON metadata;
    size_t total = 0;
    std::string bytes;
    bool done = false;
  };
  std::map<std::string, Session> sessions_;

  httpx::LoopbackServer srv_;
  std::vector<Recorded> requests_;
  struct Failure {
    int status;
    std::string body;
    int times;
  };
  std::map<std::string, Failure> failures_;
  int in_flight_ = 0;
  int max_in_flight_ = 0;
};

// Gmail's base64url without padding.
std::string B64URL(std::string_view bytes);

// The first value of a query parameter, "<absent>" when there is none.
std::string QueryValue(const httpx::Params& params, std::string_view key);

// A fake server and an adapter for the account "me@example.com" on it.
// Throttled answers are waited out on a recorded clock, not a real one.
struct GmailFixture {
  FakeGmail fake;
  std::unique_ptr<Adapter> adapter;
  base::Context ctx = base::Context::Background();
  std::vector<std::chrono::nanoseconds> slept;
  GmailFixture();
  Options TestOptions();
};

}  // namespace varlo::gmail
