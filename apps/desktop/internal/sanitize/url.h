// URL reading and writing for link and image addresses in mail, with the
// address rules of the display policy.
//
// ParseURL splits an address the way RFC 3986 reference parsing does
// (scheme, opaque part or authority and path, query, fragment), checks its
// percent escapes, host and port, and refuses control characters and a
// relative address whose first segment holds a colon (it would read as a
// scheme). String writes it back in a canonical form: the scheme lower-cased,
// path, host and fragment percent-encoded where needed, existing valid
// escapes kept.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varlo::sanitize {

struct URL {
  std::string scheme;  // lower case, without ":"
  std::string opaque;  // "scheme:opaque" forms (mailto:, data:, cid:)
  bool has_user = false;
  std::string username;
  bool has_password = false;
  std::string password;
  std::string host;      // decoded, with ":port"
  std::string path;      // decoded
  std::string raw_path;  // the encoded path as written, when not the default
  bool omit_host = false;
  bool force_query = false;
  std::string raw_query;
  std::string fragment;      // decoded
  std::string raw_fragment;  // as written, when not the default encoding

  std::string String() const;
};

std::optional<URL> ParseURL(std::string_view raw);

// The display policy's rule for an address in a URL attribute: the written
// form to store, or nullopt when the address is refused.
std::optional<std::string> ValidURL(std::string_view raw);

// The "data" scheme's check: an image of type gif, jpeg, png or webp in
// base64 that decodes, with no query and no fragment.
bool DataImageAllowed(const URL& url);

// Standard base64 with padding (line breaks ignored) decodes.
bool IsStdBase64(std::string_view s);

}  // namespace varlo::sanitize
