// How the runner builds an account's provider: the account's secret from
// the keychain, then the builder of its kind (IMAP, Gmail over IMAP, the
// Gmail and Outlook REST APIs with their sign-in clients, Fastmail's JMAP).
//
// Thread-safety: build may be called from any thread; the builders must be
// safe for that, and the HTTP client function too.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/httpx/client.h"
#include "internal/model/account.h"
#include "internal/repo/accounts.h"
#include "internal/secret/store.h"
#include "internal/service/runner/account_runner.h"

namespace varlo::service {

// The shared HTTP client in force (the network manager's); read anew for
// every provider built.
using HTTPClientFunc = std::function<std::shared_ptr<httpx::Doer>()>;

// How each kind of account gets its provider. Every kind defaults to its
// real provider (the HTTP ones over the shared client); tests plug in their
// own. A failed build caches nothing.
struct ProviderBuilders {
  std::function<base::Result<ProviderPtr>(const model::Account&, const model::IMAPSettings&,
                                          const model::IMAPCredentials&)>
      IMAP;
  std::function<base::Result<ProviderPtr>(const model::Account&, const model::IMAPCredentials&)>
      GmailIMAP;
  // (context, session URL, API token, HTTP client); may contact the server.
  std::function<base::Result<ProviderPtr>(const base::Context&, const std::string&,
                                          const std::string&, std::shared_ptr<httpx::Doer>)>
      JMAP;
  // (refresh token, address)
  std::function<base::Result<ProviderPtr>(const std::string&, const std::string&)> Gmail;
  // (account id, refresh token, address)
  std::function<base::Result<ProviderPtr>(const std::string&, const std::string&,
                                          const std::string&)>
      Outlook;
};

// Fastmail's JMAP session when the build names none.
inline constexpr char kDefaultFastmailSession[] = "https://api.fastmail.com/jmap/session";

class providerFactory {
 public:
  // Fills the builders left empty with the real ones. `http` is the shared
  // HTTP client in force; the secret store must outlive the factory.
  providerFactory(repo::Accounts accounts, secret::Store* secrets, config::Config config,
                  ProviderBuilders builders, std::function<std::shared_ptr<httpx::Doer>()> http);

  // A new provider for the account; `ctx` bounds what building it asks of
  // the store and the server.
  base::Result<ProviderPtr> build(const base::Context& ctx, const model::Account& account);

 private:
  base::Result<ProviderPtr> gmail(const base::Context& ctx, const std::string& refresh_token,
                                  const std::string& email);
  base::Result<ProviderPtr> outlook(const std::string& account_id, const std::string& refresh_token,
                                    const std::string& email);

  repo::Accounts accounts_;
  secret::Store* secrets_;
  config::Config config_;
  ProviderBuilders builders_;
  std::function<std::shared_ptr<httpx::Doer>()> http_;
};

}  // namespace varlo::service
