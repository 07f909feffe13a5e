// Readers the client adds to the shared ones (imap/internal/readers.h):
// hierarchy delimiters, and the decoding of RFC 2047 encoded words.
//
// Thread-safety: the readers run on the connection's reader thread; the
// tables they use are immutable.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/imap/internal/imapwire/decoder.h"
#include "internal/imap/names.h"

namespace varlo::imapclient {

// NIL (0) or a quoted string holding exactly one code point.
base::Result<char32_t> ExpectDelim(imapwire::Decoder& dec);

// Decodes "=?charset?B|Q?text?=" words in UTF-8, ISO-8859-1 and US-ASCII;
// white space between two encoded words is dropped (RFC 2047 section 6.2).
base::Result<std::string> DecodeEncodedWords(std::string_view text);

}  // namespace varlo::imapclient
