/*
 * Forwards the path to the native clipboard code and gives its result straight to logging.
 */
#include "internal/service/desktop/clipboard.h"

#include "internal/logging/logging.h"
#include "internal/native/clipboard.h"

namespace varlo::service {

void copyFileToClipboard(const std::string& path) {
  logging::Error("copy file to clipboard", native::copyFileToClipboard(path));
}

}  // namespace varlo::service
