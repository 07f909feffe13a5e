/*
 * Lists the html5lib test files of one folder, taking the current directory as the source root
 * when VARLO_SOURCE_DIR is unset.
 */
#include "internal/html/htmltest/suite.h"

#include <algorithm>
#include <cstdlib>

namespace varlo::html::htmltest {

std::vector<std::filesystem::path> Html5libFiles(std::string_view folder,
                                                 std::string_view extension) {
  const char* src = std::getenv("VARLO_SOURCE_DIR");
  std::filesystem::path dir = std::filesystem::path(src ? src : ".") /
                              "apps/desktop/internal/html/testdata/html5lib-tests" / folder;
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  // With the error code, a folder that cannot be opened yields an empty list instead of an
  // exception.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().extension() == extension) files.push_back(e.path());
  }
  // Directory iteration order is unspecified.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace varlo::html::htmltest
