/*
 * Turns a single GET of the latest release into a Status that callers can poll. Check decides
 * under mu_ whether to answer from status_ or to claim the fetch by setting checking_. fetchLatest
 * then runs without the lock, and its result is folded into status_ once the lock is held again. A
 * non-empty diagnostic in Fetched is what marks a failure, and parseVersion serves twice: to
 * accept an answer and, through IsNewer, to compare it.
 */
#include "internal/updates/checker.h"

#include <nlohmann/json.hpp>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/jsonfield.h"
#include "internal/base/text.h"
#include "internal/logging/logging.h"

namespace varlo::updates {

void to_json(nlohmann::ordered_json& j, const Status& s) {
  j = nlohmann::ordered_json{{"state", s.State},
                             {"available", s.Available},
                             {"currentVersion", s.CurrentVersion},
                             {"latestVersion", s.LatestVersion},
                             {"lastSuccessAt", s.LastSuccessAt}};
}

bool parseVersion(std::string_view text, Version& out) {
  text = base::TrimAsciiSpace(text);
  if (text.empty()) return false;
  unsigned long long parts[3] = {0, 0, 0};
  int n = 0;
  for (;;) {
    size_t dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    // At most 18 digits keep v below 10^18, so the arithmetic below can't overflow 64 bits. The
    // empty check refuses "1..3" and a trailing dot, and n == 3 refuses a fourth part.
    if (n == 3 || part.empty() || part.size() > 18) return false;
    unsigned long long v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    parts[n++] = v;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  // `out` is written only on success; a refused text leaves it as it was.
  out = Version{parts[0], parts[1], parts[2]};
  return true;
}

bool IsNewer(std::string_view latest, std::string_view current) {
  Version l, c;
  if (!parseVersion(latest, l) || !parseVersion(current, c)) return false;
  if (l.major != c.major) return l.major > c.major;
  if (l.minor != c.minor) return l.minor > c.minor;
  return l.patch > c.patch;
}

httpx::Options Checker::DefaultHTTPOptions() {
  httpx::Options o;
  o.timeout = std::chrono::milliseconds(10'000);
  o.max_body_bytes = 64 * 1024;
  return o;
}

Checker::Checker(std::string base_url, std::string current, httpx::Options http, base::Clock now)
    : base_url_(std::move(base_url)),
      current_(std::move(current)),
      http_(std::make_unique<httpx::Client>(std::move(http))),
      now_(std::move(now)) {
  status_.CurrentVersion = current_;
  // Before the first check the state is "failed", with last_success_ still zero, so the first
  // Check fetches.
  status_.State = current_.empty() ? kStateDevelopment : kStateFailed;
}

Checker::Fetched Checker::fetchLatest() {
  Fetched out;
  auto resp = http_->Do(base::Context::Background(),
                        httpx::Request{"GET", base_url_ + "/api/releases/latest" + query_});
  if (!resp) {
    out.diagnostic = logging::classifyError(resp.error());
    return out;
  }
  out.status = resp->status;
  std::string with_status = base::Sprintf(" status=%d", resp->status);
  if (resp->status < 200 || resp->status > 299) {
    out.diagnostic = "class=http" + with_status;
    return out;
  }
  // Exactly one JSON object (white space around it allowed) whose "version"
  // is a text in version form; other members are ignored.
  auto body = base::ParseJSON(resp->body);
  // An unparsable body becomes an empty version, which parseVersion refuses, so both cases share
  // one diagnostic.
  std::string version = body ? base::StringField(*body, "version") : std::string();
  Version parsed;
  if (!parseVersion(version, parsed)) {
    out.diagnostic = "class=response" + with_status;
    return out;
  }
  // Kept as received: " 1.10 " parses but keeps its spaces.
  out.version = std::move(version);
  return out;
}

Status Checker::Check(bool force) {
  if (current_.empty()) return Status{std::string(kStateDevelopment)};
  std::unique_lock lock(mu_);
  if (checking_) {
    // Only the copy says "checking"; status_ keeps the last outcome.
    Status s = status_;
    s.State = kStateChecking;
    return s;
  }
  if (!force && !base::IsZeroTime(last_success_) &&
      now_() < last_success_ + std::chrono::hours(1)) {
    return status_;
  }
  checking_ = true;
  // Released for the request, so that other callers reach the checking_ test instead of waiting on
  // the network.
  lock.unlock();
  logging::Printf("operation=update_check outcome=attempted forced=%t", force);
  Fetched got = fetchLatest();
  lock.lock();
  checking_ = false;
  if (!got.diagnostic.empty()) {
    status_.State = kStateFailed;
    logging::Printf("operation=update_check outcome=failed retry=true %s", got.diagnostic);
    return status_;
  }
  // Read after the answer arrived, so the hour starts there and not at the request.
  last_success_ = now_();
  status_.LatestVersion = got.version;
  status_.LastSuccessAt = base::FormatRFC3339(last_success_);
  status_.Available = IsNewer(got.version, current_);
  status_.State = status_.Available ? kStateAvailable : kStateCurrent;
  logging::Printf("operation=update_check outcome=succeeded result=%s retry=false status=%d",
                  status_.State, got.status);
  return status_;
}

}  // namespace varlo::updates
