// Handing a finished message to an account's submission server, and checking
// its login: the connection rules (implicit TLS unless the security setting
// is exactly "starttls"), the error texts the account and sync code test, and
// the classification of a refused login.
//
// Thread-safety: the functions share nothing; each call uses its own
// connection.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/smtp/client.h"

namespace varlo::smtp {

// An account's submission server and its login.
struct Server {
  std::string Host;
  int Port = 0;
  std::string Security;  // "starttls" for an upgraded plain connection, else TLS at once
  std::string Username;
  std::string Password;
};

// Connects as the server's security setting says. Fails with
// "smtp: dial %s: %w" (the address).
//
// Here and below, every step runs until `ctx` ends too (see Client): a
// cancelled caller gets an error wrapping the context's cause within about a
// second, whatever the server does.
base::Result<std::unique_ptr<Client>> Dial(const base::Context& ctx, const Server& server,
                                           const Options& options = {});

// A reply with a code from 500 to 599 becomes "smtp: %w: %w" wrapping
// provider::ErrAuthenticationFailed and the error; anything else (a 4xx
// reply, a broken connection) is returned unchanged.
base::Error ClassifyAuthError(const base::Error& err);

// Dial, then the rest of the opening and AUTH PLAIN, a failure of the latter
// classified by ClassifyAuthError. The connection is closed (no QUIT)
// whatever the outcome.
base::Status CheckLogin(const base::Context& ctx, const Server& server,
                        const Options& options = {});

// One message over one new session: dial, authenticate (as CheckLogin),
// MAIL FROM with `sender`, RCPT TO for each recipient in order, DATA with
// `message`. A refused transaction command fails with "smtp: send: %w"
// without QUIT; after acceptance a failed QUIT is only logged. The
// connection is closed on every path.
base::Status Submit(const base::Context& ctx, const Server& server, std::string_view sender,
                    const std::vector<std::string>& recipients, std::string_view message,
                    const Options& options = {});

}  // namespace varlo::smtp
