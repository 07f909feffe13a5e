/*
 * Turns random bytes from OpenSSL into the text values of one sign-in, and hashes the verifier
 * into its challenge.
 */
#include "internal/auth/pkce.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdlib>

#include "internal/base/base64.h"

namespace varlo::auth {
namespace {

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  // Only 1 means success; otherwise out may still hold its zero fill, which must not become a
  // secret.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    std::abort();
  }
  return out;
}

}  // namespace

std::string randomToken() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : RandomBytes(16)) {
    // High half first: byte 0xa7 becomes "a7".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string NewVerifier() { return base::EncodeRawURLBase64(RandomBytes(32)); }

std::string S256Challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // Hashes the verifier's encoded characters, not the 32 bytes behind them.
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base::EncodeRawURLBase64(
      std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace varlo::auth
