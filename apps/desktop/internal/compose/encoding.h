// The MIME encodings of outgoing mail: quoted-printable and wrapped base64
// bodies, RFC 2047 encoded words for header text, media types with RFC
// 2045/2231 parameters, and header lines folded to the RFC 5322 length.
//
// Thread-safety: pure functions.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace varlo::compose {

// The longest encoded word RFC 2047 allows.
inline constexpr size_t kMaxEncodedWord = 75;

// RFC 2045 quoted-printable in text mode: LF, CR and CRLF become CRLF; "=",
// control and non-ASCII bytes become "=XX"; a blank or tab before a line end
// is encoded; lines are kept to 76 characters with soft breaks.
std::string EncodeQuotedPrintable(std::string_view text);

// Standard padded base64 in lines of 76 characters, each ending in CRLF.
// Empty input gives "".
std::string EncodeBase64Wrapped(std::string_view content);

// An RFC 5322 / RFC 2045 quoted string: the text in double quotes, a
// backslash before each double quote and backslash.
std::string QuoteString(std::string_view s);

// Header text made safe to label as UTF-8: control characters other than the
// tab and invalid UTF-8 sequences become U+FFFD.
std::string CleanHeaderText(std::string_view text);

// A file name made safe to label as UTF-8: control characters (the tab
// included) become "_", invalid UTF-8 sequences U+FFFD.
std::string CleanFilename(std::string_view name);

// Whether the text must go out as encoded words: it holds anything but
// printable ASCII, blanks and tabs, or something a reader would decode as an
// encoded word ("=?").
bool NeedsEncoding(std::string_view text);

// RFC 2047 encoded words in UTF-8 ("=?utf-8?q?...?=" or "=?utf-8?b?...?="),
// separated by single blanks, never splitting a character. The first word is
// at most `first_max` characters (so it can share the header name's line),
// the others at most kMaxEncodedWord. Callers decide whether the text needs
// encoding (NeedsEncoding) and pass it already cleaned (CleanHeaderText).
//
// EncodeWordsQ is for unstructured text (a subject); EncodePhraseQ for a
// display name, where RFC 2047 allows only letters, digits and "!*+-/"
// literally; EncodeWordsB for either. Words of EncodeWordsB carry no base64
// padding before the last (readers that join adjacent words before
// decoding stop at it); text that cannot be split so is Q-encoded as a
// phrase instead.
std::string EncodeWordsQ(std::string_view text, size_t first_max = kMaxEncodedWord);
std::string EncodePhraseQ(std::string_view text);
std::string EncodeWordsB(std::string_view text);

// A media type with its parameters (in alphabetical order of their names):
// the type in lower case, then "; name=value" each. A token value without
// "*", "'" or "%" is written bare (RFC 2231 readers give those meaning);
// another printable ASCII value in double quotes; a value with control
// characters, non-ASCII bytes or "=?" as an RFC 2231 extended parameter
// (name*=utf-8''%XX...), invalid UTF-8 replaced by U+FFFD. A parameter too
// long for a folded line of 78 is split into RFC 2231 continuations
// (name*0*=utf-8''...; name*1*=...), never inside a character.
// "" when the type is not "token/token" or a parameter name is not a token.
std::string FormatMediaType(std::string_view type,
                            const std::map<std::string, std::string>& params);

// A Content-Disposition value ("attachment") with parameters, written as
// FormatMediaType writes them; "" when the disposition is not a token.
std::string FormatDisposition(std::string_view disposition,
                              const std::map<std::string, std::string>& params);

// How a header value may be folded.
enum class HeaderKind {
  kStructured,    // at blanks outside double quotes (addresses, ids, parameters)
  kUnstructured,  // at any blank (a subject)
};

// "Name: value" with CRLF, folded (CRLF before a blank) so that lines stay
// within 78 characters and those holding an encoded word within 76, where
// the value has a blank to fold at. A piece that fits no line is left whole
// on its own line.
std::string FoldHeader(std::string_view name, std::string_view value,
                       HeaderKind kind = HeaderKind::kStructured);

}  // namespace varlo::compose
