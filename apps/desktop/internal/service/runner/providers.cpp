// One provider per account, built on first use and cached.
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/service/runner/sync_runner.h"

namespace varlo::service {

std::shared_ptr<httpx::Doer> SyncRunner::httpClient() {
  std::lock_guard lock(hooks_mu_);
  if (http_) {
    // A hook that returns null counts as no hook, so callers get the plain client.
    if (auto c = http_()) return c;
  }
  return plain_http_;
}

base::Result<ProviderPtr> SyncRunner::providerFor(const std::string& account_id) {
  {
    std::lock_guard lock(mu_);
    if (blockedLocked(account_id)) return errAccountRemovalInProgress;
  }
  auto account = TRY(accounts_.Get(root_ctx_, account_id));
  // Checked before the cache, so a cached provider is withheld too when the requirement is not
  // met.
  if (account.UsesGmailAPI()) TRY(requireGmailSecurity(gmail_security_));

  // Held through lookup, build and store, so two callers cannot build two providers for one
  // account. A builder must not call anything that takes mu_. A failed build stores nothing and
  // the next call tries again.
  std::lock_guard lock(mu_);
  if (auto it = providers_.find(account_id); it != providers_.end()) return it->second;
  auto p = TRY(factory_.build(root_ctx_, account));
  providers_[account_id] = p;
  return p;
}

base::Result<model::IMAPCredentials> decodeCredentials(const std::string& account_id,
                                                       const std::string& blob) {
  auto creds = base::DecodeJSON<model::IMAPCredentials>(blob);
  if (!creds) return base::Errorf("account %s: bad keychain blob: %w", account_id, creds.error());
  return *creds;
}

}  // namespace varlo::service
