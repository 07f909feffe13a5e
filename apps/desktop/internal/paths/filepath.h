// Lexical path helpers with the semantics of Go's path/filepath on Unix:
// results are cleaned ("a//b/../c" is "a/c"), nothing touches the disk.
//
// Thread-safety: pure functions.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace varlo::paths {

// The shortest equivalent path: repeated separators collapse, "." elements
// go, ".." removes the element before it (and stays at the root); an empty
// result is ".".
std::string Clean(std::string_view path);

// Everything but the last element, cleaned ("." when there is no directory).
std::string Dir(std::string_view path);

// The last element ("." for an empty path, "/" for the root).
std::string Base(std::string_view path);

// The non-empty elements joined with "/" and cleaned; "" when all are empty.
std::string Join(std::initializer_list<std::string_view> elems);

bool IsAbs(std::string_view path);

}  // namespace varlo::paths
