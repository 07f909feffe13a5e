// How failed Gmail requests map onto the provider contract's errors.
//
// Thread-safety: pure functions.
#pragma once

#include <string_view>

#include "internal/base/error.h"

namespace varlo::gmail {

// "gmail: <op>: <sentinel>: <err>" when the failure is an authentication
// failure (provider::ErrAuthenticationFailed) or an HTTP 400
// (provider::ErrMessageRejected, for every operation); throttling (HTTP 429,
// or 403 with the reason rateLimitExceeded or userRateLimitExceeded) carries
// provider::ErrThrottled the same way; HTTP 413 carries both
// provider::ErrMessageTooLarge and ErrMessageRejected; else
// "gmail: <op>: <err>". The sentinel and `err` both stay findable.
base::Error wrapError(std::string_view op, const base::Error& err);

// A token-endpoint refusal of the refresh token or client, or a Gmail 401,
// or a 403 for authorisation reasons.
bool isAuthError(const base::Error& err);
bool isInvalidMessageError(const base::Error& err);
bool isNotFound(const base::Error& err);
bool isRateLimited(const base::Error& err);

}  // namespace varlo::gmail
