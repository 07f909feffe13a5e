// The layer every Graph request goes through: building and sending one
// request, turning statuses and transport failures into errors, waiting out
// throttling and the bounded retry of reads under named policies.
//
// Thread-safety: everything here is a pure function or a constant; the
// request operations themselves are members of Adapter (adapter.h).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/httpx/client.h"
#include "internal/httpx/url.h"

namespace varlo::graph {

using JSON = nlohmann::ordered_json;
using Duration = std::chrono::nanoseconds;

// What every request asks of Graph: ids that stay the same when an item
// moves.
inline constexpr std::string_view kPreferImmutableID = R"(IdType="ImmutableId")";

// One request as an operation describes it.
struct graphRequest {
  std::string method = "GET";
  // A path below the endpoint ("/me/...") or a complete URL Graph returned.
  std::string path;
  httpx::Params query;
  std::string contentType;          // "" for no Content-Type
  std::optional<std::string> body;  // none for a request without body
  std::string prefer;               // added to the Prefer header
  JSON* out = nullptr;              // the decoded answer; none to ignore it
};

// The payload of a Graph answer with status 400 or above.
struct GraphError {
  int Status = 0;
  std::string Code;
  std::string Message;
};

// "HTTP <status> <code>: <message>", carrying GraphError and, for the log's
// classes, base::HTTPStatusError.
base::Error graphError(int status, std::string code, std::string message);
// The status of the graphError inside `err`, if any.
const GraphError* asGraphError(const base::Error& err);

inline const base::Error errNotFound = base::Error::New("graph: not found");
inline const base::Error errGone = base::Error::New("graph: gone");

// A read policy.
struct readRetry {
  std::string_view op;
  int attempts = 1;
  Duration attemptTimeout{};
  Duration budget{};  // zero for none
  std::vector<Duration> backoff;

  // A child of `ctx` bounded by the budget (plain when there is none).
  std::pair<base::Context, base::CancelFunc> withBudget(const base::Context& ctx) const;
  // The context of attempt `n` (1-based): its own time limit while it is not
  // the last and the caller's deadline leaves room for it.
  std::pair<base::Context, base::CancelFunc> attemptContext(int n, const base::Context& ctx) const;
};

readRetry searchEnvelopesPolicy();
readRetry listThreadPolicy();
readRetry fetchBatchPolicy();

// The least time that must remain before the caller's deadline for an
// attempt to get its own limit and for a retry to be tried at all.
inline constexpr Duration kDeadlineReserve = std::chrono::seconds(2);

// What one logical read records for its log line.
struct readStats {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  int attempts = 0;
  std::vector<std::string> retried;
};

// The wait a Retry-After header asks for: seconds or an HTTP date, 5 s when
// neither, clamped to 1..30 s.
Duration throttleDelay(std::string_view retry_after, base::Time now);

// Waits `d` or until the context ends (then its error).
base::Status sleepContext(const base::Context& ctx, Duration d);

bool retryableRead(const base::Error& err);
std::string readFailure(const base::Error& err, bool timed_out);
// At most one line: nothing for a read that succeeded without retries.
void logRead(const readRetry& policy, const readStats& stats, const base::Status& result);

// The error of an answer with status 400 or above; Ok below.
base::Status checkStatus(std::string_view label, const httpx::Response& response);
base::Error wrapTransportError(std::string_view label, const base::Error& err);

// Keys sorted, values escaped, blanks as "+".
std::string encodeQuery(httpx::Params query);

}  // namespace varlo::graph
