// The secrets of one sign-in attempt: the state value and the PKCE pair
// (RFC 7636, method S256). A failing random source aborts the program.
//
// Thread-safety: pure functions over the system's random source.
#pragma once

#include <string>
#include <string_view>

namespace varlo::auth {

// 16 random bytes as 32 lower-case hex digits.
std::string randomToken();

// 32 random bytes in unpadded base64url (43 characters).
std::string NewVerifier();

// Unpadded base64url of SHA-256(verifier).
std::string S256Challenge(std::string_view verifier);

}  // namespace varlo::auth
