// The OAuth 2 client: configurations, tokens, the authorisation URL, the
// code exchange at the token endpoint, token sources that refresh and reuse
// tokens, and an HTTP client that authorises every request.
//
// Token-endpoint refusals come back as errors carrying base::OAuthTokenError
// with the HTTP status and the answer's "error" code; transport failures
// carry the HTTP client's own error classes.
//
// Thread-safety: Config and Token are values. Every TokenSource here and
// AuthorizedClient may be used from many threads at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/httpx/client.h"
#include "internal/httpx/url.h"

namespace varlo::auth {

// How the client proves itself at the token endpoint.
enum class AuthStyle {
  kAutoDetect,  // the id (and secret, when there is one) in the form body
  kInParams,    // the id and secret in the form body
  kInHeader,    // HTTP Basic with the id and secret
};

struct Endpoint {
  std::string AuthURL;
  std::string DeviceAuthURL;
  std::string TokenURL;
  AuthStyle Style = AuthStyle::kAutoDetect;
};

struct Config {
  std::string ClientID;
  std::string ClientSecret;  // "" for a public client
  auth::Endpoint Endpoint;
  std::vector<std::string> Scopes;
  std::string RedirectURL;
};

struct Token {
  std::string AccessToken;
  std::string TokenType;  // "Bearer" when the server named none
  std::string RefreshToken;
  base::Time Expiry{};  // zero: never expires

  // The Authorization header's scheme ("Bearer" for any spelling of it).
  std::string Type() const;
  // An access token that does not expire within `early` of `now`.
  bool Valid(base::Time now, std::chrono::seconds early = std::chrono::seconds(10)) const;
};

// The authorisation URL: response_type "code", client_id, redirect_uri,
// scope (blank-separated) and state, then `extra` in its order.
std::string AuthCodeURL(const Config& config, std::string_view state, const httpx::Params& extra);

// Trades an authorisation code for a token. `extra` carries code_verifier.
base::Result<Token> Exchange(const base::Context& ctx, httpx::Doer& http, const Config& config,
                             std::string_view code, const httpx::Params& extra);

class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual base::Result<auth::Token> Token(const base::Context& ctx) = 0;
  // Told that the server refused `rejected` before its expiry (revoked or
  // rotated early): a source that keeps tokens stops handing that one out,
  // so the next Token refreshes. Sources that keep nothing ignore it.
  virtual void Invalidate(const auth::Token& rejected) { (void)rejected; }
};

// Obtains a fresh token from the refresh token at every call. When an
// answer carries no refresh token the old one stays in use and is set in the
// returned token.
class RefreshTokenSource : public TokenSource {
 public:
  RefreshTokenSource(Config config, std::shared_ptr<httpx::Doer> http, std::string refresh_token);
  base::Result<auth::Token> Token(const base::Context& ctx) override;

 private:
  Config config_;
  std::shared_ptr<httpx::Doer> http_;
  std::mutex mu_;
  std::string refresh_token_;
};

// Hands out the same token until it is within `early` of expiring, then asks
// `base` for a new one. Callers wait for one refresh at a time.
class ReuseTokenSource : public TokenSource {
 public:
  ReuseTokenSource(auth::Token initial, std::shared_ptr<TokenSource> base,
                   base::Clock clock = base::SystemClock(),
                   std::chrono::seconds early = std::chrono::seconds(10));
  base::Result<auth::Token> Token(const base::Context& ctx) override;
  void Invalidate(const auth::Token& rejected) override;

 private:
  std::shared_ptr<TokenSource> base_;
  base::Clock clock_;
  std::chrono::seconds early_;
  std::mutex mu_;
  auth::Token current_;
};

// The usual source for a stored account: reuse of `token`, refreshed from
// its refresh token.
std::shared_ptr<TokenSource> NewTokenSource(const Config& config, std::shared_ptr<httpx::Doer> http,
                                            auth::Token token);

// An HTTP client that sets "Authorization: <type> <access token>" on every
// request from its token source. A token failure fails the request with that
// error. A 401 answer invalidates the token it was sent with and the request
// is sent once more with a fresh one; a second 401 is returned as the
// answer, and a failed refresh as the error.
class AuthorizedClient : public httpx::Doer {
 public:
  AuthorizedClient(std::shared_ptr<httpx::Doer> http, std::shared_ptr<TokenSource> tokens);
  base::Result<httpx::Response> Do(const base::Context& ctx,
                                   const httpx::Request& request) override;

 private:
  std::shared_ptr<httpx::Doer> http_;
  std::shared_ptr<TokenSource> tokens_;
};

}  // namespace varlo::auth
