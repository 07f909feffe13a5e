// The JMAP client the adapter talks through (RFC 8620): the session, method
// requests as one HTTP exchange each, blob uploads and downloads, and the
// errors of the exchange.
//
// Every request carries "Authorization: Bearer <token>"; the token is never
// logged and never part of an error. The session is fetched once and never
// changes afterwards, so reading it needs no lock.
//
// Thread-safety: after FetchSession, every operation may run concurrently.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/httpx/client.h"

namespace varlo::jmap {

using JSON = nlohmann::ordered_json;

inline constexpr std::string_view kCapCore = "urn:ietf:params:jmap:core";
inline constexpr std::string_view kCapMail = "urn:ietf:params:jmap:mail";
inline constexpr std::string_view kCapSubmission = "urn:ietf:params:jmap:submission";

// The parts of the session record the adapter uses. The URLs are absolute
// (relative ones are resolved against the session URL).
struct Session {
  JSON capabilities = JSON::object();
  JSON accounts = JSON::object();
  JSON primaryAccounts = JSON::object();
  std::string apiUrl;
  std::string downloadUrl;
  std::string uploadUrl;
};

// A non-200 answer of the server: its HTTP status and, when the body was a
// problem record (RFC 7807), that record's fields.
struct HTTPError {
  int httpStatus = 0;
  std::string type;
  int status = 0;  // the record's "status"; 0 when absent
  std::string detail;
  std::string limit;
};

// A method error of an answer ("error" response).
struct MethodError {
  std::string type;
  std::string description;
};

// An error whose text is the method error's type, carrying MethodError.
base::Error methodError(std::string type, std::string description);
const MethodError* asMethodError(const base::Error& err);

// One method call of a request.
struct Call {
  std::string name;
  JSON args = JSON::object();
};

// One response of an answer; `name` "error" for a method error.
struct Invocation {
  std::string name;
  JSON args;
  std::string callID;
};

// The capabilities a method needs besides core.
std::vector<std::string_view> requiredCapabilities(std::string_view method);

// The error of a non-200 answer: a problem record when the body is JSON
// (application/json or application/problem+json), else "HTTP %d %s". It
// carries HTTPError and base::HTTPStatusError.
base::Error httpError(const httpx::Response& response);

// "200 OK"-style status text: the code and its reason phrase.
std::string statusText(int status);

class Client {
 public:
  Client(std::shared_ptr<httpx::Doer> http, std::string sessionURL, std::string token);

  // GET of the session URL under the caller's context. 401 and 403 give
  // "couldn't authenticate" (carrying HTTPError); any other status is the
  // answer's own error, so an outage is not taken for a revoked token.
  base::Status FetchSession(const base::Context& ctx);
  const Session& session() const { return session_; }

  // Sends the calls as one request; the answer's responses in order.
  base::Result<std::vector<Invocation>> Do(const base::Context& ctx,
                                           const std::vector<Call>& calls);

  // POSTs raw bytes to the upload URL of `accountID`; the new blob id.
  base::Result<std::string> Upload(const base::Context& ctx, std::string_view accountID,
                                   std::string_view bytes);
  // GETs one blob; the whole body.
  base::Result<std::string> Download(const base::Context& ctx, std::string_view accountID,
                                     std::string_view blobID);

 private:
  base::Result<httpx::Response> send(const base::Context& ctx, httpx::Request req);

  std::shared_ptr<httpx::Doer> http_;
  std::string sessionURL_;
  std::string token_;
  Session session_;
};

// `ref` resolved against the absolute URL `base` (RFC 3986 for the forms a
// session uses: absolute, scheme-relative, absolute path, relative path).
std::string resolveURL(std::string_view base, std::string_view ref);

}  // namespace varlo::jmap
