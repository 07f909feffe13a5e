/*
 * Talks to a JMAP server over HTTP: it loads the session record, sends batches of method calls,
 * moves blobs, and turns failed answers into typed errors. FetchSession has to succeed first,
 * because the other operations take their URLs and the capability check from the stored session.
 * Every request passes through send, which adds the bearer header. An unexpected HTTP status
 * becomes an error through httpError, while a method error inside a 200 answer comes back from Do
 * as an ordinary Invocation. The free functions keep no state between calls.
 */
#include "internal/provider/jmap/client.h"

#include <set>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/jsonfield.h"
#include "internal/base/syserr.h"
#include "internal/base/text.h"
#include "internal/httpx/url.h"

namespace varlo::jmap {
namespace {

using base::StringField;

// The responses the adapter knows how to read; any other name in an answer
// means the answer is not one of ours.
const std::set<std::string, std::less<>>& Registered() {
  // Built once, on the first call. C++ makes the initialization of a local static thread-safe and
  // the set is only read afterwards, so concurrent Do calls can share it.
  static const std::set<std::string, std::less<>> kNames = {
      "Mailbox/get",  "Mailbox/set",         "Thread/get", "Email/get",
      "Email/query",  "Email/changes",       "Email/set",  "Email/import",
      "Identity/get", "EmailSubmission/set", "error"};
  return kNames;
}

std::string Hex(size_t n) { return base::Sprintf("%x", static_cast<uint64_t>(n)); }

// The media type of a Content-Type value, lower case, without parameters.
std::string MediaType(std::string_view value) {
  // Parameters are cut before trimming, so "Application/JSON ; charset=utf-8" becomes
  // "application/json" without a trailing space.
  if (size_t semi = value.find(';'); semi != std::string_view::npos) value = value.substr(0, semi);
  return base::ToLowerAscii(base::TrimAsciiSpace(value));
}

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that itself contains `from` is
  // not expanded again and the loop ends. `from` must not be empty, since an empty pattern matches
  // at every position.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

base::Error methodError(std::string type, std::string description) {
  // The text needs its own copy, because `type` is moved into the record on the next line.
  std::string text = type;
  return base::Error::Typed(std::move(text), MethodError{std::move(type), std::move(description)});
}

const MethodError* asMethodError(const base::Error& err) { return base::As<MethodError>(err); }

std::vector<std::string_view> requiredCapabilities(std::string_view method) {
  if (method == "Identity/get") return {kCapSubmission};
  if (method == "EmailSubmission/set") return {kCapSubmission, kCapMail};
  // Any name not listed above counts as a mail method, so a method of another capability needs its
  // own branch here. Core is left out because Do puts it in front itself.
  return {kCapMail};
}

std::string statusText(int status) {
  std::string_view reason;
  switch (status) {
    case 400:
      reason = "Bad Request";
      break;
    case 401:
      reason = "Unauthorized";
      break;
    case 403:
      reason = "Forbidden";
      break;
    case 404:
      reason = "Not Found";
      break;
    case 405:
      reason = "Method Not Allowed";
      break;
    case 408:
      reason = "Request Timeout";
      break;
    case 413:
      reason = "Request Entity Too Large";
      break;
    case 415:
      reason = "Unsupported Media Type";
      break;
    case 429:
      reason = "Too Many Requests";
      break;
    case 500:
      reason = "Internal Server Error";
      break;
    case 501:
      reason = "Not Implemented";
      break;
    case 502:
      reason = "Bad Gateway";
      break;
    case 503:
      reason = "Service Unavailable";
      break;
    case 504:
      reason = "Gateway Timeout";
      break;
    default:
      break;
  }
  // A code without an entry gives the bare number: 404 becomes "404 Not Found", 418 just "418".
  return reason.empty() ? base::Sprintf("%d", status) : base::Sprintf("%d %s", status, reason);
}

base::Error httpError(const httpx::Response& response) {
  HTTPError record{.httpStatus = response.status};
  std::string text;
  std::string media = MediaType(response.HeaderValue("Content-Type"));
  if (media == "application/json" || media == "application/problem+json") {
    auto parsed = base::ParseJSON(response.body);
    // Valid JSON that is not an object, such as an array, is handled like a parse failure: the
    // record keeps only the HTTP status and the text says why the body was unusable.
    if (!parsed || !parsed->is_object()) {
      base::Error why = parsed ? base::Error::New("not an object") : parsed.error();
      text = base::Sprintf("HTTP %s (failed to decode JSON body: %v)", statusText(response.status),
                           why);
    } else {
      record.type = StringField(*parsed, "type");
      record.detail = StringField(*parsed, "detail");
      // The record's own status may differ from the HTTP status, so the two are kept apart; the
      // current 0 is passed as the fallback.
      record.status = static_cast<int>(base::IntField(*parsed, "status", record.status));
      if (auto it = parsed->find("limit"); it != parsed->end()) {
        // A limit that is not a string is kept as its JSON text, so the number 10 becomes "10".
        record.limit = it->is_string() ? it->get<std::string>() : base::EncodeJSON(*it);
      }
      // The server's detail is preferred and the status line is the fallback; a limit is appended
      // to either. Detail "Too big" with limit "maxSizeRequest" reads "Too big: maxSizeRequest".
      text = record.detail;
      if (text.empty()) text = base::Sprintf("HTTP %s", statusText(response.status));
      if (!record.limit.empty()) text += ": " + record.limit;
    }
  } else {
    text = base::Sprintf("HTTP %s", statusText(response.status));
  }
  // Two typed leaves under one text: the record the adapter reads and the
  // status the log's classes look for.
  return base::Error::Wrap(text,
                           {base::Error::Typed(text, std::move(record)),
                            base::Error::Typed(text, base::HTTPStatusError{response.status})});
}

std::string resolveURL(std::string_view base, std::string_view ref) {
  if (ref.find("://") != std::string_view::npos) return std::string(ref);
  size_t scheme_end = base.find("://");
  if (scheme_end == std::string_view::npos) return std::string(ref);
  if (ref.starts_with("//")) return std::string(base.substr(0, scheme_end + 1)) + std::string(ref);
  // Starting 3 characters on skips "://", so the slash found is the first one of the path and not
  // one of the scheme's.
  size_t path_start = base.find('/', scheme_end + 3);
  std::string_view origin =
      path_start == std::string_view::npos ? base : base.substr(0, path_start);
  if (ref.starts_with("/")) return std::string(origin) + std::string(ref);
  std::string_view path =
      path_start == std::string_view::npos ? std::string_view("/") : base.substr(path_start);
  // The query goes first, because a slash inside it would otherwise be taken for the last one of
  // the path.
  if (size_t q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  // The path starts with a slash in both cases above, so rfind finds one and the result keeps its
  // trailing slash.
  path = path.substr(0, path.rfind('/') + 1);
  return std::string(origin) + std::string(path) + std::string(ref);
}

// A null `http` is replaced by a default httpx::Client, so http_ can be used without a check.
Client::Client(std::shared_ptr<httpx::Doer> http, std::string sessionURL, std::string token)
    : http_(http ? std::move(http) : std::make_shared<httpx::Client>()),
      sessionURL_(std::move(sessionURL)),
      token_(std::move(token)) {}

// Takes the request by value, so the token header is added to this call's own copy, behind any
// headers the caller set.
base::Result<httpx::Response> Client::send(const base::Context& ctx, httpx::Request req) {
  req.headers.push_back({"Authorization", "Bearer " + token_});
  return http_->Do(ctx, req);
}

base::Status Client::FetchSession(const base::Context& ctx) {
  httpx::Response resp = TRY(send(ctx, httpx::Request{.method = "GET", .url = sessionURL_}));
  if (resp.status == 401 || resp.status == 403) {
    return base::Error::Wrap("couldn't authenticate", {httpError(resp)});
  }
  if (resp.status != 200) return httpError(resp);
  JSON doc = TRY(base::ParseJSON(resp.body));
  if (!doc.is_object()) return base::Error::New("session is not a JSON object");
  // Filled in a local and moved into session_ at the end, so a fetch that fails earlier leaves the
  // previous session as it was.
  Session s;
  s.capabilities = base::ObjectField(doc, "capabilities");
  s.accounts = base::ObjectField(doc, "accounts");
  s.primaryAccounts = base::ObjectField(doc, "primaryAccounts");
  s.apiUrl = resolveURL(sessionURL_, StringField(doc, "apiUrl"));
  s.downloadUrl = resolveURL(sessionURL_, StringField(doc, "downloadUrl"));
  s.uploadUrl = resolveURL(sessionURL_, StringField(doc, "uploadUrl"));
  session_ = std::move(s);
  return base::Ok();
}

base::Result<std::vector<Invocation>> Client::Do(const base::Context& ctx,
                                                 const std::vector<Call>& calls) {
  // Core comes first, then each capability once, in order of first need: Identity/get followed by
  // EmailSubmission/set gives core, submission, mail.
  std::vector<std::string> using_caps = {std::string(kCapCore)};
  JSON method_calls = JSON::array();
  for (size_t i = 0; i < calls.size(); ++i) {
    for (std::string_view cap : requiredCapabilities(calls[i].name)) {
      if (std::find(using_caps.begin(), using_caps.end(), cap) == using_caps.end()) {
        using_caps.emplace_back(cap);
      }
    }
    // The call id is the call's index in hex, so the eleventh call has the id "a". It is what ties
    // a response back to its call.
    method_calls.push_back(JSON::array({calls[i].name, calls[i].args, Hex(i)}));
  }
  // Checked before anything is sent. Without a fetched session the capabilities are an empty
  // object, so Do stops here with an error about core.
  for (const std::string& cap : using_caps) {
    if (!session_.capabilities.contains(cap)) {
      return base::Errorf("server doesn't support required capability '%s'", cap);
    }
  }
  JSON request = {{"using", using_caps}, {"methodCalls", std::move(method_calls)}};
  httpx::Response resp =
      TRY(send(ctx, httpx::Request{.method = "POST",
                                   .url = session_.apiUrl,
                                   .headers = {{"Content-Type", "application/json"}},
                                   .body = base::EncodeJSON(request)}));
  if (resp.status != 200) return httpError(resp);
  auto parsed = base::ParseJSON(resp.body);
  if (!parsed) return base::Errorf("error? %v", parsed.error());
  const JSON& responses = base::ArrayField(*parsed, "methodResponses");
  // An empty methodResponses list is accepted and gives an empty result; a missing one is an
  // error.
  if (!parsed->is_object() || !parsed->contains("methodResponses") || !responses.is_array()) {
    return base::Errorf("error? %v", base::Error::New("no methodResponses in answer"));
  }
  std::vector<Invocation> out;
  out.reserve(responses.size());
  for (const JSON& r : responses) {
    // An invocation is the triple of name, arguments and call id. One malformed triple or unknown
    // name fails the whole call, so the caller never gets part of an answer.
    if (!r.is_array() || r.size() != 3) return base::Error::New("Not enough values in invocation");
    if (!r[0].is_string()) return base::Error::New("Not enough values in invocation");
    std::string name = r[0].get<std::string>();
    if (!Registered().contains(name)) return base::Errorf("method '%s' not registered", name);
    // Wrongly typed arguments become an empty object and a wrongly typed id an empty string, so
    // readers of an Invocation can rely on both types.
    out.push_back({std::move(name), r[1].is_object() ? r[1] : JSON::object(),
                   r[2].is_string() ? r[2].get<std::string>() : ""});
  }
  return out;
}

base::Result<std::string> Client::Upload(const base::Context& ctx, std::string_view accountID,
                                         std::string_view bytes) {
  // The session's URL is a template; replacing works on a copy, so the placeholder is still there
  // for the next upload.
  std::string url = ReplaceAll(session_.uploadUrl, "{accountId}", httpx::PathEscape(accountID));
  httpx::Response resp =
      TRY(send(ctx, httpx::Request{.method = "POST",
                                   .url = url,
                                   .headers = {{"Content-Type", "application/json"}},
                                   .body = std::string(bytes)}));
  // RFC 8620 answers an upload with 201 Created; some servers say 200.
  if (resp.status != 200 && resp.status != 201) return httpError(resp);
  JSON answer = TRY(base::ParseJSON(resp.body));
  std::string blob = StringField(answer, "blobId");
  if (blob.empty()) return base::Error::New("upload answer has no blobId");
  return blob;
}

base::Result<std::string> Client::Download(const base::Context& ctx, std::string_view accountID,
                                           std::string_view blobID) {
  // Ids are escaped although JMAP ids never need it: a hostile id must not
  // turn the download into a request for another path under our token.
  std::string url = session_.downloadUrl;
  url = ReplaceAll(url, "{accountId}", httpx::PathEscape(accountID));
  url = ReplaceAll(url, "{blobId}", httpx::PathEscape(blobID));
  // The type is escaped for a query and the ids above for a path, following where each is expected
  // to stand in the template.
  url = ReplaceAll(url, "{type}", httpx::QueryEscape("application/octet-stream"));
  url = ReplaceAll(url, "{name}", "filename");
  httpx::Response resp = TRY(send(
      ctx, httpx::Request{
               .method = "GET", .url = url, .headers = {{"Content-Type", "application/json"}}}));
  if (resp.status != 200) return httpError(resp);
  return std::move(resp.body);
}

}  // namespace varlo::jmap
