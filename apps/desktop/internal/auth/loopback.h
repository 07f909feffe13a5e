// Browser sign-in with the OAuth 2 authorisation-code flow and PKCE,
// receiving the redirect on a short-lived HTTP server on 127.0.0.1.
//
// Thread-safety: each call is independent; the call blocks until the
// sign-in ends (a token, an error from the callback, or the context).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/auth/oauth.h"
#include "internal/base/context.h"
#include "internal/httpx/client.h"

namespace varlo::auth {

// The sign-in was not approved before the caller's deadline.
inline const base::Error errConsentTimeout =
    base::Error::New("You did not approve access in the browser in time. Try again.");

// Shows the consent page at the URL to the user.
using BrowserOpener = std::function<base::Status(const std::string& url)>;

// Runs one sign-in. `config`'s redirect URL is set to this attempt's
// "http://<redirect_host>:<port>/callback" (the server listens on 127.0.0.1
// whatever the host). The code is exchanged through `http`. `ctx` bounds
// the whole sign-in: its deadline gives errConsentTimeout, its cancellation
// its own error.
//
// Errors: "oauth: open loopback listener: ...", "oauth: open browser: ...",
// "oauth: consent denied: <code>", "oauth: state mismatch", "oauth:
// callback without code", "oauth: exchange code: ...".
base::Result<Token> RunLoopback(const base::Context& ctx, Config& config, httpx::Doer& http,
                                std::string_view provider, std::string_view redirect_host,
                                const BrowserOpener& openBrowser);

}  // namespace varlo::auth
