// Small rules every provider implementation shares.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/provider/provider.h"

namespace varlo::provider {

// `content` in `charset` as UTF-8 (an RFC 2231 language suffix after "*"
// ignored). nullopt for an empty, unknown or unsafe character set name, a
// conversion failure, or content longer than `max_bytes`.
std::optional<std::string> ConvertToUTF8(std::string_view charset, std::string_view content,
                                         size_t max_bytes);

// Decodes the RFC 2047 encoded words of a display name (any character set the
// converter knows, legacy ones included). Returns the text unchanged when it
// holds no "=?" or when any word cannot be decoded (unknown character set,
// broken base64), so a name is never half-decoded.
std::string DecodeDisplayName(std::string_view text);

// The upper-cased METHOD of an iCalendar text: the first line (split at line
// feeds, trimmed) starting "METHOD:" in any case gives the rest of the line,
// trimmed; "" when there is none. Folded lines are not unfolded.
std::string MethodFromICS(std::string_view ics);

// A server's role name as one of ours: "junk" is "spam"; "inbox", "sent",
// "drafts", "trash" and "archive" (exact lower case) stay; anything else,
// "spam" included, is "custom".
std::string NormalizeRole(std::string_view role);

// Whether a message has an attachment worth showing as one: a named part
// that is not an image the HTML shows by its "cid:" address.
bool HasDownloadableAttachment(std::string_view html, const std::vector<Attachment>& attachments);

}  // namespace varlo::provider
