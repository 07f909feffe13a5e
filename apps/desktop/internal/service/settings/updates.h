// Updates: the bound service that gives the page the release check's status
// and opens the download page.
//
// Thread-safety: both methods may be called from several threads at once.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/httpx/client.h"
#include "internal/updates/checker.h"

namespace varlo::service {

// Where the release check asks when VARLO_API is not set, and the site of
// the download page.
inline constexpr char kDefaultReleaseAPI[] = "https://varlo.app";
inline constexpr char kDownloadPageURL[] = "https://varlo.app/download/latest";

// What the service needs of the checker: Check(force).
using updateChecker = std::function<updates::Status(bool force)>;

class Updates {
 public:
  Updates(updateChecker checker, std::function<base::Status(const std::string& url)> openURL);

  updates::Status GetUpdateStatus(bool force);
  // Opens the download page in the browser; the opener's error is returned.
  base::Status OpenDownloadPage();

 private:
  updateChecker checker_;
  std::function<base::Status(const std::string&)> openURL_;
};

// NewUpdates: the build's version (none in demonstration mode, VARLO_DEMO
// set), the endpoint from VARLO_API or kDefaultReleaseAPI, and systemOpen.
std::unique_ptr<Updates> NewUpdates();
// The same from a given version and environment.
std::unique_ptr<Updates> newUpdatesFrom(
    std::string current, const std::function<std::string(const char*)>& getenv,
    httpx::Options http = updates::Checker::DefaultHTTPOptions());

}  // namespace varlo::service
