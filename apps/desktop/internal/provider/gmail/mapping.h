// Turning Gmail message resources into the provider contract's records.
//
// Body text is always UTF-8: each body part is converted from the character
// set its Content-Type declares (an unknown one keeps the bytes with every
// invalid sequence replaced), because Gmail hands parts out in the charset
// they were sent in.
//
// Thread-safety: pure functions.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/model/address.h"
#include "internal/provider/gmail/api.h"
#include "internal/provider/provider.h"

namespace varlo::gmail {

// A message and the bodies and calendar part Gmail did not hand out inline:
// their attachment ids (empty when inline or absent) and the charsets the
// body parts declare.
struct MappedMessage {
  provider::Message message;
  std::string htmlAttachmentID;
  std::string textAttachmentID;
  std::string calendarAttachmentID;
  std::string htmlCharset;
  std::string textCharset;
};

MappedMessage mapMessage(const GmailMessage& m);

// Gmail's base64url, liberal: white space dropped, either alphabet, padding
// optional.
base::Result<std::string> gmailBase64Decode(std::string_view text);

// Body bytes in `charset` as UTF-8.
std::string bodyToUTF8(std::string_view bytes, std::string_view charset);

// The folder labels of a message, sorted: system labels that are folders
// and user labels ("Label_…").
std::vector<std::string> shownFolderLabelIDs(const std::vector<std::string>& labels);

// Milliseconds since 1970 as RFC 3339 UTC with whole seconds; "" for 0.
std::string internalDateToRFC3339(int64_t ms);

// An address header as addresses: one per entry of an RFC 5322 address list,
// or, when the header does not read as one, a single address holding the
// whole text.
std::vector<model::Address> parseAddresses(std::string_view header);

// A header value's first token (lower-cased) and its parameters (names
// lower-cased); nullopt when it does not parse.
struct HeaderValue {
  std::string value;
  std::map<std::string, std::string> params;
};
std::optional<HeaderValue> parseHeaderValue(std::string_view text);

// The first HTML and plain-text bodies of a raw message (base64url).
struct RawBodies {
  std::string html;
  std::string text;
};
base::Result<RawBodies> parseRawMessageBodies(std::string_view raw);

}  // namespace varlo::gmail
