// Where account credentials live: never in the database, only behind a
// Store. The database keeps just the key (the account's keychain_ref).
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "internal/base/error.h"

namespace varlo::secret {

// Get's answer when nothing is stored under the key. Callers test for it
// with base::Is, also through wrapping, and take it to mean "no credential".
inline const base::Error ErrNotFound = base::Error::New("secret: not found");

// Keyed secrets. Set creates or replaces (one item per key), Get returns the
// value exactly as set or ErrNotFound, Delete of a missing key succeeds.
//
// Thread-safety: implementations are safe for concurrent calls.
class Store {
 public:
  virtual ~Store() = default;
  virtual base::Status Set(const std::string& key, const std::string& value) = 0;
  virtual base::Result<std::string> Get(const std::string& key) = 0;
  virtual base::Status Delete(const std::string& key) = 0;
};

// A Store held in memory, for tests and for code paths that must not touch
// the user's keyring.
class MemoryStore final : public Store {
 public:
  base::Status Set(const std::string& key, const std::string& value) override;
  base::Result<std::string> Get(const std::string& key) override;
  base::Status Delete(const std::string& key) override;

 private:
  std::mutex mu_;
  std::map<std::string, std::string> items_;
};

}  // namespace varlo::secret
