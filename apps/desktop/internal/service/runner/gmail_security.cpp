// The protected-storage gate in front of Google. The runner asks it before a
// Gmail REST provider is used and the accounts service before a Google
// sign-in, so it lives with the runner, below both.
#include "internal/logging/logging.h"
#include "internal/service/runner/account_runner.h"

namespace varlo::service {

localstorage::SecurityStatus gmailSecurityStatus(
    const localstorage::SecurityStatusChecker* checker) {
  using localstorage::ProtectionState;
  localstorage::SecurityStatus status{ProtectionState::kError, ProtectionState::kError,
                                      ProtectionState::kError, false,
                                      localstorage::SecurityGuidance::kRetry};
  if (checker != nullptr) status = checker->Status();
  logging::Printf(
      "check Gmail storage protection outcome=%s startup=%s data=%s separate_data_volume=%t",
      localstorage::ToString(status.State), localstorage::ToString(status.StartupVolumeState),
      localstorage::ToString(status.DataVolumeState), status.SeparateDataVolume);
  return status;
}

base::Status requireGmailSecurity(const localstorage::SecurityStatusChecker* checker) {
  if (gmailSecurityStatus(checker).State != localstorage::ProtectionState::kProtected) {
    return errGmailStorageUnprotected;
  }
  return base::Ok();
}

}  // namespace varlo::service
