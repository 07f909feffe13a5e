// The OAuth client configurations of the two identity providers. The client
// identifiers are fixed when the program is built; callers pass them in.
// Both leave the redirect URL empty: RunLoopback sets it per attempt.
#pragma once

#include <string>

#include "internal/auth/oauth.h"

namespace varlo::auth {

// Google: id and secret in the token request's form body; the one scope that
// reads, labels, sends and drafts mail.
Config GoogleConfig(std::string client_id, std::string client_secret);

// Microsoft consumer accounts: a public client (no secret) with the Graph
// mail and profile permissions and offline access.
Config MicrosoftConfig(std::string client_id);

}  // namespace varlo::auth
