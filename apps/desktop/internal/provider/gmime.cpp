/*
 * A function-local once_flag makes concurrent first callers wait until g_mime_init returns.
 */
#include "internal/provider/gmime.h"

#include <gmime/gmime.h>

#include <mutex>

namespace varlo::provider {

void InitGMime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

}  // namespace varlo::provider
