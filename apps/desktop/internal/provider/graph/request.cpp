/*
 * Sends Graph requests and decides what happens when they fail. Adapter::send makes a single
 * attempt and returns its status together with a delay, which is above zero only for a 429 answer.
 * Two loops build on it: doRequest repeats throttled requests through retryThrottled, while read
 * also repeats timeouts, server errors and transport failures within the limits of a readRetry
 * policy. Both rely on the typed errors made by checkStatus and wrapTransportError, which must
 * keep their causes wrapped for retryableRead and readFailure to classify them. A readStats passed
 * to read gathers what logRead later prints.
 */
#include "internal/provider/graph/request.h"

#include <algorithm>
#include <charconv>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/syserr.h"
#include "internal/base/text.h"
#include "internal/logging/logging.h"
#include "internal/provider/graph/adapter.h"
#include "internal/provider/provider.h"

namespace varlo::graph {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Counts waits, not attempts: three waits allow up to four attempts.
constexpr int kMaxThrottleWaits = 3;

// The status of a graphError inside `err`; 0 when there is none.
int StatusOf(const base::Error& err) {
  const GraphError* g = asGraphError(err);
  return g ? g->Status : 0;
}

std::string Label(const graphRequest& r) { return r.method + " " + r.path; }

}  // namespace

base::Error graphError(int status, std::string code, std::string message) {
  // Built before the moves below, which leave code and message unspecified. A status of 500 with
  // code "Broken" and no message gives "HTTP 500 Broken: ".
  std::string text = base::Sprintf("HTTP %d %s: %s", status, code, message);
  // Two typed leaves under one text: the record callers read, and the
  // status the log's classes look for.
  return base::Error::Wrap(
      text, {base::Error::Typed(text, GraphError{status, std::move(code), std::move(message)}),
             base::Error::Typed(text, base::HTTPStatusError{status})});
}

const GraphError* asGraphError(const base::Error& err) { return base::As<GraphError>(err); }

readRetry searchEnvelopesPolicy() {
  return {"search_envelopes", 3, seconds(6), {}, {milliseconds(250), seconds(1)}};
}
// With the budget applied through withBudget, two attempts that time out after 4 s each leave
// about 7 s of the 15 s for the third, which has no limit of its own.
readRetry listThreadPolicy() {
  return {"list_thread", 3, seconds(4), seconds(15), {milliseconds(250), seconds(1)}};
}
readRetry fetchBatchPolicy() {
  return {"fetch_batch", 3, seconds(10), {}, {milliseconds(250), seconds(1)}};
}

std::pair<base::Context, base::CancelFunc> readRetry::withBudget(const base::Context& ctx) const {
  if (budget <= Duration::zero()) return base::Context::WithCancel(ctx);
  return base::Context::WithTimeout(ctx, budget);
}

std::pair<base::Context, base::CancelFunc> readRetry::attemptContext(
    int n, const base::Context& ctx) const {
  if (n < attempts) {
    auto deadline = ctx.Deadline();
    // With a 4 s attempt limit, more than 6 s must remain. At 5 s the attempt runs under the
    // caller's deadline instead, as does the last attempt.
    if (!deadline || *deadline - base::Context::Clock::now() > attemptTimeout + kDeadlineReserve) {
      return base::Context::WithTimeout(ctx, attemptTimeout);
    }
  }
  return base::Context::WithCancel(ctx);
}

Duration throttleDelay(std::string_view retry_after, base::Time now) {
  std::string_view text = base::TrimAsciiSpace(retry_after);
  std::optional<Duration> delay;
  std::string_view digits = text;
  // from_chars accepts no leading plus, so the sign is taken off here and applied again below.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  int64_t secs = 0;
  auto [end, ec] =
      std::from_chars(text.data() + (text.size() - digits.size()), text.data() + text.size(), secs);
  // The whole text must be consumed: "2s" isn't a number of seconds and goes on to the date
  // parser.
  if (!digits.empty() && ec == std::errc() && end == text.data() + text.size()) {
    if (text.front() == '-') secs = -secs;
    // Clamped to a day either way before the conversion, because a huge count of seconds would
    // overflow the 64-bit nanoseconds of Duration.
    delay = seconds(std::clamp<int64_t>(secs, -86400, 86400));
  } else if (!digits.empty() && ec == std::errc::result_out_of_range &&
             end == text.data() + text.size()) {
    // Digits too many for int64_t still mean a very long wait, so they count as a day, not as
    // unreadable text.
    delay = seconds(text.front() == '-' ? -86400 : 86400);
  } else if (auto when = base::ParseHTTPDate(text)) {
    delay = *when - now;
  }
  Duration d = delay.value_or(seconds(5));
  // "0" or a date in the past becomes 1 s and "120" becomes 30 s. The lower bound matters beyond
  // politeness: retryThrottled takes a delay above zero as the sign of a throttled answer.
  return std::clamp<Duration>(d, seconds(1), seconds(30));
}

base::Status sleepContext(const base::Context& ctx, Duration d) {
  if (ctx.WaitFor(d)) return *ctx.Err();
  return base::Ok();
}

bool retryableRead(const base::Error& err) {
  // Comes first because a refused token carries no HTTP status and could otherwise pass as a
  // transport failure below.
  if (base::Is(err, provider::ErrAuthenticationFailed)) return false;
  // A known status decides alone: 429 and 503 are retried, 404 is not, whatever else the error
  // wraps.
  if (int status = StatusOf(err); status != 0) return status == 429 || status >= 500;
  return base::As<base::URLError>(err) != nullptr || base::As<base::NetError>(err) != nullptr ||
         base::Is(err, base::ErrDeadlineExceeded) || base::Is(err, base::ErrUnexpectedEndOfJSON);
}

std::string readFailure(const base::Error& err, bool timed_out) {
  // Checked before the error itself, which in this case only shows how the request was cut off.
  if (timed_out) return "attempt_timeout";
  if (int status = StatusOf(err); status != 0) return base::Sprintf("status_%d", status);
  std::string cls = logging::Classification(err);
  if (cls.starts_with("class=")) cls.erase(0, 6);
  return cls;
}

void logRead(const readRetry& policy, const readStats& stats, const base::Status& result) {
  if (result && stats.retried.empty()) return;
  std::string retried;
  for (const std::string& r : stats.retried) {
    if (!retried.empty()) retried += ",";
    retried += r;
  }
  // Reached when the first attempt failed for good; the field is then still filled.
  if (retried.empty()) retried = "none";
  // Measured from the creation of stats, so waits between attempts are included.
  auto ms =
      std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - stats.start);
  std::string line = base::Sprintf(
      "graph read: op=%s outcome=%s attempts=%d retries=%d retried=%s duration_ms=%d", policy.op,
      result ? "ok" : "failed", stats.attempts, static_cast<int>(stats.retried.size()), retried,
      static_cast<int64_t>(ms.count()));
  if (!result) line += " " + logging::Classification(result.error());
  logging::Print(line);
}

base::Status checkStatus(std::string_view label, const httpx::Response& response) {
  if (response.status < 400) return base::Ok();
  std::string code;
  std::string message;
  // A body that isn't a JSON object, such as a proxy's HTML page, leaves code and message empty;
  // the status alone still picks the error.
  if (auto parsed = base::ParseJSON(response.body); parsed && parsed->is_object()) {
    const JSON& e = ObjectField(*parsed, "error");
    code = StringField(e, "code");
    message = StringField(e, "message");
  }
  base::Error ge = graphError(response.status, std::move(code), std::move(message));
  // Wrapping both the sentinel and the GraphError lets callers test for the kind with base::Is and
  // still read the status with asGraphError.
  switch (response.status) {
    case 401:
      return base::Errorf("graph: %s: %w: %w", label, provider::ErrAuthenticationFailed, ge);
    case 404:
      return base::Errorf("graph: %s: %w: %w", label, errNotFound, ge);
    case 410:
      return base::Errorf("graph: %s: %w: %w", label, errGone, ge);
    case 429:
      return base::Errorf("graph: %s: %w: %w", label, provider::ErrThrottled, ge);
    default:
      return base::Errorf("graph: %s: %w", label, ge);
  }
}

base::Error wrapTransportError(std::string_view label, const base::Error& err) {
  if (const auto* tok = base::As<base::OAuthTokenError>(err)) {
    // These codes mean that the sign-in itself was refused, so retryableRead won't try again.
    // Other token errors keep only their own type.
    if (base::IsOneOf(tok->error_code, {"invalid_grant", "access_denied", "invalid_client",
                                        "unauthorized_client"})) {
      return base::Errorf("graph: %s: %w: %w", label, provider::ErrAuthenticationFailed, err);
    }
  }
  return base::Errorf("graph: %s: %w", label, err);
}

// Takes a copy to sort. The stable sort keeps repeated keys in the order given; $select before
// $orderby comes out as $orderby first.
std::string encodeQuery(httpx::Params query) {
  std::stable_sort(query.begin(), query.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return httpx::EncodeParams(query);
}

Adapter::Sent Adapter::send(const base::Context& ctx, const graphRequest& request) {
  const std::string label = Label(request);
  httpx::Request req;
  req.method = request.method;
  // A complete URL is used as it stands. If it already has a query, request.query must be empty,
  // since "?" is added without looking.
  req.url = request.path.starts_with("http") ? request.path : endpoint_ + request.path;
  if (!request.query.empty()) req.url += "?" + encodeQuery(request.query);
  std::string prefer(kPreferImmutableID);
  if (!request.prefer.empty()) prefer += ", " + request.prefer;
  req.headers.push_back({"Prefer", prefer});
  if (!request.contentType.empty()) req.headers.push_back({"Content-Type", request.contentType});
  if (request.body) req.body = *request.body;

  auto resp = http_->Do(ctx, req);
  if (!resp) return {Duration::zero(), wrapTransportError(label, resp.error())};
  if (base::Status st = checkStatus(label, *resp); !st) {
    Duration delay{};
    // Only a 429 sets a delay. The Retry-After of a 503 isn't read, so retryThrottled returns that
    // error at once and read falls back on its backoff.
    if (resp->status == 429) delay = throttleDelay(resp->HeaderValue("Retry-After"), clock());
    return {delay, st};
  }
  // The caller's object is written only after the body has parsed, so a failed attempt leaves it
  // untouched. Wrapping the parse error lets a body cut short count as retryable.
  if (request.out != nullptr) {
    auto parsed = base::ParseJSON(resp->body);
    if (!parsed)
      return {Duration::zero(), base::Errorf("graph: decode %s: %w", label, parsed.error())};
    *request.out = std::move(*parsed);
  }
  return {Duration::zero(), base::Ok()};
}

base::Status Adapter::retryThrottled(const base::Context& ctx,
                                     const std::function<Sent()>& attempt) {
  for (int waits = 0;; ++waits) {
    Sent sent = attempt();
    if (sent.status || sent.delay <= Duration::zero() || waits == kMaxThrottleWaits) {
      return sent.status;
    }
    // If the context ends during the wait, the caller gets the throttling error, not the
    // context's.
    if (!sleep(ctx, sent.delay)) return sent.status;
  }
}

// Suits requests that change something: a timeout or a 5xx comes back at once, because the server
// may already have acted on the request.
base::Status Adapter::doRequest(const base::Context& ctx, const graphRequest& request) {
  return retryThrottled(ctx, [&] { return send(ctx, request); });
}

base::Status Adapter::read(const base::Context& ctx, readStats& stats,
                           const std::function<void()>& reset, const readRetry& policy,
                           const graphRequest& request) {
  for (int n = 1;; ++n) {
    ++stats.attempts;
    // Runs before the first attempt too, so whatever an earlier attempt collected can't mix with
    // the next one's results.
    if (reset) reset();
    auto [actx, cancel] = policy.attemptContext(n, ctx);
    Sent sent = send(actx, request);
    // Must be worked out before cancel(), which ends actx and would make every failure look like a
    // timeout. If the caller's context has ended too, it isn't the attempt's own limit that
    // counts.
    bool timed_out = !sent.status && actx.Done() && !ctx.Done();
    cancel();
    if (sent.status) return sent.status;
    const base::Error& err = sent.status.error();
    if (ctx.Done() || n >= policy.attempts) return err;
    if (!timed_out && !retryableRead(err)) return err;
    Duration wait{};
    // An attempt that timed out has already used its time, so the next one starts without a wait.
    if (!timed_out) {
      if (sent.delay > Duration::zero()) {
        wait = sent.delay;
      } else if (!policy.backoff.empty()) {
        // Attempt 1 waits 250 ms and attempt 2 waits 1 s under the policies above; later attempts
        // would reuse the last entry.
        size_t i = std::min<size_t>(n - 1, policy.backoff.size() - 1);
        wait = policy.backoff[i];
      }
    }
    if (auto deadline = ctx.Deadline()) {
      // With 5 s left and a wait of 4 s only 1 s would remain, less than the 2 s reserve, so the
      // real error is returned now instead of a deadline error later.
      if (*deadline - base::Context::Clock::now() - wait < kDeadlineReserve) return err;
    }
    stats.retried.push_back(readFailure(err, timed_out));
    if (wait > Duration::zero() && !sleep(ctx, wait)) return err;
  }
}

}  // namespace varlo::graph
