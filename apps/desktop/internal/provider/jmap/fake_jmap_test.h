// A scripted JMAP server for the refusals a real server does not produce on
// demand: a session without a capability or a primary account, problem
// records, method errors, notCreated/notUpdated/notDestroyed, a lower
// "limit" than asked. It serves the session at "/session", method calls at
// "/api" (each call answered by the test's handler for its method), blob
// uploads and downloads, and records every API request.
//
// Thread-safety: handlers run on the server's threads under one mutex; a
// test sets the state before calling the adapter.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/httpx/server.h"
#include "internal/provider/jmap/adapter.h"

namespace varlo::jmap {

class FakeJMAP {
 public:
  // A whole HTTP answer.
  struct Reply {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
  };
  // Answers one call's arguments with the response's arguments; an answer
  // {"error": TYPE} becomes a method error of that type.
  using Method = std::function<JSON(const JSON& args)>;

  FakeJMAP();
  ~FakeJMAP();

  std::string SessionURL() const { return srv_.URL("/session"); }

  // The API requests so far, and the method calls among them named `name`
  // (their arguments).
  std::vector<JSON> Requests();
  std::vector<JSON> Calls(const std::string& name);

  std::mutex mu;
  // Served at /session with sessionReply's status and type unless
  // sessionReply.body is set.
  JSON session;
  Reply sessionReply;
  // When set, answers every API request instead of `methods`.
  std::function<Reply(const JSON& request)> api;
  std::map<std::string, Method> methods;
  // Upload answers the blob id "blob-N"; downloads serve `blobs`, 404 for
  // others; a set failure answers every upload or download.
  std::map<std::string, std::string> blobs;
  std::vector<std::string> uploads;
  std::optional<Reply> uploadFailure, downloadFailure;
  std::vector<std::string> downloadPaths;

 private:
  void Handle(const httplib::Request& r, httplib::Response& w);
  Reply API(const std::string& body);

  httpx::LoopbackServer srv_;
  std::vector<JSON> requests_;
};

// The standard session: core, mail and submission, the account "A1" named
// "me@example.com", relative API, upload and download URLs.
JSON StandardSession();
// Inbox, Archive, Drafts, Sent, Trash and Junk with ids "inbox", "archive",
// "drafts", "sent", "trash", "junk".
JSON StandardMailboxes();

// A fake with the standard session and mailboxes and an adapter on it.
struct FakeFixture {
  FakeJMAP fake;
  std::unique_ptr<Adapter> adapter;
  base::Context ctx = base::Context::Background();
  FakeFixture();
};

}  // namespace varlo::jmap
