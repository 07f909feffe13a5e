// Adding the accounts that need no browser: Fastmail with an API token,
// IMAP/SMTP with passwords, Google over IMAP with an app password.
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/logging/logging.h"
#include "internal/repo/text.h"
#include "internal/service/accounts/accounts.h"

namespace varlo::service {
namespace {

// Bounds one whole Verify call, not each server or step within it.
constexpr auto kVerifyTimeout = std::chrono::seconds(30);

constexpr char kAppPasswordHint[] =
    "This provider requires an app-specific password for mail apps.";

std::string domainOf(std::string_view address) {
  size_t at = address.find('@');
  return at == std::string_view::npos ? std::string() : repo::ToLower(address.substr(at + 1));
}

// Runs before an adapter is built, so incomplete input fails without any contact. The first failed
// check decides the message. An empty SMTP password is not refused, because addImap then falls
// back to Password.
base::Status validateAddImapInput(const AddImapInput& in) {
  if (in.Email.empty() || in.Email.find('@') == std::string::npos) {
    return base::Error::New("a valid email address is required");
  }
  if (in.Password.empty()) return base::Error::New("a password is required");
  if (in.Settings.IMAP.Host.empty() || in.Settings.IMAP.Port == 0) {
    return base::Error::New("IMAP host and port are required");
  }
  if (in.Settings.SMTP.Host.empty() || in.Settings.SMTP.Port == 0) {
    return base::Error::New("SMTP host and port are required");
  }
  return base::Ok();
}

bool isLoopbackHost(std::string_view host_port) {
  std::string_view host = host_port;
  if (host.starts_with('[')) {
    host = host.substr(1, host.find(']') - 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

}  // namespace

// An empty endpoint selects the configured address, or the built-in default when that is empty
// too. An accepted endpoint is returned exactly as given, not rebuilt from its parsed parts.
base::Result<std::string> Accounts::sessionURLFor(std::string_view endpoint) const {
  if (endpoint.empty()) {
    return endpoints_.FastmailSession.empty() ? std::string(kDefaultFastmailSessionURL)
                                              : endpoints_.FastmailSession;
  }
  // The API token travels with every request to this address, so it must
  // never go out in the clear.
  auto url = base::ParseURL(endpoint);
  if (url && url->scheme == "https" && !url->host.empty()) return std::string(endpoint);
  if (url && url->scheme == "http" && endpoints_.AllowLoopbackHTTPSession &&
      isLoopbackHost(url->host)) {
    return std::string(endpoint);
  }
  return base::Error::New("the JMAP session endpoint must be an https address");
}

// Success leaves the verifier open, because the caller hands its provider on to addVerified.
// Failure closes it here, before the caller has set closeOnFailure, so it is closed once.
base::Status Accounts::verify(const base::Context& ctx, imapVerifier& v,
                              const model::Account* gmail_account) {
  auto [vctx, cancel] = base::Context::WithTimeout(ctx, kVerifyTimeout);
  onExit release(cancel);
  auto st = v.Verify(vctx);
  if (st) return st;
  base::Error err = st.error();
  // Only a refused login is reworded. A refused connection, for example, keeps its own text, since
  // advice about app passwords would mislead there.
  if (gmail_account && gmail_account->UsesGmailIMAP() &&
      base::Is(err, provider::ErrAuthenticationFailed)) {
    err = gmailAppPasswordRejectedError(err);
  }
  if (v.Close) (void)v.Close();
  return err;
}

// The address comes from the provider, not from the user, so the factory has to succeed before
// there is an account to describe.
base::Result<model::Account> Accounts::AddFastmail(const AddFastmailInput& input) {
  std::string session = TRY(sessionURLFor(input.SessionEndpoint));
  ProviderPtr p = TRY(providerFactory(ctx(), session, input.Token));
  verifiedAccount v;
  v.email = p->AccountEmail();
  v.secret = input.Token;
  v.kind = model::kKindFastmail;
  v.provider = p;
  return addVerified(std::move(v));
}

base::Result<ImapDetection> Accounts::DetectImap(std::string_view address) {
  ImapDetection d;
  std::string domain = domainOf(address);
  // Answered before the detector is consulted: these mailboxes sign in through OAuth, so Settings
  // stays empty and Found stays false.
  if (isMicrosoftConsumerDomain(domain)) {
    d.OAuthProvider = model::kKindOutlook;
    return d;
  }
  if (!detector) return d;
  if (auto found = detector->Detect(ctx(), address)) {
    d.Found = true;
    d.Settings = found->Settings;
    d.Source = found->Source;
    d.AppPasswordHint = found->AppPasswordHint;
    d.AppPasswordDocURL = found->AppPasswordDocURL;
    return d;
  }
  // Found stays false for a guess, which lets the caller tell it from detected settings. The hint
  // is set only together with a help address.
  d.Settings = detector->GuessDefaults(address);
  if (std::string doc = detector->AppPasswordDocURL(domain); !doc.empty()) {
    d.AppPasswordHint = kAppPasswordHint;
    d.AppPasswordDocURL = doc;
  }
  return d;
}

base::Result<model::Account> Accounts::addImap(const AddImapInput& input) {
  TRY(validateAddImapInput(input));
  base::Context c = ctx();
  model::IMAPCredentials creds{input.Password,
                               input.SMTPPassword.empty() ? input.Password : input.SMTPPassword};
  imapVerifier verifier = TRY(imapAdapterFactory(input.Settings, creds, input.Email));
  TRY(verify(c, verifier, nullptr));
  verifiedAccount v;
  v.email = input.Email;
  v.secret = base::EncodeJSON(creds);
  v.kind = model::kKindIMAP;
  v.provider = verifier.provider;
  // Covers the time after verify has succeeded: if addVerified fails, the open connection still
  // has to be closed. The lambda copies Close, so it does not depend on the local verifier.
  v.closeOnFailure = [close = verifier.Close] {
    if (close) (void)close();
  };
  v.imapSettings = input.Settings;
  return addVerified(std::move(v));
}

// Wraps addImap so that each of its early returns is logged in one place; the error is passed on
// unchanged.
base::Result<model::Account> Accounts::AddImap(const AddImapInput& input) {
  auto r = addImap(input);
  if (!r) logging::Error("add IMAP account", r.error());
  return r;
}

base::Result<model::Account> Accounts::addGmailAppPassword(const AddGmailAppPasswordInput& input) {
  std::string email(base::TrimUnicodeSpace(input.Email));
  std::string password = normalizeAppPassword(input.AppPassword);
  if (email.empty() || email.find('@') == std::string::npos) {
    return base::Error::New("a valid email address is required");
  }
  if (password.empty()) return base::Error::New("an app password is required");
  base::Context c = ctx();
  // Asked before the factory runs, so a duplicate is refused without sending the password
  // anywhere.
  if (TRY(emailConnected(c, email))) {
    return base::Errorf(
        "an account for %s is already connected. Remove it first to connect it with an app "
        "password",
        email);
  }
  model::IMAPCredentials creds{password, password};
  imapVerifier verifier = TRY(gmailAppPasswordFactory(creds, email));
  // Never stored: it carries just the kind and transport that verify needs to recognise a Gmail
  // IMAP login.
  model::Account shape;
  shape.Kind = model::kKindGmail;
  shape.Transport = model::kTransportIMAP;
  TRY(verify(c, verifier, &shape));
  verifiedAccount v;
  v.email = email;
  v.secret = base::EncodeJSON(creds);
  v.kind = model::kKindGmail;
  v.transport = model::kTransportIMAP;
  v.provider = verifier.provider;
  v.closeOnFailure = [close = verifier.Close] {
    if (close) (void)close();
  };
  // Tells addVerified that the emailConnected check above has been made.
  v.duplicateChecked = true;
  return addVerified(std::move(v));
}

base::Result<model::Account> Accounts::AddGmailAppPassword(const AddGmailAppPasswordInput& input) {
  auto r = addGmailAppPassword(input);
  if (!r) logging::Error("add Gmail app-password account", r.error());
  return r;
}

}  // namespace varlo::service
