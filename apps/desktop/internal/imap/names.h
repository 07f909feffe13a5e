// Text types for the names the server and client exchange: message flags,
// mailbox attributes and capability names. Names decoded from the server are
// in canonical form (see imap/internal/readers.h), so they compare exactly.
#pragma once

#include <string>

namespace varlo::imap {

using Flag = std::string;         // "\Seen", "$Forwarded", a keyword or label
using MailboxAttr = std::string;  // "\HasNoChildren", "\Sent", ...
using Cap = std::string;          // "IMAP4rev2", "LITERAL+", "AUTH=PLAIN", ...

}  // namespace varlo::imap
