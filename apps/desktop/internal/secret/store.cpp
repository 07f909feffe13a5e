/*
 * Keeps secrets in a map behind one mutex held for the whole of each call, so Get copies its value
 * before another thread can replace or erase it.
 */
#include "internal/secret/store.h"

namespace varlo::secret {

base::Status MemoryStore::Set(const std::string& key, const std::string& value) {
  std::lock_guard lock(mu_);
  items_[key] = value;
  return base::Ok();
}

base::Result<std::string> MemoryStore::Get(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = items_.find(key);
  if (it == items_.end()) return ErrNotFound;
  return it->second;
}

base::Status MemoryStore::Delete(const std::string& key) {
  std::lock_guard lock(mu_);
  items_.erase(key);
  return base::Ok();
}

}  // namespace varlo::secret
