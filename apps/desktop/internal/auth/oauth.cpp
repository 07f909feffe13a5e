/*
 * Carries an OAuth 2 client from the authorisation address to signed API calls. Exchange and
 * RefreshTokenSource fill in different grant forms and hand them to RetrieveToken, which adds the
 * client credentials, posts the form and turns the answer into a Token or an error.
 * ReuseTokenSource sits above another source and keeps the current token under a mutex, so
 * AuthorizedClient gets it from memory until it nears expiry. A 401 sends control back down:
 * Invalidate drops the kept token, and the next Token call fetches a new one.
 */
#include "internal/auth/oauth.h"

#include <cstdint>

#include "internal/base/base64.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/jsonfield.h"
#include "internal/base/syserr.h"
#include "internal/base/text.h"

namespace varlo::auth {

// Servers spell the type in any case, so the known schemes are normalised here: "bearer" gives
// "Bearer". An unknown type is passed on as spelled.
std::string Token::Type() const {
  if (TokenType.empty() || base::EqualFoldAscii(TokenType, "bearer")) return "Bearer";
  if (base::EqualFoldAscii(TokenType, "mac")) return "MAC";
  if (base::EqualFoldAscii(TokenType, "basic")) return "Basic";
  return TokenType;
}

// The comparison is strict: with Expiry at 60 s and early at 10 s, the token is valid at 49 s but
// not at 50 s. The empty check comes first, so a cleared access token is invalid even when Expiry
// is zero.
bool Token::Valid(base::Time now, std::chrono::seconds early) const {
  if (AccessToken.empty()) return false;
  if (base::IsZeroTime(Expiry)) return true;
  return now + early < Expiry;
}

std::string AuthCodeURL(const Config& config, std::string_view state, const httpx::Params& extra) {
  httpx::Params params{{"response_type", "code"}, {"client_id", config.ClientID}};
  if (!config.RedirectURL.empty()) params.emplace_back("redirect_uri", config.RedirectURL);
  // Scopes {"a", "b"} become the one parameter "a b". An empty list leaves scope out altogether.
  if (!config.Scopes.empty()) {
    std::string scope;
    for (const std::string& s : config.Scopes) {
      if (!scope.empty()) scope.push_back(' ');
      scope += s;
    }
    params.emplace_back("scope", scope);
  }
  if (!state.empty()) params.emplace_back("state", std::string(state));
  params.insert(params.end(), extra.begin(), extra.end());
  return httpx::WithQuery(config.Endpoint.AuthURL, params);
}

namespace {

// Largest token answer read; real ones are a few kilobytes.
constexpr size_t kMaxTokenAnswer = 1 << 20;

// The status goes into the text just when the server named no error code, but the typed part
// carries it either way.
base::Error TokenError(int status, std::string_view code, std::string_view description) {
  std::string text;
  if (!code.empty()) {
    text = base::Sprintf("oauth2: %q", code);
    if (!description.empty()) text += base::Sprintf(" %q", description);
  } else {
    text = base::Sprintf("oauth2: cannot fetch token: HTTP %d", status);
  }
  return base::Error::Typed(text, base::OAuthTokenError{status, std::string(code)});
}

base::Result<Token> RetrieveToken(const base::Context& ctx, httpx::Doer& http, const Config& config,
                                  httpx::Params params) {
  httpx::Request req;
  req.method = "POST";
  req.url = config.Endpoint.TokenURL;
  req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  req.headers.push_back({"Accept", "application/json"});
  // kAutoDetect takes the else branch, just as kInParams does.
  if (config.Endpoint.Style == AuthStyle::kInHeader) {
    // Id and secret are escaped before they are joined, so a colon inside either cannot pass for
    // the separator.
    req.headers.push_back(
        {"Authorization", "Basic " + base::EncodeBase64(httpx::QueryEscape(config.ClientID) + ":" +
                                                        httpx::QueryEscape(config.ClientSecret))});
  } else {
    params.emplace_back("client_id", config.ClientID);
    if (!config.ClientSecret.empty()) params.emplace_back("client_secret", config.ClientSecret);
  }
  req.body = httpx::EncodeParams(params);
  httpx::Response resp = TRY(http.Do(ctx, req));
  if (resp.body.size() > kMaxTokenAnswer) {
    return base::Error::Typed("oauth2: token answer too large",
                              base::OAuthTokenError{resp.status, ""});
  }
  auto parsed = base::ParseJSON(resp.body);
  // Anything but a JSON object is replaced by an empty one, so the field lookups below still work.
  // An HTML page sent with status 503 thus ends as "cannot fetch token: HTTP 503", not as a parse
  // error.
  nlohmann::ordered_json obj =
      parsed && parsed->is_object() ? *parsed : nlohmann::ordered_json::object();
  std::string code = base::StringField(obj, "error");
  // An "error" field fails the call even under a 2xx status.
  if (resp.status < 200 || resp.status > 299 || !code.empty()) {
    return TokenError(resp.status, code, base::StringField(obj, "error_description"));
  }
  if (!parsed) return base::Errorf("oauth2: cannot parse token answer: %w", parsed.error());
  Token tok;
  tok.AccessToken = base::StringField(obj, "access_token");
  tok.TokenType = base::StringField(obj, "token_type");
  tok.RefreshToken = base::StringField(obj, "refresh_token");
  if (tok.AccessToken.empty())
    return base::Error::New("oauth2: server response missing access_token");
  // expires_in comes as a number, or from some servers as a string.
  auto expires_in = base::Uint64Field(obj, "expires_in");
  // 3600 sets Expiry an hour ahead. Zero, a missing value or 2^32 and more leave Expiry zero,
  // which Valid takes as no expiry.
  if (expires_in && *expires_in > 0 && *expires_in < (uint64_t{1} << 32)) {
    tok.Expiry = base::Now() + std::chrono::seconds(*expires_in);
  }
  return tok;
}

}  // namespace

base::Result<Token> Exchange(const base::Context& ctx, httpx::Doer& http, const Config& config,
                             std::string_view code, const httpx::Params& extra) {
  httpx::Params params{{"grant_type", "authorization_code"}, {"code", std::string(code)}};
  // OAuth 2 wants the same redirect_uri here as in the authorisation request; AuthCodeURL takes it
  // from the same config field.
  if (!config.RedirectURL.empty()) params.emplace_back("redirect_uri", config.RedirectURL);
  params.insert(params.end(), extra.begin(), extra.end());
  return RetrieveToken(ctx, http, config, std::move(params));
}

RefreshTokenSource::RefreshTokenSource(Config config, std::shared_ptr<httpx::Doer> http,
                                       std::string refresh_token)
    : config_(std::move(config)),
      http_(std::move(http)),
      refresh_token_(std::move(refresh_token)) {}

base::Result<Token> RefreshTokenSource::Token(const base::Context& ctx) {
  std::string current;
  {
    // The lock covers just the copy, so it is not held during the HTTP request.
    std::lock_guard lock(mu_);
    current = refresh_token_;
  }
  if (current.empty())
    return base::Error::New("oauth2: token expired and refresh token is not set");
  auth::Token tok = TRY(RetrieveToken(
      ctx, *http_, config_, {{"grant_type", "refresh_token"}, {"refresh_token", current}}));
  std::lock_guard lock(mu_);
  // The returned token carries a usable refresh token in both cases, so a caller can store it
  // without looking at what the server sent.
  if (tok.RefreshToken.empty()) {
    tok.RefreshToken = current;
  } else {
    refresh_token_ = tok.RefreshToken;
  }
  return tok;
}

ReuseTokenSource::ReuseTokenSource(auth::Token initial, std::shared_ptr<TokenSource> base,
                                   base::Clock clock, std::chrono::seconds early)
    : base_(std::move(base)),
      clock_(std::move(clock)),
      early_(early),
      current_(std::move(initial)) {}

base::Result<Token> ReuseTokenSource::Token(const base::Context& ctx) {
  // Held across the base call on purpose: threads that wait here then find the renewed current_
  // and return it without a refresh of their own. If the base fails, current_ stays as it was and
  // the next call tries again.
  std::lock_guard lock(mu_);
  if (current_.Valid(clock_(), early_)) return current_;
  auth::Token tok = TRY(base_->Token(ctx));
  current_ = tok;
  return tok;
}

// Clearing the access token is enough to make Valid fail, whatever Expiry says.
void ReuseTokenSource::Invalidate(const auth::Token& rejected) {
  std::lock_guard lock(mu_);
  // A concurrent caller may have refreshed already; its token stays.
  if (current_.AccessToken == rejected.AccessToken) current_.AccessToken.clear();
}

std::shared_ptr<TokenSource> NewTokenSource(const Config& config, std::shared_ptr<httpx::Doer> http,
                                            auth::Token token) {
  // The refresh token is copied out before token is moved into the reuse source below; the two
  // steps cannot be swapped.
  auto refresher =
      std::make_shared<RefreshTokenSource>(config, std::move(http), token.RefreshToken);
  return std::make_shared<ReuseTokenSource>(std::move(token), std::move(refresher));
}

AuthorizedClient::AuthorizedClient(std::shared_ptr<httpx::Doer> http,
                                   std::shared_ptr<TokenSource> tokens)
    : http_(std::move(http)), tokens_(std::move(tokens)) {}

base::Result<httpx::Response> AuthorizedClient::Do(const base::Context& ctx,
                                                   const httpx::Request& request) {
  Token tok = TRY(tokens_->Token(ctx));
  httpx::Request req = request;
  // Drops a caller's own Authorization header in any letter case, so that one remains.
  std::erase_if(req.headers, [](const httpx::Header& h) {
    return base::EqualFoldAscii(h.name, "Authorization");
  });
  req.headers.push_back({"Authorization", tok.Type() + " " + tok.AccessToken});
  httpx::Response resp = TRY(http_->Do(ctx, req));
  if (resp.status != 401) return resp;
  tokens_->Invalidate(tok);
  Token fresh = TRY(tokens_->Token(ctx));
  // Nothing new to offer (a source that cannot refresh): the refusal stands.
  if (fresh.AccessToken == tok.AccessToken) return resp;
  // back() is the Authorization header pushed above; a header appended after it would be
  // overwritten here instead.
  req.headers.back().value = fresh.Type() + " " + fresh.AccessToken;
  return http_->Do(ctx, req);
}

}  // namespace varlo::auth
