// The desktop's opener: a web address, a file:// URI or a path handed to
// the default application for it.
//
// Thread-safety: any thread.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/procx/process.h"

namespace varlo::service {

// Starts xdg-open with `text` as its one argument, by procx::Start (no
// shell), and returns as soon as it has started; the error is that of
// starting it.
inline base::Status systemOpen(const std::string& text) {
  return procx::Start("/usr/bin/xdg-open", {text});
}

}  // namespace varlo::service
