// What the accounts service needs of the sync runner: handing over a
// verified provider, starting a pass, dropping a provider, stopping an
// account for removal, and the shared HTTP client.
//
// Thread-safety: implementations are called from the shell's worker threads.
#pragma once

#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/httpx/client.h"
#include "internal/localstorage/security.h"
#include "internal/model/account.h"
#include "internal/provider/provider.h"

namespace varlo::service {

inline const base::Error errAccountRemovalInProgress =
    base::Error::New("account removal is already in progress");
inline const base::Error errGmailStorageUnprotected = base::Error::New(
    "Google access is blocked because Varlo could not verify protected local storage");

using ProviderPtr = std::shared_ptr<provider::Provider>;

// The protection status of the local data, {error, error, error, false,
// retry} without a checker; logs the check.
localstorage::SecurityStatus gmailSecurityStatus(
    const localstorage::SecurityStatusChecker* checker);

// Passes when the local data lies on protected storage; logs the check. Both
// the runner (before a Gmail REST provider is used) and the accounts service
// (before a Google sign-in) ask it.
base::Status requireGmailSecurity(const localstorage::SecurityStatusChecker* checker);

// The keychain item of an IMAP or Google-over-IMAP account;
// "account %s: bad keychain blob: %w" when it is not that JSON.
base::Result<model::IMAPCredentials> decodeCredentials(const std::string& account_id,
                                                       const std::string& blob);

class AccountRunner {
 public:
  virtual ~AccountRunner() = default;
  virtual void registerProvider(const std::string& account_id, ProviderPtr p) = 0;
  virtual void syncNow(const std::string& account_id, bool force) = 0;
  virtual void forget(const std::string& account_id) = 0;
  // Blocks the account for good and cancels its work; fails when some of
  // it has not ended within a few seconds (the account stays blocked).
  virtual base::Status stopAndWait(const std::string& account_id) = 0;
  virtual std::shared_ptr<httpx::Doer> httpClient() = 0;
};

}  // namespace varlo::service
