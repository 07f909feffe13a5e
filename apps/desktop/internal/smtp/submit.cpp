/*
 * Runs one SMTP session per call: CheckLogin and Submit both connect and log in through
 * DialAndAuth, and only Submit goes on to the mail transaction. Errors name the stage that failed,
 * "smtp: dial" or "smtp: send", while login failures pass through ClassifyAuthError. The session
 * belongs to a unique_ptr, so an early return destroys the client.
 */
#include "internal/smtp/submit.h"

#include "internal/base/format.h"
#include "internal/logging/logging.h"
#include "internal/provider/provider.h"

namespace varlo::smtp {

using base::Errorf;
using base::Result;
using base::Status;

Result<std::unique_ptr<Client>> Dial(const base::Context& ctx, const Server& server,
                                     const Options& options) {
  std::string address = netconn::JoinHostPort(server.Host, server.Port);
  auto client = server.Security == "starttls" ? Client::DialStartTLS(ctx, address, options)
                                              : Client::DialTLS(ctx, address, options);
  if (!client) return Errorf("smtp: dial %s: %w", address, client.error());
  return std::move(*client);
}

base::Error ClassifyAuthError(const base::Error& err) {
  const Reply* reply = base::As<Reply>(err);
  // A 535 becomes ErrAuthenticationFailed with the reply still wrapped inside; a 454 stays as it
  // is, so a temporary failure does not count as a refused login.
  if (reply != nullptr && reply->Code >= 500 && reply->Code <= 599) {
    return Errorf("smtp: %w: %w", provider::ErrAuthenticationFailed, err);
  }
  return err;
}

namespace {

Result<std::unique_ptr<Client>> DialAndAuth(const base::Context& ctx, const Server& server,
                                            const Options& options) {
  auto client = TRY(Dial(ctx, server, options));
  if (Status st = client->Auth(server.Username, server.Password); !st) {
    return ClassifyAuthError(st.error());
  }
  return client;
}

}  // namespace

Status CheckLogin(const base::Context& ctx, const Server& server, const Options& options) {
  auto client = TRY(DialAndAuth(ctx, server, options));
  client->Close();
  return base::Ok();
}

Status Submit(const base::Context& ctx, const Server& server, std::string_view sender,
              const std::vector<std::string>& recipients, std::string_view message,
              const Options& options) {
  auto client = TRY(DialAndAuth(ctx, server, options));
  auto transaction = [&]() -> Status {
    TRY(client->Mail(sender));
    for (const std::string& to : recipients) TRY(client->Rcpt(to));
    return client->Data(message);
  };
  if (Status st = transaction(); !st) return Errorf("smtp: send: %w", st.error());
  // Runs before QUIT, so the caller learns of the acceptance even if closing the session stalls or
  // fails.
  if (options.Accepted) options.Accepted();
  logging::Error("close SMTP session after accepted send", client->Quit());
  return base::Ok();
}

}  // namespace varlo::smtp
