// The html5lib test files the project carries (testdata/html5lib-tests),
// found from the source folder that ctest names in VARLO_SOURCE_DIR.
//
// Thread-safety: reads the file system only.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace varlo::html::htmltest {

// The files of `folder` ("tokenizer", "tree-construction") whose extension
// is `extension` (".test"), sorted by name.
std::vector<std::filesystem::path> Html5libFiles(std::string_view folder,
                                                 std::string_view extension);

}  // namespace varlo::html::htmltest
