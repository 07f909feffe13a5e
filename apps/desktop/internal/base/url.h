// The program's one URL reader, for link and image addresses in mail, the
// addresses the page asks to open and the ones the HTTP client fetches.
//
// ParseURL splits an address the way RFC 3986 reference parsing does
// (scheme, opaque part or authority and path, query, fragment), checks its
// percent escapes, host and port, and refuses control characters and a
// relative address whose first segment holds a colon (it would read as a
// scheme). String writes it back in a canonical form: the scheme lower-cased,
// path, host and fragment percent-encoded where needed, existing valid
// escapes kept. ResolveReference resolves a reference against a base as
// RFC 3986 section 5.2 does, dot segments removed.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varlo::base {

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
  // The host without its port; an IPv6 literal keeps its brackets.
  std::string Hostname() const;
  // `ref` read relative to this address.
  URL ResolveReference(const URL& ref) const;
};

std::optional<URL> ParseURL(std::string_view raw);

}  // namespace varlo::base
