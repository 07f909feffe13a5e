// Reconnecting an account: a new browser sign-in, the stored secret checked
// again, or a new IMAP password, under the account's lifecycle lock.
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/logging/logging.h"
#include "internal/repo/text.h"
#include "internal/service/accounts/accounts.h"

namespace varlo::service {
namespace {

// A sign-in with another mailbox would store that mailbox's grant under
// this account, whose local mail belongs to the first.
base::Status requireSameAddress(const model::Account& account, const ProviderPtr& signed_in) {
  std::string got = signed_in->AccountEmail();
  if (repo::ToLower(got) == repo::ToLower(account.Email)) return base::Ok();
  return base::Errorf("you signed in as %s; sign in as %s to reconnect this account", got,
                      account.Email);
}

}  // namespace

// Refuses while the account is being removed, so that no secret is stored and no provider
// registered for it. Both entry points here call it with the lifecycle lock already held.
base::Status Accounts::requireMutableAccount(const base::Context& c,
                                             const std::string& account_id) {
  if (TRY(removals_.Active(c, account_id))) return errAccountRemovalInProgress;
  return base::Ok();
}

// Holds the lifecycle lock over the whole reconnect, browser wait included. The inner reconnect()
// takes no lock and relies on this one. A refusal by requireMutableAccount returns before the log
// line; later failures are logged and returned.
base::Status Accounts::Reconnect(const std::string& account_id) {
  std::lock_guard lock(lifecycleLock(account_id));
  TRY(requireMutableAccount(base::Context::Background(), account_id));
  auto st = reconnect(account_id);
  if (!st) logging::Error("reconnect account", st.error());
  return st;
}

// Picks the procedure by kind. Gmail has two: an account over IMAP has a stored password and goes
// the IMAP way, the other kind needs the browser. A kind not named here is handled as Fastmail.
base::Status Accounts::reconnect(const std::string& account_id) {
  base::Context c = ctx();
  model::Account account = TRY(accounts_.Get(c, account_id));
  if (account.Kind == model::kKindGmail) {
    if (account.UsesGmailIMAP()) return reconnectImap(c, account);
    return reconnectGmail(c, account);
  }
  if (account.Kind == model::kKindOutlook) return reconnectOutlook(c, account);
  if (account.Kind == model::kKindIMAP) return reconnectImap(c, account);
  return reconnectFastmail(c, account);
}

base::Status Accounts::reconnectFastmail(const base::Context& c, const model::Account& account) {
  std::string token = TRY(secrets_->Get(account.ID));
  std::string session =
      config_.FastmailSession.empty() ? kDefaultFastmailSessionURL : config_.FastmailSession;
  auto p = providerFactory(c, session, token);
  // The factory's error is what the caller gets; a failure to write the status is dropped so that
  // it cannot hide the cause.
  if (!p) {
    (void)accounts_.SetStatus(c, account.ID, "auth-error");
    return p.error();
  }
  // Registered before the sync is requested, so that the sync runs with the new provider.
  runner_->registerProvider(account.ID, *p);
  TRY(accounts_.SetStatus(c, account.ID, "ok"));
  runner_->syncNow(account.ID, false);
  return base::Ok();
}

base::Status Accounts::reconnectGmail(const base::Context& c, const model::Account& account) {
  return reconnectWithBrowser(c, account, gmailFlow, [&](const SignInResult& grant) {
    runner_->registerProvider(account.ID, grant.Provider);
  });
}

base::Status Accounts::reconnectOutlook(const base::Context& c, const model::Account& account) {
  // The runner builds the account's provider from the new refresh token;
  // the flow's own provider only told the address.
  return reconnectWithBrowser(c, account, outlookFlow,
                              [&](const SignInResult&) { runner_->forget(account.ID); });
}

// The common path of both browser reconnects; callers supply the flow and what the runner does
// with the grant. The address is compared before the secret is written, so signing in to the wrong
// mailbox leaves the old grant as it was. Storing the secret comes before handOver because the
// Outlook runner builds its provider from the stored token. Cancelling flow_ctx does not reach the
// status update, which uses `c`.
base::Status Accounts::reconnectWithBrowser(
    const base::Context& c, const model::Account& account,
    const std::function<base::Result<SignInResult>(const base::Context&)>& flow,
    const std::function<void(const SignInResult&)>& handOver) {
  auto [flow_ctx, finish] = signIn_.begin();
  onExit finished(finish);
  // Checked ahead of the flow, so a refusal opens no consent page. Outlook has no such gate.
  if (account.Kind == model::kKindGmail) TRY(requireGmailSecurity());
  SignInResult grant = TRY(flow(flow_ctx));
  TRY(requireSameAddress(account, grant.Provider));
  TRY(secrets_->Set(account.ID, grant.RefreshToken));
  handOver(grant);
  TRY(accounts_.SetStatus(c, account.ID, "ok"));
  runner_->syncNow(account.ID, false);
  return base::Ok();
}

// Only builds the verifier; the callers do the login through verify(). Gmail over IMAP returns
// before the settings lookup, since its factory needs just the credentials and the address.
base::Result<imapVerifier> Accounts::imapVerifierFor(const base::Context& c,
                                                     const std::string& imap_password,
                                                     const std::string& smtp_password,
                                                     const model::Account& account) {
  model::IMAPCredentials creds{imap_password, smtp_password};
  if (account.UsesGmailIMAP()) return gmailAppPasswordFactory(creds, account.Email);
  model::IMAPSettings settings = TRY(accounts_.GetIMAPSettings(c, account.ID));
  return imapAdapterFactory(settings, creds, account.Email);
}

// Checks the stored passwords again, without asking the user. An unreadable secret and a failed
// login both set "auth-error"; the provider is registered only once the login has passed.
base::Status Accounts::reconnectImap(const base::Context& c, const model::Account& account) {
  auto blob = secrets_->Get(account.ID);
  if (!blob) {
    (void)accounts_.SetStatus(c, account.ID, "auth-error");
    return blob.error();
  }
  model::IMAPCredentials creds = TRY(decodeCredentials(account.ID, *blob));
  imapVerifier v = TRY(imapVerifierFor(c, creds.IMAPPassword, creds.SMTPPassword, account));
  if (auto st = verify(c, v, &account); !st) {
    (void)accounts_.SetStatus(c, account.ID, "auth-error");
    return st;
  }
  runner_->registerProvider(account.ID, v.provider);
  TRY(accounts_.SetStatus(c, account.ID, "ok"));
  runner_->syncNow(account.ID, false);
  return base::Ok();
}

base::Status Accounts::ReconnectImap(const std::string& account_id, const std::string& password) {
  std::lock_guard lock(lifecycleLock(account_id));
  TRY(requireMutableAccount(base::Context::Background(), account_id));
  auto st = reconnectImapPassword(account_id, password);
  if (!st) logging::Error("reconnect IMAP account", st.error());
  return st;
}

// Tries the typed password before saving it, so a refused one changes neither the stored secret
// nor the account's status. With "a" stored for both logins, typing "b" gives "b" for both; with
// "a" for IMAP and "x" for SMTP, it gives "b" and "x".
base::Status Accounts::reconnectImapPassword(const std::string& account_id,
                                             const std::string& typed) {
  base::Context c = ctx();
  model::Account account = TRY(accounts_.Get(c, account_id));
  // Only a Gmail app password is normalized; for other servers each typed character counts.
  std::string password = account.UsesGmailIMAP() ? normalizeAppPassword(typed) : typed;
  // A separate SMTP password stays; one that was the IMAP password follows it.
  std::string smtp = password;
  // A missing or undecodable blob is no error here: the typed password then serves for both
  // logins.
  if (auto blob = secrets_->Get(account.ID)) {
    if (auto old = decodeCredentials(account.ID, *blob);
        old && old->SMTPPassword != old->IMAPPassword) {
      smtp = old->SMTPPassword;
    }
  }
  imapVerifier v = TRY(imapVerifierFor(c, password, smtp, account));
  TRY(verify(c, v, &account));
  model::IMAPCredentials creds{password, smtp};
  if (auto st = secrets_->Set(account.ID, base::EncodeJSON(creds)); !st) {
    // The provider is not registered yet, so it has to be closed here. The save's error is the one
    // returned.
    if (v.Close) (void)v.Close();
    return st;
  }
  runner_->registerProvider(account.ID, v.provider);
  TRY(accounts_.SetStatus(c, account.ID, "ok"));
  runner_->syncNow(account.ID, false);
  return base::Ok();
}

}  // namespace varlo::service
