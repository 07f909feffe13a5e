// The desktop shell's context as the bound services see it.
//
// Thread-safety: a CtxFn is called from any worker thread; the function it
// wraps must allow that.
#pragma once

#include <functional>

#include "internal/base/context.h"

namespace varlo::service {

// Returns the desktop shell's context: every store call a bound method
// makes runs under it, so closing the window cancels them.
using CtxFn = std::function<base::Context()>;

// The shell's context, or a background context while there is none (an
// empty CtxFn: before the window exists, and in tests).
inline base::Context shellContext(const CtxFn& fn) {
  return fn ? fn() : base::Context::Background();
}

}  // namespace varlo::service
