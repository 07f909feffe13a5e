/*
 * Wraps two injected functions, one that runs the release check and one that opens a URL.
 * NewUpdates passes the real environment to newUpdatesFrom, which settles version and endpoint
 * once, so later changes to the environment do not reach an existing object.
 */
#include "internal/service/settings/updates.h"

#include <cstdlib>

#include "internal/logging/logging.h"
#include "internal/service/settings/settings.h"
#include "internal/version/version.h"

namespace varlo::service {

Updates::Updates(updateChecker checker, std::function<base::Status(const std::string& url)> openURL)
    : checker_(std::move(checker)), openURL_(std::move(openURL)) {}

updates::Status Updates::GetUpdateStatus(bool force) { return checker_(force); }

base::Status Updates::OpenDownloadPage() {
  logging::Print("operation=update_download_open outcome=attempted");
  auto st = openURL_(kDownloadPageURL);
  if (!st) {
    logging::Printf("operation=update_download_open outcome=failed retry=true %s",
                    logging::classifyError(st.error()));
    return st;
  }
  logging::Print("operation=update_download_open outcome=succeeded retry=false");
  return base::Ok();
}

std::unique_ptr<Updates> newUpdatesFrom(std::string current,
                                        const std::function<std::string(const char*)>& getenv,
                                        httpx::Options http) {
  // An empty version makes the check answer "development" without asking the endpoint, even when
  // forced.
  if (!getenv("VARLO_DEMO").empty()) current.clear();
  std::string api = getenv("VARLO_API");
  if (api.empty()) api = kDefaultReleaseAPI;
  auto checker = std::make_shared<updates::Checker>(api, std::move(current), std::move(http));
  // The lambda shares ownership of the checker and keeps it alive as long as the function stored
  // in Updates.
  return std::make_unique<Updates>([checker](bool force) { return checker->Check(force); },
                                   systemOpen);
}

std::unique_ptr<Updates> NewUpdates() {
  return newUpdatesFrom(version::Current(), [](const char* name) {
    // std::getenv gives null for an unset name, which std::string cannot be built from.
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  });
}

}  // namespace varlo::service
