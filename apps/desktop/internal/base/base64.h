// Standard base64 (RFC 4648 section 4, padded). Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace varlo::base {

// The padded standard encoding of in, without line breaks.
std::string EncodeBase64(std::string_view in);

// The unpadded URL-safe encoding of in ("-" and "_" for "+" and "/"; RFC
// 4648 section 5), as OAuth's PKCE and Gmail's raw messages take it.
std::string EncodeRawURLBase64(std::string_view in);

// Decodes padded standard base64 strictly: the length must be a multiple of
// four, padding may only end the input and nothing (not even white space)
// outside the alphabet is allowed. The error reads "illegal base64 data at
// input byte N".
Result<std::string> DecodeBase64(std::string_view in);

}  // namespace varlo::base
