// The MIME encodings of outgoing mail: quoted-printable and wrapped base64
// bodies, RFC 2047 encoded words for header text, and media types with RFC
// 2045/2231 parameters.
//
// Thread-safety: pure functions.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace varlo::compose {

// RFC 2045 quoted-printable in text mode: LF, CR and CRLF become CRLF; "=",
// control and non-ASCII bytes become "=XX"; a blank or tab before a line end
// is encoded; lines are kept to 76 characters with soft breaks.
std::string EncodeQuotedPrintable(std::string_view text);

// Standard padded base64 in lines of 76 characters, each ending in CRLF.
// Empty input gives "".
std::string EncodeBase64Wrapped(std::string_view content);

// RFC 2047 encoded words in UTF-8 ("=?utf-8?q?...?=" or "=?utf-8?b?...?="),
// each at most 75 characters, separated by single blanks, never splitting a
// character. Text that needs no encoding (printable ASCII, blanks and tabs)
// comes back unchanged.
std::string EncodeWordsQ(std::string_view text);
std::string EncodeWordsB(std::string_view text);

// A media type with its parameters (in alphabetical order of their names):
// the type in lower case, then "; name=value" each; a token value bare,
// another ASCII value in double quotes, a value with control characters or
// non-ASCII bytes as an RFC 2231 extended parameter (name*=utf-8''%XX...).
// "" when the type is not "token/token" or a parameter name is not a token.
std::string FormatMediaType(std::string_view type,
                            const std::map<std::string, std::string>& params);

// A Content-Disposition value ("attachment") with parameters, written as
// FormatMediaType writes them; "" when the disposition is not a token.
std::string FormatDisposition(std::string_view disposition,
                              const std::map<std::string, std::string>& params);

}  // namespace varlo::compose
