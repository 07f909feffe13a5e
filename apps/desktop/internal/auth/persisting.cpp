/*
 * Wraps another token source: Token asks the base first and hands a refresh token that differs
 * from the remembered one to the callback before returning.
 */
#include "internal/auth/persisting.h"

namespace varlo::auth {

PersistingTokenSource::PersistingTokenSource(std::shared_ptr<TokenSource> base, std::string current,
                                             std::function<void(const std::string&)> persist)
    : base_(std::move(base)), persist_(std::move(persist)), current_(std::move(current)) {}

base::Result<Token> PersistingTokenSource::Token(const base::Context& ctx) {
  auth::Token tok = TRY(base_->Token(ctx));
  // Taken after the base call, so a slow refresh holds no lock here. It stays held through
  // persist_, so tokens are stored in the order they are compared; persist_ must not call Token on
  // this object.
  std::lock_guard lock(mu_);
  if (!tok.RefreshToken.empty() && tok.RefreshToken != current_) {
    current_ = tok.RefreshToken;
    persist_(current_);
  }
  return tok;
}

std::shared_ptr<PersistingTokenSource> NewPersistingTokenSource(
    std::shared_ptr<TokenSource> base, std::string current,
    std::function<void(const std::string&)> persist) {
  return std::make_shared<PersistingTokenSource>(std::move(base), std::move(current),
                                                 std::move(persist));
}

}  // namespace varlo::auth
