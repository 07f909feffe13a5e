/*
 * Routes each GET and POST through Handle, which checks the bearer token, picks an answer by path
 * and sends it back as a Reply. For "/api" it passes the body to API, which records the request
 * and then asks either the test's api function or, call by call, the handlers in methods, keeping
 * their results so that later calls can refer to them. Handle holds mu throughout, even while
 * those functions run, so a handler must not call Requests() or Calls(): its thread would lock a
 * mutex it already holds. FakeFixture connects an adapter to such a server.
 */
#include "internal/provider/jmap/fake_jmap_test.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include "internal/base/format.h"
#include "internal/base/json.h"

namespace varlo::jmap {

FakeJMAP::FakeJMAP() {
  // The routes and the session are in place before Start, because requests can arrive on the
  // server's threads from then on.
  auto handler = [this](const httplib::Request& r, httplib::Response& w) { Handle(r, w); };
  srv_.server().Get(".*", handler);
  srv_.server().Post(".*", handler);
  session = StandardSession();
  srv_.Start();
}

// The route handler captures this, and requests_ is destroyed before srv_, so the server has to
// stop before the members go away.
FakeJMAP::~FakeJMAP() { srv_.Stop(); }

std::vector<JSON> FakeJMAP::Requests() {
  std::lock_guard lock(mu);
  return requests_;
}

// Scans the copy that Requests() returns, so mu is free during the loop. Calls that were answered
// with an error are listed too, since API records a request before answering it.
std::vector<JSON> FakeJMAP::Calls(const std::string& name) {
  std::vector<JSON> out;
  for (const JSON& req : Requests()) {
    for (const JSON& c : req.value("methodCalls", JSON::array())) {
      if (c.is_array() && c.size() == 3 && c[0] == name) out.push_back(c[1]);
    }
  }
  return out;
}

void FakeJMAP::Handle(const httplib::Request& r, httplib::Response& w) {
  std::lock_guard lock(mu);
  Reply reply;
  if (r.get_header_value("Authorization") != "Bearer secret-token") {
    reply = {401, "text/html", "<h1>Unauthorized</h1>"};
  } else if (r.path == "/session") {
    reply = sessionReply;
    if (reply.body.empty()) reply.body = base::EncodeJSON(session);
  } else if (r.path == "/api") {
    reply = API(r.body);
  } else if (r.path.starts_with("/upload/")) {
    if (uploadFailure) {
      reply = *uploadFailure;
    } else {
      uploads.push_back(r.body);
      // The count is taken after the push, so the first upload becomes "blob-1". An upload refused
      // by uploadFailure is not stored and uses up no number.
      std::string id = base::Sprintf("blob-%d", static_cast<int>(uploads.size()));
      blobs[id] = r.body;
      reply.body = base::EncodeJSON({{"accountId", "A1"}, {"blobId", id}, {"size", r.body.size()}});
    }
  } else if (r.path.starts_with("/download/")) {
    // Records the target with its query string, and does so before the failure check, so refused
    // downloads are listed as well.
    downloadPaths.push_back(r.target);
    // "/download/A1/blob-1/a.txt" loses its first 13 characters, leaving "blob-1/a.txt", and is
    // then cut at the slash to "blob-1". The prefix length is fixed, so an account id of another
    // length would cut in the wrong place.
    std::string id = r.path.substr(std::string("/download/A1/").size());
    id = id.substr(0, id.find('/'));
    if (downloadFailure) {
      reply = *downloadFailure;
    } else if (auto it = blobs.find(id); it != blobs.end()) {
      reply = {200, "application/octet-stream", it->second};
    } else {
      reply = {404, "application/problem+json",
               R"({"type":"about:blank","status":404,"detail":"no such blob"})"};
    }
  } else {
    reply = {404, "text/plain", "not found"};
  }
  w.status = reply.status;
  w.set_content(reply.body, reply.contentType);
}

FakeJMAP::Reply FakeJMAP::API(const std::string& body) {
  JSON request = JSON::parse(body, nullptr, false);
  requests_.push_back(request);
  if (api) return api(request);
  JSON responses = JSON::array();
  std::map<std::string, JSON> results;  // by call id, for back-references
  for (const JSON& c : request.value("methodCalls", JSON::array())) {
    std::string name = c[0], id = c[2];
    JSON args = c[1];
    // Resolves a back-reference: if call "0" returned ids ["e1","e2"], then "#ids" with resultOf
    // "0" becomes "ids": ["e1","e2"]. The reference's other fields are not read. A call that
    // failed or did not run has no stored result, so the ids become an empty list.
    if (args.contains("#ids")) {
      const JSON& ref = args["#ids"];
      const JSON& from = results[ref["resultOf"].get<std::string>()];
      args["ids"] = from.is_object() ? from.value("ids", JSON::array()) : JSON::array();
      args.erase("#ids");
    }
    auto m = methods.find(name);
    if (m == methods.end()) {
      responses.push_back({"error", {{"type", "unknownMethod"}}, id});
      continue;
    }
    JSON out = m->second(args);
    if (out.contains("error")) {
      responses.push_back({"error", {{"type", out["error"]}}, id});
      continue;
    }
    results[id] = out;
    responses.push_back({name, out, id});
  }
  return {200, "application/json",
          base::EncodeJSON({{"methodResponses", responses}, {"sessionState", "s1"}})};
}

JSON StandardSession() {
  return {{"capabilities",
           {{"urn:ietf:params:jmap:core", JSON::object()},
            {"urn:ietf:params:jmap:mail", JSON::object()},
            {"urn:ietf:params:jmap:submission", JSON::object()}}},
          {"accounts", {{"A1", {{"name", "me@example.com"}, {"isPersonal", true}}}}},
          {"primaryAccounts",
           {{"urn:ietf:params:jmap:mail", "A1"}, {"urn:ietf:params:jmap:submission", "A1"}}},
          {"apiUrl", "/api"},
          {"downloadUrl", "/download/{accountId}/{blobId}/{name}?type={type}"},
          {"uploadUrl", "/upload/{accountId}/"},
          {"state", "s1"}};
}

JSON StandardMailboxes() {
  JSON list = JSON::array();
  for (auto [id, name, role] : {std::tuple{"inbox", "Inbox", "inbox"},
                                {"archive", "Archive", "archive"},
                                {"drafts", "Drafts", "drafts"},
                                {"sent", "Sent", "sent"},
                                {"trash", "Trash", "trash"},
                                {"junk", "Junk", "junk"}}) {
    list.push_back({{"id", id}, {"name", name}, {"parentId", nullptr}, {"role", role}});
  }
  return {{"accountId", "A1"}, {"state", "m1"}, {"list", list}, {"notFound", JSON::array()}};
}

FakeFixture::FakeFixture() {
  // Registered before the adapter is built, since a method without a handler is answered with
  // unknownMethod.
  fake.methods["Mailbox/get"] = [](const JSON&) { return StandardMailboxes(); };
  auto a = Adapter::New(ctx, fake.SessionURL(), "secret-token", nullptr);
  if (!a) {
    // A constructor cannot return the error, and ADD_FAILURE marks the test failed without ending
    // it. The adapter stays null in that case.
    ADD_FAILURE() << a.error().text();
    return;
  }
  adapter = std::move(*a);
}

}  // namespace varlo::jmap
