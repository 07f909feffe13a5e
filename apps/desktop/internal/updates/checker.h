// The release check: asks the maker's release endpoint for the latest
// version with one GET, compares it with the version this program was
// built as, and keeps the outcome for an hour.
//
// The check uses its own HTTP client (10-second limit per request), not the
// network manager's shared one: the proxy and tunnel setting does not apply
// to it. A build without a version never checks and answers "development".
// Failures never reach the page as errors: the state becomes "failed" with
// the last good values kept, and the log line carries only the failure's
// class and HTTP status.
//
// Thread-safety: Check may be called from any thread; one fetch runs at a
// time and callers meanwhile get "checking" at once.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/time.h"
#include "internal/httpx/client.h"

namespace varlo::updates {

inline constexpr std::string_view kStateDevelopment = "development";
inline constexpr std::string_view kStateFailed = "failed";
inline constexpr std::string_view kStateChecking = "checking";
inline constexpr std::string_view kStateCurrent = "current";
inline constexpr std::string_view kStateAvailable = "available";

struct Status {
  std::string State;           // "state"
  bool Available = false;      // "available"
  std::string CurrentVersion;  // "currentVersion"
  std::string LatestVersion;   // "latestVersion", empty until a check succeeded
  std::string LastSuccessAt;   // "lastSuccessAt", RFC 3339 UTC, empty until then

  bool operator==(const Status&) const = default;
};
void to_json(nlohmann::ordered_json& j, const Status& s);

// Three numbers (missing ones 0) from "1", "1.2" or "1.2.3", surrounding
// white space ignored; anything else is refused.
struct Version {
  unsigned long long major = 0, minor = 0, patch = 0;
};
bool parseVersion(std::string_view text, Version& out);
// Whether `latest` is a higher version than `current`; false when either
// does not parse.
bool IsNewer(std::string_view latest, std::string_view current);

class Checker {
 public:
  // NewChecker: `base_url` is the endpoint's base address (no trailing
  // "/"); an empty `current` disables checking. `http` is the checker's own
  // client's options (tests add a CA file).
  Checker(std::string base_url, std::string current, httpx::Options http = DefaultHTTPOptions(),
          base::Clock now = base::Now);

  // A 10-second limit per request and a small cap on the answer.
  static httpx::Options DefaultHTTPOptions();

  // The status, from the hour's cache unless `force`; fetches otherwise.
  Status Check(bool force);

 private:
  struct Fetched {
    std::string version;
    int status = 0;
    std::string diagnostic;  // set on failure
  };
  Fetched fetchLatest();

  std::string base_url_;
  std::string current_;
  std::string query_;
  std::unique_ptr<httpx::Client> http_;
  base::Clock now_;
  std::mutex mu_;
  bool checking_ = false;
  Status status_;
  base::Time last_success_{};
};

}  // namespace varlo::updates
