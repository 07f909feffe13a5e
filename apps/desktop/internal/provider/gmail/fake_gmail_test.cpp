#include "internal/provider/gmail/fake_gmail_test.h"

#include <algorithm>

#include "internal/base/base64.h"
#include "internal/base/json.h"

namespace varlo::gmail {

std::string B64URL(std::string_view bytes) { return base::EncodeRawURLBase64(bytes); }

std::string QueryValue(const httpx::Params& params, std::string_view key) {
  return httpx::ParamValue(params, key).value_or("<absent>");
}

GmailFixture::GmailFixture() {
  adapter = *Adapter::NewForAccount(ctx, std::make_shared<httpx::Client>(), "me@example.com",
                                    {fake.BaseURL()});
}

FakeGmail::FakeGmail() {
  auto handler = [this](const httplib::Request& r, httplib::Response& w) { Handle(r, w); };
  for (const char* pattern : {R"(/gmail/v1/users/me/(.*))", R"(/(token))"}) {
    srv_.server().Get(pattern, handler);
    srv_.server().Post(pattern, handler);
    srv_.server().Put(pattern, handler);
    srv_.server().Delete(pattern, handler);
  }
  srv_.Start();
}

void FakeGmail::Fail(const std::string& route, int status, const std::string& reason) {
  JSON err = {
      {"error", {{"code", status}, {"message", "scripted failure"}, {"errors", JSON::array()}}}};
  if (!reason.empty()) err["error"]["errors"].push_back({{"reason", reason}});
  std::lock_guard lock(mu);
  failures_[route] = {status, base::EncodeJSON(err)};
}

std::vector<FakeGmail::Recorded> FakeGmail::Requests() {
  std::lock_guard lock(mu);
  return requests_;
}

std::vector<FakeGmail::Recorded> FakeGmail::RequestsTo(std::string_view prefix) {
  std::vector<Recorded> out;
  for (Recorded& r : Requests()) {
    std::string route = r.method + " " + r.path;
    bool match = prefix.ends_with('*') ? route.starts_with(prefix.substr(0, prefix.size() - 1))
                                       : route == prefix;
    if (match) out.push_back(std::move(r));
  }
  return out;
}

int FakeGmail::MaxInFlight() {
  std::lock_guard lock(mu);
  return max_in_flight_;
}

namespace {

std::string Param(const httpx::Params& p, std::string_view key) {
  return httpx::ParamValue(p, key).value_or("");
}

void Answer(httplib::Response& w, const JSON& body, int status = 200) {
  w.status = status;
  w.set_content(base::EncodeJSON(body), "application/json");
}

}  // namespace

void FakeGmail::Handle(const httplib::Request& r, httplib::Response& w) {
  std::string path = r.matches[1].str();
  if (path == "token") path = "/token";
  httpx::Params query = httpx::ParseQuery(r.target);
  std::string route = r.method + " " + path;
  {
    std::lock_guard lock(mu);
    requests_.push_back({r.method, path, query, r.body, r.get_header_value("Authorization")});
    max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
  }
  struct Leave {
    FakeGmail* f;
    ~Leave() {
      std::lock_guard lock(f->mu);
      --f->in_flight_;
    }
  } leave{this};

  std::lock_guard lock(mu);
  if (auto it = failures_.find(route); it != failures_.end()) {
    w.status = it->second.first;
    w.set_content(it->second.second, "application/json");
    return;
  }
  auto not_found = [&] {
    Answer(w,
           {{"error",
             {{"code", 404}, {"message", "Not Found"}, {"errors", {{{"reason", "notFound"}}}}}}},
           404);
  };
  std::vector<std::string> seg;
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    seg.push_back(httplib::detail::decode_url(path.substr(start, slash - start), false));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  const std::string& m = r.method;
  if (route == "POST /token") {
    if (!token_error.empty()) return Answer(w, {{"error", token_error}}, 400);
    return Answer(w, {{"access_token", "fresh"}, {"token_type", "Bearer"}, {"expires_in", 3600}});
  }
  if (route == "GET profile") return Answer(w, profile);
  if (route == "GET labels") return Answer(w, {{"labels", labels}});
  if (route == "POST labels") {
    if (!label_made_elsewhere.is_null()) {
      labels.push_back(label_made_elsewhere);
      return Answer(w, {{"error", {{"code", 409}, {"message", "exists"}}}}, 409);
    }
    JSON body = JSON::parse(r.body);
    JSON label = {{"id", "Label_new"}, {"name", body["name"]}, {"type", "user"}};
    labels.push_back(label);
    return Answer(w, label);
  }
  if (route == "GET messages") {
    JSON list = JSON::array();
    for (const std::string& id : list_ids) list.push_back({{"id", id}, {"threadId", "t"}});
    JSON answer = {{"messages", list}};
    if (!list_next_page_token.empty()) answer["nextPageToken"] = list_next_page_token;
    return Answer(w, answer);
  }
  if (route == "POST messages/batchModify" || route == "POST messages/send" ||
      route == "POST drafts/send") {
    return Answer(w, {{"id", "sent"}});
  }
  if (m == "GET" && seg.size() == 2 && seg[0] == "messages") {
    if (Param(query, "format") == "raw") {
      auto it = raws.find(seg[1]);
      if (it == raws.end()) return not_found();
      return Answer(w, {{"id", seg[1]}, {"raw", it->second}});
    }
    auto it = messages.find(seg[1]);
    if (it == messages.end()) return not_found();
    return Answer(w, it->second);
  }
  if (m == "GET" && seg.size() == 4 && seg[0] == "messages" && seg[2] == "attachments") {
    auto it = attachments.find(seg[1] + "/" + seg[3]);
    if (it == attachments.end()) return not_found();
    return Answer(w, {{"data", it->second}, {"size", 1}});
  }
  if (m == "GET" && seg.size() == 2 && seg[0] == "threads") {
    auto it = threads.find(seg[1]);
    if (it == threads.end()) return not_found();
    JSON list = JSON::array();
    for (const std::string& id : it->second) list.push_back({{"id", id}});
    return Answer(w, {{"id", seg[1]}, {"messages", list}});
  }
  if (route == "GET history") {
    auto it = history_pages.find(Param(query, "pageToken"));
    if (it == history_pages.end()) return not_found();
    return Answer(w, it->second);
  }
  if (route == "GET drafts") {
    size_t start = Param(query, "pageToken").empty() ? 0 : std::stoul(Param(query, "pageToken"));
    size_t n = std::stoul(Param(query, "maxResults").empty() ? "100" : Param(query, "maxResults"));
    JSON list = JSON::array();
    for (size_t i = start; i < drafts.size() && i < start + n; ++i) list.push_back(drafts[i]);
    JSON answer = {{"drafts", list}};
    if (start + n < drafts.size()) answer["nextPageToken"] = std::to_string(start + n);
    return Answer(w, answer);
  }
  if (route == "POST drafts") return Answer(w, {{"id", "d-new"}, {"message", {{"id", "m-new"}}}});
  if (m == "PUT" && seg.size() == 2 && seg[0] == "drafts") {
    return Answer(w, {{"id", seg[1]}, {"message", {{"id", "m-updated"}}}});
  }
  if (m == "DELETE" && seg.size() == 2 && seg[0] == "drafts") {
    w.status = 204;
    return;
  }
  not_found();
}

}  // namespace varlo::gmail
