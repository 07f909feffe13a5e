// Mailboxes as outgoing header text.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <vector>

#include "internal/model/address.h"

namespace varlo::compose {

// The RFC 5322 mailbox: the address in angle brackets (its local part quoted
// when it is not a dot-atom), preceded by the name (control characters and
// invalid UTF-8 replaced by U+FFFD): in double quotes when it is printable
// ASCII, blanks and tabs and fits on one folded line; otherwise as RFC 2047
// words (B when the name holds RFC 2047 specials such as a quote,
// parenthesis, comma or dot, Q otherwise). A name holding "=?" is always
// encoded, so no reader decodes it as words of its own.
std::string FormatAddress(const model::Address& address);

// The formatted addresses joined by ", ".
std::string FormatAddressList(const std::vector<model::Address>& addresses);

// Whether FormatAddress's text reads back as exactly one RFC 5322 mailbox
// with this address: an "@", a local part that is a dot-atom or quotable
// (no control characters), and a domain that is a dot-atom or a literal.
bool UsableAddress(const model::Address& address);

}  // namespace varlo::compose
