// A token source that stores the refresh token again whenever the identity
// provider rotates it (Microsoft does, at refreshes of its choosing).
//
// Thread-safety: Token may be called from many threads at once; each new
// refresh token is offered to `persist` exactly once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/auth/oauth.h"

namespace varlo::auth {

class PersistingTokenSource : public TokenSource {
 public:
  // `current` is the refresh token already stored. `persist` reports no
  // failure: it logs its own.
  PersistingTokenSource(std::shared_ptr<TokenSource> base, std::string current,
                        std::function<void(const std::string&)> persist);

  base::Result<auth::Token> Token(const base::Context& ctx) override;
  void Invalidate(const auth::Token& rejected) override { base_->Invalidate(rejected); }

 private:
  std::shared_ptr<TokenSource> base_;
  std::function<void(const std::string&)> persist_;
  std::mutex mu_;
  std::string current_;
};

std::shared_ptr<PersistingTokenSource> NewPersistingTokenSource(
    std::shared_ptr<TokenSource> base, std::string current,
    std::function<void(const std::string&)> persist);

}  // namespace varlo::auth
