// The "Q" encoding of MIME encoded words (RFC 2047 section 4.2). Pure
// functions, thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varlo::base {

// Decodes the payload of a Q-encoded word: "_" is a space and "=XX" the byte
// with hex value XX (either case); every other byte stands for itself. nullopt
// when an "=" is not followed by two hex digits.
std::optional<std::string> DecodeQEncoding(std::string_view in);

}  // namespace varlo::base
