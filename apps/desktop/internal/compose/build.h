// The MIME writer for outgoing mail, and Message-IDs for new messages.
//
// Output is deterministic: multipart boundaries derive from the Message-ID
// (see BoundaryFor), so one message built twice with the same Message-ID and
// time is the same byte for byte. Header lines are folded to 78 characters
// where they can be (between addresses, message ids, encoded words and
// parameters), and no line exceeds RFC 5322's 998 octets: a value that
// cannot be folded that far (an address or our own Message-ID without
// blanks) rejects the message, and an over-long id of the message replied
// to is left out of In-Reply-To and References. Every address and message
// id is checked before anything is written; one that cannot be written
// safely rejects the message with provider::ErrMessageRejected, which draft
// uploads treat as final rather than retrying.
//
// Images the HTML holds as data: URIs (pasted or inserted inline) go out as
// parts of a multipart/related beside the HTML, which names them by
// "cid:" URLs, since common web mail readers show no data: images.
//
// Thread-safety: stateless; any number of calls may run at once.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/provider/provider.h"

namespace varlo::compose {

// The message's bytes (CRLF line ends). `date` is written in its own offset.
// With include_bcc the Bcc header is written and its addresses checked;
// without it (SMTP, JMAP submission carry Bcc in the envelope) neither.
//
// Attachments of type message/* go out unencoded when their content is
// already CRLF lines (7bit, or 8bit where allowed); otherwise, and for
// multipart/*, as application/octet-stream with their file name. Control
// characters in file names become "_".
//
// Errors: "compose: provider: message rejected as composed: <Header> header
// has unusable address \"...\"" for an address that cannot be written, and
// the same form with "unusable message id" for a Message-ID, In-Reply-To or
// References entry holding a CR, LF, NUL or tab (which would let the id
// inject headers or break it apart).
base::Result<std::string> Build(const provider::OutgoingMessage& message,
                                const base::ZonedTime& date, std::string_view message_id,
                                bool include_bcc);

// "<" + 32 lower-case hex digits from the system's random source + "@" +
// domain + ">". A failing random source aborts the program.
std::string GenerateMessageID(std::string_view domain);

// The first 32 hex digits of SHA-256(kind + ":" + message_id), kind being
// "mixed", "alternative" or "related", so a message's containers never
// share one.
// When a part holds that text, Build takes the next attempt: the same digest
// of kind + ":" + message_id + ":" + attempt (1, 2, ...).
std::string BoundaryFor(std::string_view message_id, std::string_view kind, int attempt = 0);

}  // namespace varlo::compose
