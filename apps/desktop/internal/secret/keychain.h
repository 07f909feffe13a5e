// The user's keyring, reached through the freedesktop Secret Service
// (gnome-keyring, KeePassXC, KWallet ...) with libsecret.
//
// Every item is stored with the attributes service="varlo" and
// account=<key>, labelled "varlo <key>", in the default collection. There is
// deliberately no fallback: when no Secret Service answers, every call fails
// with an error that says so, and nothing is ever written to a plain file.
//
// Thread-safety: calls are blocking and independent; any thread may call.
#pragma once

#include <string>

#include "internal/secret/store.h"

namespace varlo::secret {

class Keychain final : public Store {
 public:
  base::Status Set(const std::string& key, const std::string& value) override;
  base::Result<std::string> Get(const std::string& key) override;
  base::Status Delete(const std::string& key) override;
};

}  // namespace varlo::secret
