// Text normalisation shared by the stores of this package: addresses and
// patterns are compared after trimming and lower-casing, the way the services
// that feed the stores normalise them.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace varlo::repo {

// `s` with every code point lower-cased by its simple Unicode mapping
// ("ÄBC" -> "äbc"); invalid UTF-8 bytes become U+FFFD.
std::string ToLower(std::string_view s);

}  // namespace varlo::repo
