// Helpers shared by this package's tests. Not part of the library.
#pragma once

#include <string>
#include <string_view>

namespace varlo::inliner::inlinertest {

// A whole HTML document with `head` and `body` as its two parts.
inline std::string Doc(std::string_view head, std::string_view body) {
  return "<html><head>" + std::string(head) + "</head><body>" + std::string(body) +
         "</body></html>";
}

}  // namespace varlo::inliner::inlinertest
