/*
 * Builds file-system errors with a readable text and an attached record that keeps the raw errno.
 */
#include "internal/base/syserr.h"

#include <cctype>
#include <cstring>

namespace varlo::base {

std::string ErrnoText(int errnum) {
  std::string text = std::strerror(errnum);
  // The cast matters because std::tolower is undefined for negative char values.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error MakePathError(const std::string& op, const std::string& path, int errnum) {
  return Error::Typed(op + " " + path + ": " + ErrnoText(errnum), PathError{op, path, errnum});
}

}  // namespace varlo::base
