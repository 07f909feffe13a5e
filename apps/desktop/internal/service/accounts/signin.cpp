// Browser sign-in for Google and Microsoft accounts: the one pending flow,
// the protected-storage gate in front of Google, and the two procedures.
#include "internal/auth/configs.h"
#include "internal/auth/loopback.h"
#include "internal/base/format.h"
#include "internal/logging/logging.h"
#include "internal/provider/gmail/adapter.h"
#include "internal/provider/graph/adapter.h"
#include "internal/service/accounts/accounts.h"
#include "internal/service/common/system_open.h"

namespace varlo::service {
namespace {

// Bounds the whole flow, including the time the user spends on the consent page.
constexpr auto kSignInTimeout = std::chrono::seconds(300);

}  // namespace

// Makes the new flow the single pending one and cancels the one before it. The caller must run the
// returned finish when done; it captures `this`, so it must not outlive this object. The serial
// tells flows apart: if A starts with 1 and B with 2, A's finish sees 2, not 1, and leaves B's
// cancel function in place.
std::pair<base::Context, std::function<void()>> signInFlow::begin() {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kSignInTimeout);
  uint64_t mine = 0;
  base::CancelFunc older;
  {
    std::lock_guard lock(mutex_);
    older = std::move(cancel_);
    mine = ++serial_;
    cancel_ = cancel;
  }
  // Called after the mutex is released, so whatever the cancellation sets off may enter this
  // object without a deadlock.
  if (older) older();
  auto finish = [this, cancel = cancel, mine] {
    // Also runs after a success, so the context ends now and not when its time-out expires.
    cancel();
    std::lock_guard lock(mutex_);
    if (serial_ == mine) cancel_ = nullptr;
  };
  return {ctx, finish};
}

// Cancels the pending flow, or does nothing if there is none. The serial stays as it is, so the
// stopped flow's own finish still matches and just clears an empty slot.
void signInFlow::stop() {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mutex_);
    cancel = std::move(cancel_);
    // A move alone does not promise an empty cancel_, which begin() and a second stop() test for.
    cancel_ = nullptr;
  }
  if (cancel) cancel();
}

base::Status Accounts::requireGmailSecurity() const {
  return service::requireGmailSecurity(gmailSecurity_);
}

base::Status Accounts::openBrowser(const std::string& url) {
  // Whether a browser really showed the page cannot be known; the sign-in
  // waits for the callback, a cancellation or its time-out either way.
  if (openBrowser_) {
    openBrowser_(url);
  } else {
    (void)systemOpen(url);
  }
  return base::Ok();
}

base::Result<SignInResult> Accounts::defaultGmailFlow(const base::Context& ctx) {
  TRY(config_.RequireGoogle());
  auth::Config c = auth::GoogleConfig(config_.GoogleClientID, config_.GoogleClientSecret);
  // An empty override keeps the address that GoogleConfig set.
  if (!endpoints_.GoogleAuthURL.empty()) c.Endpoint.AuthURL = endpoints_.GoogleAuthURL;
  if (!endpoints_.GoogleTokenURL.empty()) c.Endpoint.TokenURL = endpoints_.GoogleTokenURL;
  auth::Token token =
      TRY(auth::RunLoopback(ctx, c, *http_, "Google", "127.0.0.1",
                            [this](const std::string& url) { return openBrowser(url); }));
  // The provider outlives the sign-in: its token source refreshes through
  // the shared client for as long as the runner keeps it.
  auto client =
      std::make_shared<auth::AuthorizedClient>(http_, auth::NewTokenSource(c, http_, token));
  gmail::Options options;
  if (!endpoints_.GmailBaseURL.empty()) options.base_url = endpoints_.GmailBaseURL;
  // Takes the background context because the flow's own is cancelled as soon as the caller's
  // finish runs, while this adapter goes on to the runner.
  auto adapter = TRY(gmail::Adapter::New(base::Context::Background(), client, options));
  return SignInResult{token.RefreshToken, ProviderPtr(std::move(adapter))};
}

base::Result<SignInResult> Accounts::defaultOutlookFlow(const base::Context& ctx) {
  TRY(config_.RequireMicrosoft());
  auth::Config c = auth::MicrosoftConfig(config_.MicrosoftClientID);
  if (!endpoints_.MicrosoftIdentityBase.empty()) {
    // The base must end in a slash, as the path is appended as it is: "base/" becomes
    // "base/consumers/oauth2/v2.0/token".
    std::string tenant = endpoints_.MicrosoftIdentityBase + "consumers/oauth2/v2.0/";
    c.Endpoint.AuthURL = tenant + "authorize";
    c.Endpoint.TokenURL = tenant + "token";
    c.Endpoint.DeviceAuthURL = tenant + "devicecode";
  }
  auth::Token token =
      TRY(auth::RunLoopback(ctx, c, *http_, "Outlook", "localhost",
                            [this](const std::string& url) { return openBrowser(url); }));
  auto client =
      std::make_shared<auth::AuthorizedClient>(http_, auth::NewTokenSource(c, http_, token));
  std::string endpoint = endpoints_.GraphEndpoint.empty() ? std::string(graph::kDefaultEndpoint)
                                                          : endpoints_.GraphEndpoint;
  // Only the address is wanted of this provider: the runner builds the
  // account's own from the stored refresh token.
  auto adapter = TRY(graph::Adapter::NewWithEndpoint(ctx, client, endpoint));
  return SignInResult{token.RefreshToken, ProviderPtr(std::move(adapter))};
}

// begin() comes first, so even an attempt that the storage gate then refuses has cancelled an
// older pending sign-in.
base::Result<model::Account> Accounts::addGmail() {
  auto [flow_ctx, finish] = signIn_.begin();
  onExit finished(finish);
  TRY(requireGmailSecurity());
  SignInResult grant = TRY(gmailFlow(flow_ctx));
  verifiedAccount v;
  v.email = grant.Provider->AccountEmail();
  v.secret = grant.RefreshToken;
  v.kind = model::kKindGmail;
  v.provider = grant.Provider;
  return addVerified(std::move(v));
}

// Leaves v.provider unset, so there is no provider to register for the new account; the flow's own
// only supplied the address.
base::Result<model::Account> Accounts::addOutlook() {
  auto [flow_ctx, finish] = signIn_.begin();
  onExit finished(finish);
  SignInResult grant = TRY(outlookFlow(flow_ctx));
  verifiedAccount v;
  v.email = grant.Provider->AccountEmail();
  v.secret = grant.RefreshToken;
  v.kind = model::kKindOutlook;
  return addVerified(std::move(v));
}

base::Result<model::Account> Accounts::AddGmail() {
  auto r = addGmail();
  // A cancellation comes from the user or a newer sign-in, so it is returned but not logged as an
  // error.
  if (!r && !base::Is(r.error(), base::ErrCanceled)) logging::Error("add Gmail account", r.error());
  return r;
}

base::Result<model::Account> Accounts::AddOutlook() {
  auto r = addOutlook();
  if (!r && !base::Is(r.error(), base::ErrCanceled)) {
    logging::Error("add Outlook account", r.error());
  }
  return r;
}

// The procedure that was waiting ends with ErrCanceled and clears up after itself.
void Accounts::CancelSignIn() { signIn_.stop(); }

localstorage::SecurityStatus Accounts::GmailSecurityStatus() {
  return gmailSecurityStatus(gmailSecurity_);
}

}  // namespace varlo::service
