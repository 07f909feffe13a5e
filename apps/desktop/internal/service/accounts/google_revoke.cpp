// Revoking the program's Google grant before a Google account is removed.
#include "internal/base/format.h"
#include "internal/httpx/url.h"
#include "internal/logging/logging.h"
#include "internal/service/accounts/accounts.h"

namespace varlo::service {
namespace {

constexpr auto kRevokeTimeout = std::chrono::seconds(15);
// Only the status counts; this much of the answer is read and dropped.
constexpr size_t kRevokeBodyBytes = 4096;

// A status below 1 means no HTTP answer came, so the line leaves http_status out: 0 with a timeout
// logs "outcome=failed class=timeout", while 400 logs "outcome=failed http_status=400
// class=error".
void logGoogleGrantRevocationFailure(int status, const std::optional<base::Error>& err) {
  std::string failure_class = logging::Classification(err);
  if (status < 1) {
    logging::Printf("Google grant revocation stopped: outcome=failed %s", failure_class);
  } else {
    logging::Printf("Google grant revocation stopped: outcome=failed http_status=%d %s", status,
                    failure_class);
  }
}

}  // namespace

// Any HTTP answer, 400 included, is returned as a value; an error means that no answer was
// obtained. Judging the status is left to the caller.
base::Result<int> revokeGoogleToken(const base::Context& ctx, httpx::Doer& client,
                                    const std::string& url, const std::string& refresh_token) {
  httpx::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // Form encoding protects reserved characters: "the refresh/token" is sent as
  // "token=the+refresh%2Ftoken".
  req.body = httpx::EncodeParams({{"token", refresh_token}});
  req.read_body_bytes = kRevokeBodyBytes;
  httpx::Response resp = TRY(client.Do(ctx, req));
  return resp.status;
}

// Account, kind, transport and secret are checked in that order before anything is sent. The row
// and the keychain item are left as they were, so a failed call can be repeated.
base::Status Accounts::RevokeGoogleGrant(const std::string& account_id) {
  const base::Error couldNotRevoke = base::Error::New("Google access could not be revoked");
  logging::Print("Google grant revocation started");
  // Looked up under a background context, so a cancelled shell context does not fail here but
  // reaches the request, whose cancellation has its own message below.
  auto account = accounts_.Get(base::Context::Background(), account_id);
  if (!account) {
    logGoogleGrantRevocationFailure(0, account.error());
    return couldNotRevoke;
  }
  if (account->Kind != model::kKindGmail) {
    logging::Print(
        "Google grant revocation stopped: outcome=failed reason=unsupported_account_kind");
    return base::Error::New("Google grant revocation requires a Google Account");
  }
  if (account->UsesGmailIMAP()) {
    logging::Print("Google grant revocation stopped: outcome=failed reason=app_password_account");
    return base::Error::New(
        "This Google Account uses an app password; delete it in your Google Account settings");
  }
  auto token = secrets_->Get(account->KeychainRef);
  if (!token) {
    logGoogleGrantRevocationFailure(0, token.error());
    return couldNotRevoke;
  }
  // The limit is added to the shell's context, so an earlier deadline or a cancellation there
  // still ends the request sooner.
  auto [rctx, cancel] = base::Context::WithTimeout(ctx(), kRevokeTimeout);
  onExit release(cancel);
  auto status = revokeGoogleGrant(rctx, *token);
  // Stays 0 when there was no answer, which the failure log takes as "no status".
  int code = status ? *status : 0;
  std::optional<base::Error> err;
  if (!status) {
    err = status.error();
  } else if (code != 200) {
    err = base::Errorf("Google token revocation returned HTTP %d", code);
  }
  if (err) {
    // Covers cancellation alone; a timeout falls through to the general failure and is logged with
    // its class.
    if (base::Is(*err, base::ErrCanceled)) {
      logging::Print("Google grant revocation stopped: outcome=cancelled");
      return base::Error::New("Google access revocation was cancelled");
    }
    logGoogleGrantRevocationFailure(code, err);
    return couldNotRevoke;
  }
  logging::Printf("Google grant revocation completed: http_status=%d", code);
  return base::Ok();
}

}  // namespace varlo::service
