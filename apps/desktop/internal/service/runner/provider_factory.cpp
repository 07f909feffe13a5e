/*
 * Turns an account row and its keychain secret into a provider. The constructor fills in missing
 * builders for IMAP, Gmail over IMAP and JMAP; build then reads the secret, picks the branch for
 * the account and hands the secret over in the form that branch expects. Gmail and Outlook fall
 * back to member functions instead, since they need the configuration, the HTTP client and, for
 * Outlook, the secret store. Nothing is cached here: each successful build asks for a new
 * provider.
 */
#include "internal/service/runner/provider_factory.h"

#include "internal/auth/configs.h"
#include "internal/auth/oauth.h"
#include "internal/auth/persisting.h"
#include "internal/base/format.h"
#include "internal/logging/logging.h"
#include "internal/provider/gmail/adapter.h"
#include "internal/provider/graph/adapter.h"
#include "internal/provider/imap/adapter.h"
#include "internal/provider/imap/gmail.h"
#include "internal/provider/jmap/adapter.h"

namespace varlo::service {

namespace {

base::Error notBuilt(const std::string& kind) {
  return base::Errorf("no provider for account kind %q in this build", kind);
}

}  // namespace

providerFactory::providerFactory(repo::Accounts accounts, secret::Store* secrets,
                                 config::Config config, ProviderBuilders builders,
                                 std::function<std::shared_ptr<httpx::Doer>()> http)
    : accounts_(std::move(accounts)),
      secrets_(secrets),
      config_(std::move(config)),
      builders_(std::move(builders)),
      http_(std::move(http)) {
  // Gmail and Outlook builders may stay empty after this constructor; build tests for them and
  // uses gmail() or outlook() instead.
  if (!builders_.IMAP) {
    builders_.IMAP = [](const model::Account& a, const model::IMAPSettings& s,
                        const model::IMAPCredentials& c) -> base::Result<ProviderPtr> {
      return ProviderPtr(imapprovider::Adapter::New(s, c, a.Email));
    };
  }
  if (!builders_.GmailIMAP) {
    builders_.GmailIMAP = [](const model::Account& a,
                             const model::IMAPCredentials& c) -> base::Result<ProviderPtr> {
      return ProviderPtr(imapprovider::NewGmail(a.Email, c));
    };
  }
  if (!builders_.JMAP) {
    builders_.JMAP = [](const base::Context& ctx, const std::string& session,
                        const std::string& token,
                        std::shared_ptr<httpx::Doer> http) -> base::Result<ProviderPtr> {
      auto adapter = TRY(jmap::Adapter::New(ctx, session, token, std::move(http)));
      return ProviderPtr(std::move(adapter));
    };
  }
}

base::Result<ProviderPtr> providerFactory::build(const base::Context& ctx,
                                                 const model::Account& account) {
  // Read before the kind is looked at, so a missing secret fails every kind alike. The store's
  // error is passed on as it is, which lets the sync pass recognise secret::ErrNotFound. The text
  // is a JSON blob for the IMAP kinds, a refresh token for Gmail and Outlook, and an API token for
  // Fastmail.
  std::string secret = TRY(secrets_->Get(account.ID));
  if (account.Kind == "imap") {
    auto settings = TRY(accounts_.GetIMAPSettings(ctx, account.ID));
    auto creds = TRY(decodeCredentials(account.ID, secret));
    if (!builders_.IMAP) return notBuilt(account.Kind);
    return builders_.IMAP(account, settings, creds);
  }
  // Must stand before the plain gmail test: this secret is a JSON blob, which the branch below
  // would pass on as a refresh token.
  if (account.UsesGmailIMAP()) {
    auto creds = TRY(decodeCredentials(account.ID, secret));
    if (!builders_.GmailIMAP) return notBuilt("gmail over imap");
    return builders_.GmailIMAP(account, creds);
  }
  if (account.Kind == "gmail") {
    if (builders_.Gmail) return builders_.Gmail(secret, account.Email);
    return gmail(ctx, secret, account.Email);
  }
  if (account.Kind == "outlook") {
    if (builders_.Outlook) return builders_.Outlook(account.ID, secret, account.Email);
    return outlook(account.ID, secret, account.Email);
  }
  if (account.Kind == "fastmail") {
    std::string session =
        config_.FastmailSession.empty() ? kDefaultFastmailSession : config_.FastmailSession;
    if (!builders_.JMAP) return notBuilt(account.Kind);
    // The client is fetched at this moment, so a provider built earlier keeps the one it was
    // given.
    return builders_.JMAP(ctx, session, secret, http_());
  }
  return base::Errorf("unknown account kind %q", account.Kind);
}

base::Result<ProviderPtr> providerFactory::gmail(const base::Context& ctx,
                                                 const std::string& refresh_token,
                                                 const std::string& email) {
  // Missing client settings end the build here, before a client is made or a server asked.
  TRY(config_.RequireGoogle());
  auth::Config cfg = auth::GoogleConfig(config_.GoogleClientID, config_.GoogleClientSecret);
  auto http = http_();
  // Only the refresh token is stored, so the token source starts without an access token and has
  // to obtain one. Sign-in and mail requests go through the same HTTP client.
  auth::Token token;
  token.RefreshToken = refresh_token;
  auto client =
      std::make_shared<auth::AuthorizedClient>(http, auth::NewTokenSource(cfg, http, token));
  auto adapter = TRY(gmail::Adapter::NewForAccount(ctx, client, email));
  return ProviderPtr(std::move(adapter));
}

base::Result<ProviderPtr> providerFactory::outlook(const std::string& account_id,
                                                   const std::string& refresh_token,
                                                   const std::string& email) {
  TRY(config_.RequireMicrosoft());
  auth::Config cfg = auth::MicrosoftConfig(config_.MicrosoftClientID);
  auto http = http_();
  auth::Token token;
  token.RefreshToken = refresh_token;
  // The callback below lives as long as the provider's client, so it captures this pointer and a
  // copy of the id rather than the factory. The store must therefore outlive the providers too.
  secret::Store* secrets = secrets_;
  // A refresh can bring a new refresh token. Saving it under the account id lets the next build
  // start from the current one.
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
