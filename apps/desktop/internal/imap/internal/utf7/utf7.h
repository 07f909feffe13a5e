// Modified UTF-7 mailbox names (RFC 3501 section 5.1.3).
//
// Printable ASCII stands for itself, "&" is written "&-", and every other
// character travels in a base64 segment of big-endian UTF-16 between "&" and
// "-" (alphabet A-Z a-z 0-9 + ","; padding never written). Escape is the
// lighter form for connections where UTF-8 names are in force.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace varlo::utf7 {

inline const base::Error ErrInvalidUTF7 = base::Error::New("utf7: invalid UTF-7");
inline const base::Error ErrInvalidUTF8 = base::Error::New("invalid UTF-8");

// UTF-8 to modified UTF-7. Invalid UTF-8 bytes become U+FFFD. Never fails.
std::string Encode(std::string_view s);

// Modified UTF-7 to UTF-8. Fails with ErrInvalidUTF8 when the input is not
// UTF-8 and ErrInvalidUTF7 for every malformed name.
base::Result<std::string> Decode(std::string_view s);

// The text with "-" after every "&" and invalid UTF-8 bytes as U+FFFD.
std::string Escape(std::string_view s);

}  // namespace varlo::utf7
