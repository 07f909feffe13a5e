// One provider per account, built on first use and cached.
#include "internal/auth/configs.h"
#include "internal/auth/oauth.h"
#include "internal/auth/persisting.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/logging/logging.h"
#include "internal/provider/gmail/adapter.h"
#include "internal/provider/graph/adapter.h"
#include "internal/service/runner/sync_runner.h"

namespace varlo::service {

std::shared_ptr<httpx::Doer> SyncRunner::httpClient() {
  std::lock_guard lock(hooks_mu_);
  if (http_) {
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
  if (account.UsesGmailAPI()) TRY(requireGmailSecurity(gmail_security_));

  std::lock_guard lock(mu_);
  if (auto it = providers_.find(account_id); it != providers_.end()) return it->second;
  auto p = TRY(buildProviderLocked(account));
  providers_[account_id] = p;
  return p;
}

namespace {

base::Error notBuilt(const std::string& kind) {
  return base::Errorf("no provider for account kind %q in this build", kind);
}

}  // namespace

base::Result<model::IMAPCredentials> decodeCredentials(const std::string& account_id,
                                                       const std::string& blob) {
  auto creds = base::DecodeJSON<model::IMAPCredentials>(blob);
  if (!creds) return base::Errorf("account %s: bad keychain blob: %w", account_id, creds.error());
  return *creds;
}

base::Result<ProviderPtr> SyncRunner::buildProviderLocked(const model::Account& account) {
  std::string secret = TRY(secrets_->Get(account.ID));
  if (account.Kind == "imap") {
    auto settings = TRY(accounts_.GetIMAPSettings(root_ctx_, account.ID));
    auto creds = TRY(decodeCredentials(account.ID, secret));
    if (!builders_.IMAP) return notBuilt(account.Kind);
    return builders_.IMAP(account, settings, creds);
  }
  if (account.UsesGmailIMAP()) {
    auto creds = TRY(decodeCredentials(account.ID, secret));
    if (!builders_.GmailIMAP) return notBuilt("gmail over imap");
    return builders_.GmailIMAP(account, creds);
  }
  if (account.Kind == "gmail") {
    if (builders_.Gmail) return builders_.Gmail(secret, account.Email);
    return gmailProvider(secret, account.Email);
  }
  if (account.Kind == "outlook") {
    if (builders_.Outlook) return builders_.Outlook(account.ID, secret, account.Email);
    return outlookProvider(account.ID, secret, account.Email);
  }
  if (account.Kind == "fastmail") {
    std::string session =
        config_.FastmailSession.empty() ? kDefaultFastmailSession : config_.FastmailSession;
    if (!builders_.JMAP) return notBuilt(account.Kind);
    return builders_.JMAP(root_ctx_, session, secret, httpClient());
  }
  return base::Errorf("unknown account kind %q", account.Kind);
}

base::Result<ProviderPtr> SyncRunner::gmailProvider(const std::string& refresh_token,
                                                    const std::string& email) {
  TRY(config_.RequireGoogle());
  auth::Config cfg = auth::GoogleConfig(config_.GoogleClientID, config_.GoogleClientSecret);
  auto http = httpClient();
  auth::Token token;
  token.RefreshToken = refresh_token;
  auto client =
      std::make_shared<auth::AuthorizedClient>(http, auth::NewTokenSource(cfg, http, token));
  auto adapter = TRY(gmail::Adapter::NewForAccount(root_ctx_, client, email));
  return ProviderPtr(std::move(adapter));
}

base::Result<ProviderPtr> SyncRunner::outlookProvider(const std::string& account_id,
                                                      const std::string& refresh_token,
                                                      const std::string& email) {
  TRY(config_.RequireMicrosoft());
  auth::Config cfg = auth::MicrosoftConfig(config_.MicrosoftClientID);
  auto http = httpClient();
  auth::Token token;
  token.RefreshToken = refresh_token;
  secret::Store* secrets = secrets_;
  auto persisting = auth::NewPersistingTokenSource(
      auth::NewTokenSource(cfg, http, token), refresh_token,
      [secrets, account_id](const std::string& rotated) {
        logging::Error("persist rotated Outlook token", secrets->Set(account_id, rotated));
      });
  auto client = std::make_shared<auth::AuthorizedClient>(http, persisting);
  auto adapter = graph::Adapter::NewForAccount(client, email);
  // Attachment upload addresses carry their own authorisation.
  adapter->uploadHTTP = http;
  return ProviderPtr(std::move(adapter));
}

}  // namespace varlo::service
