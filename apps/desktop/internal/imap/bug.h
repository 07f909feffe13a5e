// Programming errors in the IMAP packages: a caller's mistake that no server
// data can cause stops the program with its reason, as everywhere else in
// the engine (nothing is thrown).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace varlo::imap {

[[noreturn]] inline void Bug(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

}  // namespace varlo::imap
