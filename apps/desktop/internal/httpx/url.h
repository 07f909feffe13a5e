// Building, reading and resolving URLs, and form bodies.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varlo::httpx {

using Params = std::vector<std::pair<std::string, std::string>>;

// Percent-encodes everything but the unreserved characters (RFC 3986), with
// a space as "+" (query and form values).
std::string QueryEscape(std::string_view s);

// Percent-encodes a text for use as one path segment ("/" escaped too).
std::string PathEscape(std::string_view s);

// "k=v&k2=v2" in the given order, keys and values escaped.
std::string EncodeParams(const Params& params);

// The base with the parameters appended after "?" (or "&" when the base
// already has a query); the base alone when there are none.
std::string WithQuery(std::string_view base, const Params& params);

// The first value of `key`; nullopt when absent.
std::optional<std::string> ParamValue(const Params& params, std::string_view key);

// A URL to request: its canonical text, the scheme in lower case and the
// host (an IPv6 literal with its brackets).
struct ParsedURL {
  std::string url;
  std::string scheme;
  std::string host;
};

// Reads `ref` by base::ParseURL as an absolute URL with a host, or, given a
// `base`, as a reference relative to it (a redirect's Location). Any scheme
// with an authority parses; nullopt when the address does not read, holds a
// control character, or names a scheme not followed by exactly "//" and a
// host.
std::optional<ParsedURL> ParseURL(std::string_view ref, std::string_view base = "");

// The query parameters of a URL or query text, decoded, in order; a part
// that does not decode is skipped.
Params ParseQuery(std::string_view query);

}  // namespace varlo::httpx
