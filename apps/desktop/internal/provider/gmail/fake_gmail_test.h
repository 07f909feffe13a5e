// A scripted Gmail REST API for the adapter's tests: it serves labels,
// messages (list, get in every format), attachments, batchModify, send,
// threads, history, drafts and the profile of the user "me" from the state
// a test sets, plus an OAuth token endpoint, and records every request.
//
// Thread-safety: handlers run on the server's threads under one mutex; a
// test sets the state before it calls the adapter.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
  };

  FakeGmail();

  std::string BaseURL() const { return srv_.URL("/"); }
  std::string TokenURL() const { return srv_.URL("/token"); }

  // Answers "<METHOD> <path>" with `status` and a Gmail error object whose
  // errors carry `reason` (when not empty).
  void Fail(const std::string& route, int status, const std::string& reason = "");
  std::vector<Recorded> Requests();
  // The recorded requests to the route "<METHOD> <path>"; a route ending
  // in "*" matches every path it begins.
  std::vector<Recorded> RequestsTo(std::string_view route);
  int MaxInFlight();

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

 private:
  void Handle(const httplib::Request& r, httplib::Response& w);

  httpx::LoopbackServer srv_;
  std::vector<Recorded> requests_;
  std::map<std::string, std::pair<int, std::string>> failures_;
  int in_flight_ = 0;
  int max_in_flight_ = 0;
};

// Gmail's base64url without padding.
std::string B64URL(std::string_view bytes);

// The first value of a query parameter, "<absent>" when there is none.
std::string QueryValue(const httpx::Params& params, std::string_view key);

// A fake server and an adapter for the account "me@example.com" on it.
struct GmailFixture {
  FakeGmail fake;
  std::unique_ptr<Adapter> adapter;
  base::Context ctx = base::Context::Background();
  GmailFixture();
};

}  // namespace varlo::gmail
