// A small writer of raw Internet messages for the seeding tool: multipart
// trees, text in any charset iconv knows (converted from UTF-8), the
// transfer encodings mail really uses (7bit, 8bit, quoted-printable,
// base64), RFC 2047 encoded words in headers and RFC 2231 file names.
//
// The seeded mail is written as bytes and then read back by the IMAP
// provider's own parser, so the store receives what sync would have stored
// for that message.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "tests/seed/corpus.h"

namespace varlo::seed {

struct Part {
  std::string Type;            // "text/plain", "image/png", "multipart/mixed", ...
  std::string Charset;         // text parts: the charset the body travels in
  std::string Encoding;        // "7bit", "8bit", "quoted-printable" or "base64"
  std::string Body;            // text parts: UTF-8 (converted); others: the bytes
  std::string Params;          // extra Content-Type parameters ("; method=REQUEST")
  std::string Filename;        // UTF-8; sent RFC 2231-encoded when not ASCII
  std::string ContentID;       // without angle brackets
  std::string Disposition;     // "", "inline" or "attachment"
  std::vector<Part> Children;  // the parts of a multipart
};

// `text` converted from UTF-8 to `charset`. Errors: "seed: convert to %s:
// ...".
base::Result<std::string> FromUTF8(std::string_view text, std::string_view charset);

// A header value: ASCII as it is, anything else as encoded words in
// `charset` (B encoding), never splitting a character.
base::Result<std::string> EncodeHeader(std::string_view text, std::string_view charset);

// "Name <address>" with the name quoted or encoded as needed.
base::Result<std::string> FormatAddress(const Person& p, std::string_view charset);
base::Result<std::string> FormatAddressList(const std::vector<Person>& people,
                                            std::string_view charset);

// The whole message: the header fields (already in their wire form, in
// order), MIME-Version, then the part tree. Boundaries are derived from
// `boundary_key`, so the same message is the same bytes every time.
base::Result<std::string> WriteMessage(
    const std::vector<std::pair<std::string, std::string>>& headers, const Part& root,
    uint64_t boundary_key);

}  // namespace varlo::seed
