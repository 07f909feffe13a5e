/*
 * Sorts errors by the typed error they carry, an OAuth code or a Gmail status with reasons, and
 * wraps them with the matching provider sentinel. The original stays in the chain, so callers can
 * test for the sentinel and still read the details. The rate-limit test also decides which answers
 * the client waits out.
 */
#include "internal/provider/gmail/errors.h"

#include "internal/base/format.h"
#include "internal/base/syserr.h"
#include "internal/base/text.h"
#include "internal/provider/provider.h"

namespace varlo::gmail {
namespace {

// Gives 0 when no API answer is in the chain, as after a transport failure, so no status test
// matches.
int Status(const base::Error& err) {
  const auto* api = base::As<base::GmailAPIError>(err);
  return api ? api->code : 0;
}

}  // namespace

bool isAuthError(const base::Error& err) {
  if (const auto* tok = base::As<base::OAuthTokenError>(err)) {
    // A token error is settled by its code alone; other codes, such as temporarily_unavailable,
    // may pass.
    return base::IsOneOf(tok->error_code, {"access_denied", "invalid_grant", "invalid_client",
                                           "unauthorized_client"});
  }
  const auto* api = base::As<base::GmailAPIError>(err);
  if (api == nullptr) return false;
  if (api->code == 401) return true;
  if (api->code != 403) return false;
  // A 403 has many causes, and one listed reason is enough.
  for (const std::string& reason : api->reasons) {
    if (base::IsOneOf(reason, {"authError", "accessNotConfigured", "insufficientPermissions"})) {
      return true;
    }
  }
  return false;
}

bool isInvalidMessageError(const base::Error& err) { return Status(err) == 400; }

bool isNotFound(const base::Error& err) { return Status(err) == 404; }

bool isRateLimited(const base::Error& err) {
  const auto* api = base::As<base::GmailAPIError>(err);
  if (api == nullptr) return false;
  if (api->code == 429) return true;
  if (api->code != 403) return false;
  // Gmail answers most of its quota limits with 403 and one of these.
  for (const std::string& reason : api->reasons) {
    if (base::IsOneOf(reason, {"rateLimitExceeded", "userRateLimitExceeded"})) return true;
  }
  return false;
}

// The first match wins, so a 403 with both an authentication and a rate-limit reason counts as
// failed authentication. A 404 or 500 gets only the operation.
base::Error wrapError(std::string_view op, const base::Error& err) {
  if (isAuthError(err)) {
    return base::Errorf("gmail: %s: %w: %w", op, provider::ErrAuthenticationFailed, err);
  }
  if (Status(err) == 413) {
    // Carries two sentinels, so callers that know only of rejected messages handle it too.
    return base::Errorf("gmail: %s: %w: %w: %w", op, provider::ErrMessageTooLarge,
                        provider::ErrMessageRejected, err);
  }
  if (isInvalidMessageError(err)) {
    return base::Errorf("gmail: %s: %w: %w", op, provider::ErrMessageRejected, err);
  }
  if (isRateLimited(err)) {
    return base::Errorf("gmail: %s: %w: %w", op, provider::ErrThrottled, err);
  }
  return base::Errorf("gmail: %s: %w", op, err);
}

}  // namespace varlo::gmail
