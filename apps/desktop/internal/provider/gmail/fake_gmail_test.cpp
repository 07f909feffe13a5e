/*
 * Answers the adapter's HTTP calls on a loopback server from state a test sets, and keeps what
 * arrived for the test to check. Plain requests enter through Handle, which records them, checks
 * token and size, and passes them to Dispatch. Uploads enter through Upload, which checks the
 * framing and gathers the message; Uploaded then turns it into the JSON request it stands for and
 * sends it through the same Dispatch, so scripted failures and routes work alike for both.
 * Handlers use the shared state under mu, which is not recursive: Dispatch and Uploaded run with
 * it held and must not lock it.
 */
#include "internal/provider/gmail/fake_gmail_test.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include <httplib.h>

#include "internal/base/base64.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/provider/gmail/mapping.h"

namespace varlo::gmail {

std::string B64URL(std::string_view bytes) { return base::EncodeRawURLBase64(bytes); }

std::string QueryValue(const httpx::Params& params, std::string_view key) {
  return httpx::ParamValue(params, key).value_or("<absent>");
}

// The adapter is built in the body, not in an initialiser list, because ctx is declared after it
// and would not be constructed yet. As fake is declared first, it is destroyed last and outlives
// the adapter that talks to it.
GmailFixture::GmailFixture() {
  adapter = *Adapter::NewForAccount(ctx, std::make_shared<httpx::Client>(), "me@example.com",
                                    TestOptions());
}

Options GmailFixture::TestOptions() {
  Options o{fake.BaseURL()};
  // Notes the requested wait and returns at once, so a test can check the delays without spending
  // them. The lambda holds `this`: the fixture must stay in place as long as an adapter uses these
  // options.
  o.throttling.sleep = [this](const base::Context&, std::chrono::nanoseconds d) {
    slept.push_back(d);
    return base::Status(base::Ok());
  };
  return o;
}

FakeGmail::FakeGmail() {
  // The hook runs after Handle has returned and released mu, so it may call Requests() or other
  // locking methods. It gets the full path, such as "GET /gmail/v1/users/me/labels", where Fail
  // and RequestsTo use "GET labels".
  auto handler = [this](const httplib::Request& r, httplib::Response& w) {
    Handle(r, w);
    if (afterRequest) afterRequest(r.method + " " + r.path);
  };
  auto upload = [this](const httplib::Request& r, httplib::Response& w) {
    Upload(r, w);
    if (afterRequest) afterRequest(r.method + " " + r.path);
  };
  // The capture group is what the handlers work with: "messages/send" from the first pattern, the
  // session id from the second.
  for (const char* pattern : {R"(/upload/gmail/v1/users/me/(.*))", R"(/upload/session/(.*))"}) {
    srv_.server().Post(pattern, upload);
    srv_.server().Put(pattern, upload);
  }
  for (const char* pattern : {R"(/gmail/v1/users/me/(.*))", R"(/(token))"}) {
    srv_.server().Get(pattern, handler);
    srv_.server().Post(pattern, handler);
    srv_.server().Put(pattern, handler);
    srv_.server().Delete(pattern, handler);
  }
  // Started last, once the routes are in place.
  srv_.Start();
}

// The explicit stop matters because srv_ is declared before requests_ and failures_: members are
// destroyed in reverse order, so those would be gone before the server's own destructor ran.
FakeGmail::~FakeGmail() { srv_.Stop(); }

// A second call for the same route replaces the first. The body is encoded here, once, and
// Dispatch sends it as it stands.
void FakeGmail::Fail(const std::string& route, int status, const std::string& reason, int times) {
  JSON err = {
      {"error", {{"code", status}, {"message", "scripted failure"}, {"errors", JSON::array()}}}};
  if (!reason.empty()) err["error"]["errors"].push_back({{"reason", reason}});
  std::lock_guard lock(mu);
  failures_[route] = {status, base::EncodeJSON(err), times};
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

// The highest number of requests that were inside Handle at one time; uploads are not counted.
int FakeGmail::MaxInFlight() {
  std::lock_guard lock(mu);
  return max_in_flight_;
}

namespace {

// Absent and empty look the same here, which the paging lookups rely on: a request without
// pageToken finds the page stored under "".
std::string Param(const httpx::Params& p, std::string_view key) {
  return httpx::ParamValue(p, key).value_or("");
}

void Answer(httplib::Response& w, const JSON& body, int status = 200) {
  w.status = status;
  w.set_content(base::EncodeJSON(body), "application/json");
}

void TooLarge(httplib::Response& w) {
  Answer(w,
         {{"error",
           {{"code", 413},
            {"message", "Request Entity Too Large"},
            {"errors", {{{"reason", "uploadTooLarge"}}}}}}},
         413);
}

void BadRequest(httplib::Response& w, const std::string& message) {
  Answer(
      w,
      {{"error", {{"code", 400}, {"message", message}, {"errors", {{{"reason", "badRequest"}}}}}}},
      400);
}

// 36700160, 5242880 and 262144 bytes. The two size checks use ">", so a message or body of exactly
// the limit still passes.
constexpr size_t kMaxMessage = 35u << 20;
constexpr size_t kMaxMultipart = 5u << 20;
constexpr size_t kChunkUnit = 256u << 10;

// The Message-ID header's value as Gmail compares it: without white space
// and angle brackets, lower case.
std::string SearchableID(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '<' || c == '>') continue;
    // The cast keeps bytes above 0x7F from reaching std::tolower as negative values, which is
    // undefined behaviour.
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

// Searches a lower-cased copy of the header block but cuts the value from the original; offsets
// agree because ASCII lower-casing keeps the length. The block ends at the first blank line, so a
// "Message-ID:" inside the body is not found. Returns "" when there is no such header.
std::string MessageIDHeader(const std::string& mime) {
  std::string lower = base::ToLowerAscii(mime.substr(0, mime.find("\r\n\r\n")));
  // The leading newline ties the match to the start of a line, so "X-Message-ID:" does not count.
  // A header on the very first line has no newline before it and needs the check below.
  size_t at = lower.rfind("\nmessage-id:", std::string::npos);
  if (lower.starts_with("message-id:")) at = 0;
  if (at == std::string::npos) return "";
  size_t start = mime.find(':', at) + 1;
  size_t end = mime.find("\r\n", start);
  return mime.substr(start, end - start);
}

}  // namespace

void FakeGmail::Handle(const httplib::Request& r, httplib::Response& w) {
  std::string path = r.matches[1].str();
  // The token pattern captures "token" without its slash; the slash is put back so that records
  // and routes read "POST /token".
  if (path == "token") path = "/token";
  httpx::Params query = httpx::ParseQuery(r.target);
  std::string route = r.method + " " + path;
  {
    std::lock_guard lock(mu);
    requests_.push_back({r.method, path, query, r.body, r.get_header_value("Authorization")});
    // Counted before the second lock below, so requests that wait there for mu are included.
    // Without this the serialised handling would hide how many the client sent at once.
    max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
  }
  // Lowers the count on every way out of Handle. It must be declared before the lock below: locals
  // are destroyed in reverse order, so mu is free again when this destructor locks it.
  struct Leave {
    FakeGmail* f;
    ~Leave() {
      std::lock_guard lock(f->mu);
      --f->in_flight_;
    }
  } leave{this};

  std::lock_guard lock(mu);
  // The token endpoint is exempt, so that a client whose token was refused can still fetch a new
  // one.
  if (!accepted_token.empty() && path != "/token" &&
      requests_.back().authorization != "Bearer " + accepted_token) {
    return Answer(w, {{"error", {{"code", 401}, {"message", "Invalid Credentials"}}}}, 401);
  }
  // Applies to plain requests only: Uploaded calls Dispatch directly, and its base64 body may be
  // larger than this.
  if (r.body.size() > kJSONBodyLimit) return TooLarge(w);
  Dispatch(r.method, path, query, r.body, w);
}

void FakeGmail::Dispatch(const std::string& method, const std::string& path,
                         const httpx::Params& query, const std::string& body,
                         httplib::Response& w) {
  std::string route = method + " " + path;
  // Scripted failures come before every route. A positive count runs down to 0 and then the route
  // answers normally: with times 2 the third request succeeds. A negative count is never lowered,
  // so it fails for good.
  if (auto it = failures_.find(route); it != failures_.end() && it->second.times != 0) {
    if (it->second.times > 0) --it->second.times;
    w.status = it->second.status;
    w.set_content(it->second.body, "application/json");
    // Sent with any scripted failure while retry_after is set, whatever its status.
    if (!retry_after.empty()) w.set_header("Retry-After", retry_after);
    return;
  }
  auto not_found = [&] {
    Answer(w,
           {{"error",
             {{"code", 404}, {"message", "Not Found"}, {"errors", {{{"reason", "notFound"}}}}}}},
           404);
  };
  // Splits the path at slashes: "messages/c/attachments/cal" gives four segments. For the last one
  // `slash` is npos and the huge count makes substr take the rest.
  std::vector<std::string> seg;
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    seg.push_back(httplib::detail::decode_url(path.substr(start, slash - start), false));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  const std::string& m = method;
  if (route == "POST /token") {
    if (!token_error.empty()) return Answer(w, {{"error", token_error}}, 400);
    // The new token is the literal "fresh". With accepted_token set to "fresh", a client holding
    // another token gets 401 until it has refreshed.
    return Answer(w, {{"access_token", "fresh"}, {"token_type", "Bearer"}, {"expires_in", 3600}});
  }
  if (route == "GET profile") return Answer(w, profile);
  if (route == "GET labels") return Answer(w, {{"labels", labels}});
  if (route == "POST labels") {
    // The label is listed before the 409 leaves, so a client that lists the labels again after the
    // conflict finds it.
    if (!label_made_elsewhere.is_null()) {
      labels.push_back(label_made_elsewhere);
      return Answer(w, {{"error", {{"code", 409}, {"message", "exists"}}}}, 409);
    }
    JSON parsed = JSON::parse(body);
    JSON label = {{"id", "Label_new"}, {"name", parsed["name"]}, {"type", "user"}};
    labels.push_back(label);
    return Answer(w, label);
  }
  if (route == "GET messages" && Param(query, "q").starts_with("rfc822msgid:")) {
    std::string want = SearchableID(Param(query, "q").substr(12));
    JSON list = JSON::array();
    for (const Sent& s : sent) {
      if (s.label == Param(query, "labelIds") && SearchableID(MessageIDHeader(s.mime)) == want) {
        list.push_back({{"id", s.id}, {"threadId", "t"}});
      }
    }
    return Answer(w, {{"messages", list}});
  }
  if (route == "GET messages") {
    JSON list = JSON::array();
    for (const std::string& id : list_ids) list.push_back({{"id", id}, {"threadId", "t"}});
    JSON answer = {{"messages", list}};
    if (!list_next_page_token.empty()) answer["nextPageToken"] = list_next_page_token;
    return Answer(w, answer);
  }
  if (route == "POST messages/send" || route == "POST drafts/send") {
    JSON parsed = JSON::parse(body);
    // A draft carries the message under "message", a plain send has "raw" at the top; both are
    // accepted on either route.
    const JSON& message = parsed.contains("message") ? parsed["message"] : parsed;
    auto mime = gmailBase64Decode(message.value("raw", ""));
    if (mime) {
      // Ids count up from "s1". A message whose "raw" does not decode is not kept and gets the
      // fixed id "sent" below.
      sent.push_back({"s" + std::to_string(sent.size() + 1), *mime, "SENT"});
      return Answer(w, {{"id", sent.back().id}});
    }
    return Answer(w, {{"id", "sent"}});
  }
  if (route == "POST messages/batchModify") return Answer(w, {{"id", "sent"}});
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
    // The key joins both ids, as in "c/cal", so the same attachment id can exist in one message
    // and be missing in another.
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
    // An unknown page token answers 404, and so does the first page when a test has set no
    // history.
    auto it = history_pages.find(Param(query, "pageToken"));
    if (it == history_pages.end()) return not_found();
    return Answer(w, it->second);
  }
  if (route == "GET drafts") {
    // The page token is simply the index of the next draft. With 250 drafts and no maxResults the
    // pages start at 0, 100 and 200; the last has no nextPageToken because 200 + 100 is past the
    // end.
    size_t start = Param(query, "pageToken").empty() ? 0 : std::stoul(Param(query, "pageToken"));
    size_t n = std::stoul(Param(query, "maxResults").empty() ? "100" : Param(query, "maxResults"));
    JSON list = JSON::array();
    for (size_t i = start; i < drafts.size() && i < start + n; ++i) list.push_back(drafts[i]);
    JSON answer = {{"drafts", list}};
    if (start + n < drafts.size()) answer["nextPageToken"] = std::to_string(start + n);
    return Answer(w, answer);
  }
  // Creating, updating and deleting only acknowledge: `drafts` stays as the test set it.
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

// Holds mu from the token check to the answer. Requests that open a session, send a chunk or get
// refused here are not recorded; Uploaded records the finished message.
void FakeGmail::Upload(const httplib::Request& r, httplib::Response& w) {
  std::string path = r.matches[1].str();
  httpx::Params query = httpx::ParseQuery(r.target);
  std::string auth = r.get_header_value("Authorization");
  std::lock_guard lock(mu);
  if (!accepted_token.empty() && auth != "Bearer " + accepted_token) {
    return Answer(w, {{"error", {{"code", 401}, {"message", "Invalid Credentials"}}}}, 401);
  }
  if (r.path.starts_with("/upload/session/")) {
    auto it = sessions_.find(path);
    // An upload session the service no longer knows (expired, or never
    // opened) answers 404: the client starts over.
    if (it == sessions_.end()) {
      return Answer(
          w,
          {{"error",
            {{"code", 404}, {"message", "Not Found"}, {"errors", {{{"reason", "notFound"}}}}}}},
          404);
    }
    if (r.method != "PUT") return BadRequest(w, "no such session");
    Session& s = it->second;
    std::string range = r.get_header_value("Content-Range");
    // Tells the client how much has arrived: after 262144 bytes the header is "bytes=0-262143".
    // With nothing held it is left out, since a range cannot express zero bytes.
    auto held = [&] {
      w.status = 308;
      if (!s.bytes.empty()) w.set_header("Range", "bytes=0-" + std::to_string(s.bytes.size() - 1));
    };
    // A status query: the client asks where to resume, and nothing is stored.
    if (range == "bytes */" + std::to_string(s.total)) return held();
    size_t first = 0, last = 0, total = 0;
    // A chunk must continue exactly where the stored bytes end and be as long as its range says.
    // For 600000 bytes, "bytes 0-262143/600000" and "bytes 262144-524287/600000" are followed by
    // "bytes 524288-599999/600000".
    if (std::sscanf(range.c_str(), "bytes %zu-%zu/%zu", &first, &last, &total) != 3 ||
        total != s.total || first != s.bytes.size() || last + 1 != first + r.body.size() ||
        last >= total) {
      return BadRequest(w, "bad Content-Range " + range);
    }
    // Only the last chunk may have an odd length, such as the 75712 bytes left over in that
    // example.
    bool final = last + 1 == total;
    if (!final && r.body.size() % kChunkUnit != 0) return BadRequest(w, "chunk not a multiple");
    s.bytes += r.body;
    session_bytes += r.body.size();
    if (!final) return held();
    // Moved out before the erase, which would leave `s` dangling. The session is closed even if
    // Dispatch then answers with a scripted failure, so a further PUT to it gets 404.
    Session done = std::move(s);
    sessions_.erase(it);
    return Uploaded(done.method, done.path, std::move(done.metadata), done.bytes, "resumable", auth,
                    w);
  }
  std::string type = Param(query, "uploadType");
  if (type == "resumable") {
    size_t total =
        std::strtoull(r.get_header_value("X-Upload-Content-Length").c_str(), nullptr, 10);
    if (r.get_header_value("X-Upload-Content-Type") != "message/rfc822") {
      return BadRequest(w, "media type");
    }
    // Refused by the announced length, before any message bytes are sent.
    if (total > kMaxMessage) return TooLarge(w);
    // Opening a session raises this sum by one, and completing it moves one from sessions_ to
    // requests_, so the sum never falls and no id comes up twice.
    std::string id = std::to_string(sessions_.size() + requests_.size() + 1);
    sessions_[id] = {r.method, path, r.body.empty() ? JSON::object() : JSON::parse(r.body), total};
    w.status = 200;
    w.set_header("Location", srv_.URL("/upload/session/" + id));
    return;
  }
  if (type != "multipart") return BadRequest(w, "uploadType");
  if (r.body.size() > kMaxMultipart) return TooLarge(w);
  std::string ct = r.get_header_value("Content-Type");
  size_t b = ct.find("boundary=");
  if (!ct.starts_with("multipart/related") || b == std::string::npos) {
    return BadRequest(w, "not multipart/related");
  }
  // The rest of the header after "boundary=" (9 characters) is taken literally, so the boundary
  // must be unquoted and the last parameter.
  std::string delim = "--" + ct.substr(b + 9);
  // Two parts: the JSON metadata, then the message.
  size_t p1 = r.body.find(delim);
  size_t h1 = r.body.find("\r\n\r\n", p1);
  size_t p2 = r.body.find("\r\n" + delim, h1);
  size_t h2 = r.body.find("\r\n\r\n", p2 + 2);
  size_t end = r.body.rfind("\r\n" + delim + "--");
  // The positions above are taken unchecked, as a search that starts at npos just yields npos. The
  // order matters here: p2 is known to be valid before substr, which throws when it starts past
  // the end.
  if (p1 != 0 || h1 == std::string::npos || p2 == std::string::npos || h2 == std::string::npos ||
      end == std::string::npos || end < h2 ||
      r.body.substr(p2, h2 - p2).find("message/rfc822") == std::string::npos) {
    return BadRequest(w, "malformed multipart body");
  }
  // The 4 skips the blank line after the part's headers. The CRLF before a delimiter belongs to
  // the delimiter, so it is part of neither the metadata nor the message.
  JSON metadata = JSON::parse(r.body.substr(h1 + 4, p2 - h1 - 4));
  Uploaded(r.method, path, std::move(metadata), r.body.substr(h2 + 4, end - h2 - 4), "multipart",
           auth, w);
}

void FakeGmail::Uploaded(const std::string& method, const std::string& path, JSON metadata,
                         const std::string& mime, const std::string& kind,
                         const std::string& authorization, httplib::Response& w) {
  if (mime.size() > kMaxMessage) return TooLarge(w);
  // Drafts nest the message one level deeper than sends, and the entry is created when the
  // metadata lacks it.
  if (metadata.contains("message") || path.starts_with("drafts")) {
    metadata["message"]["raw"] = B64URL(mime);
  } else {
    metadata["raw"] = B64URL(mime);
  }
  std::string body = base::EncodeJSON(metadata);
  requests_.push_back({method, path, {}, body, authorization, kind});
  // Goes to Dispatch rather than Handle, which would lock mu a second time and refuse large
  // bodies: a 6 MiB message is 8 MiB in base64.
  Dispatch(method, path, {}, body, w);
}

}  // namespace varlo::gmail
