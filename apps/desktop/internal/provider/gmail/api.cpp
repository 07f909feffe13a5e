/*
 * Builds requests under the user path, sends them through the HTTP client, waits out throttled
 * answers, and turns the result into JSON or a typed error. Both forms of Call meet in one private
 * function, which uses Send and then judges the status itself. Send hands back a failed answer as
 * an ordinary response, so whoever calls it directly has to run Check on it. Message resources are
 * read separately and leniently, so an odd field does not cost the whole message.
 */
#include "internal/provider/gmail/api.h"

#include <charconv>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/syserr.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/provider/gmail/errors.h"

namespace varlo::gmail {
namespace {

constexpr std::string_view kUserPath = "gmail/v1/users/me/";
// Deeper MIME trees than this are not real mail.
constexpr int kMaxPartDepth = 64;

// The reasons are kept beside the status because a 403 can be classified only by them. Without an
// error object in the answer, the text is just the status, as in "googleapi: Error 502".
base::Error APIError(int status, const JSON& answer) {
  std::string message;
  std::vector<std::string> reasons;
  if (const JSON* e = base::FindObjectField(answer, "error")) {
    message = StringField(*e, "message");
    for (const JSON& item : ArrayField(*e, "errors")) {
      reasons.push_back(StringField(item, "reason"));
    }
  }
  std::string text = base::Sprintf("googleapi: Error %d", status);
  if (!message.empty()) text += ": " + message;
  return base::Error::Typed(text, base::GmailAPIError{status, std::move(reasons)});
}

MessagePart ParsePart(const JSON& json, int depth) {
  MessagePart part;
  part.mimeType = StringField(json, "mimeType");
  part.filename = StringField(json, "filename");
  for (const JSON& h : ArrayField(json, "headers")) {
    part.headers.push_back({StringField(h, "name"), StringField(h, "value")});
  }
  if (const JSON* b = base::FindObjectField(json, "body")) {
    MessagePartBody body;
    body.attachmentId = StringField(*b, "attachmentId");
    body.data = StringField(*b, "data");
    body.size = base::IntField(*b, "size", body.size);
    part.body = std::move(body);
  }
  // The root has depth 0, so parts down to depth 64 are kept and their children dropped. This
  // bounds the recursion whatever the server sends.
  if (depth < kMaxPartDepth) {
    for (const JSON& child : ArrayField(json, "parts")) {
      if (child.is_object()) part.parts.push_back(ParsePart(child, depth + 1));
    }
  }
  return part;
}

// The wait a throttled answer asks for: its Retry-After (seconds or an HTTP
// date), else 1 s doubling with every wait; nullopt for a Retry-After that
// cannot be read.
std::optional<std::chrono::nanoseconds> RetryDelay(std::string_view retry_after, int waits) {
  std::string_view text = base::TrimAsciiSpace(retry_after);
  // Gives 1, 2 and 4 s for the first three waits and stays at 32 s from the sixth, which also
  // keeps the shift small.
  if (text.empty()) return std::chrono::seconds(1) * (1 << std::min(waits, 5));
  int64_t secs = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
  // The number must fill the whole text: "120" is taken here, while "12x" and "-5" go on to the
  // date reader. The cap of one day keeps the conversion to nanoseconds from overflowing.
  if (ec == std::errc() && end == text.data() + text.size() && secs >= 0) {
    return std::chrono::seconds(std::min<int64_t>(secs, 86400));
  }
  auto when = base::ParseHTTPDate(text);
  if (!when) return std::nullopt;
  auto d = *when - base::Now();
  // A date already past means repeating at once.
  return d < std::chrono::nanoseconds::zero()
             ? std::chrono::nanoseconds::zero()
             : std::chrono::duration_cast<std::chrono::nanoseconds>(d);
}

}  // namespace

GmailMessage ParseMessage(const JSON& json) {
  GmailMessage m;
  m.id = StringField(json, "id");
  m.threadId = StringField(json, "threadId");
  for (const JSON& l : ArrayField(json, "labelIds")) {
    if (l.is_string()) m.labelIds.push_back(l.get<std::string>());
  }
  m.snippet = StringField(json, "snippet");
  // A date of 2^53 or more is ignored and internalDate stays 0; below that the cast to a signed
  // number loses nothing.
  if (auto d = Uint64Field(json, "internalDate"); d && *d < (uint64_t{1} << 53)) {
    m.internalDate = static_cast<int64_t>(*d);
  }
  m.raw = StringField(json, "raw");
  if (const JSON* p = base::FindObjectField(json, "payload")) m.payload = ParsePart(*p, 0);
  return m;
}

// A true result from WaitFor means the context ended during the wait, so its error is there to be
// returned.
base::Status SleepContext(const base::Context& ctx, std::chrono::nanoseconds d) {
  if (ctx.WaitFor(std::chrono::duration_cast<base::Context::Clock::duration>(d))) {
    return *ctx.Err();
  }
  return base::Ok();
}

Service::Service(std::shared_ptr<httpx::Doer> http, std::string base_url, Throttling throttling)
    : http_(std::move(http)), base_url_(std::move(base_url)), throttling_(std::move(throttling)) {
  // Paths are joined on directly, so the slash has to be there.
  if (base_url_.empty() || base_url_.back() != '/') base_url_.push_back('/');
}

base::Status Service::Check(const httpx::Response& resp) {
  if (resp.status >= 200 && resp.status <= 299) return base::Ok();
  auto parsed = base::ParseJSON(resp.body);
  // A body that is not JSON still gives an error with the status, only without message and
  // reasons.
  return APIError(resp.status, parsed ? *parsed : JSON());
}

base::Result<httpx::Response> Service::Send(const base::Context& ctx,
                                            const httpx::Request& req) const {
  // `waits` counts the waits already made, so three allowed waits mean at most four requests.
  for (int waits = 0;; ++waits) {
    httpx::Response resp = TRY(http_->Do(ctx, req));
    base::Status st = Check(resp);
    // The last throttled answer is returned as it is, for the caller to turn into an error.
    if (st || !isRateLimited(st.error()) || waits >= throttling_.max_waits) return resp;
    auto delay = RetryDelay(resp.HeaderValue("Retry-After"), waits);
    if (!delay || *delay > throttling_.max_wait) return resp;
    // If the context ends during the wait, its error replaces the throttled answer.
    TRY(throttling_.sleep(ctx, *delay));
  }
}

base::Result<JSON> Service::Call(const base::Context& ctx, std::string_view method,
                                 std::string_view path, const httpx::Params& params) const {
  return call(ctx, method, path, params, nullptr);
}

base::Result<JSON> Service::Call(const base::Context& ctx, std::string_view method,
                                 std::string_view path, const httpx::Params& params,
                                 const JSON& body) const {
  return call(ctx, method, path, params, &body);
}

base::Result<JSON> Service::call(const base::Context& ctx, std::string_view method,
                                 std::string_view path, const httpx::Params& params,
                                 const JSON* body) const {
  httpx::Request req;
  req.method = std::string(method);
  req.url = httpx::WithQuery(base_url_ + std::string(kUserPath) + std::string(path), params);
  req.headers.push_back({"Accept", "application/json"});
  if (body) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = base::EncodeJSON(*body);
  }
  httpx::Response resp = TRY(Send(ctx, req));
  // An empty body, as after a deletion, counts as an empty object and not as a parse failure.
  auto parsed = resp.body.empty() ? base::Result<JSON>(JSON::object()) : base::ParseJSON(resp.body);
  // The status is judged before the parse result, so an error page in HTML is reported by its
  // status and not as an unreadable answer.
  if (resp.status < 200 || resp.status > 299) {
    return APIError(resp.status, parsed ? *parsed : JSON());
  }
  if (!parsed) return base::Errorf("gmail: read answer: %w", parsed.error());
  return std::move(*parsed);
}

}  // namespace varlo::gmail
