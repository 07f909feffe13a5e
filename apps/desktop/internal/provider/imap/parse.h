// Message parsing: a message's raw RFC 5322 bytes as the provider record.
//
// Both IMAP adapters fetch whole messages (or their headers) and turn them
// into provider::Message here; attachment download finds a part again by the
// number parseMessage gave it. Both go through one part walk (walkParts), so
// a part number stored during sync names the same part at download time.
//
// Nothing here touches the network or shared state; the fields that depend on
// the server (provider id, folders, read and flagged state, the arrival-date
// fallback) are the callers' business.
//
// Thread-safety: pure functions; a MessageReader and the MessageParts of its
// walk belong to one thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/model/address.h"
#include "internal/provider/provider.h"

typedef struct _GMimeMessage GMimeMessage;
typedef struct _GMimeObject GMimeObject;

namespace varlo::imapprovider {

// The top-level header must end within this many bytes of the message.
inline constexpr size_t kMaxTopHeaderBytes = 1u << 20;
// The walk ends at a multipart nested deeper than this, or after this many
// leaves, as it does at broken framing.
inline constexpr int kMaxPartDepth = 64;
inline constexpr int kMaxParts = 10000;
// A message is read only up to the line where it passes either cap: lines
// that may open a part, and the items of header blocks (field lines and the
// parameters and addresses in them).
inline constexpr size_t kMaxBoundaryLines = 2 * kMaxParts + kMaxPartDepth;
inline constexpr size_t kMaxHeaderItems = 50000;

// A message read by the MIME reader.
class MessageReader {
 public:
  // Fails with "imap: parse message: %w" when the top-level header cannot be
  // read (empty input, a first line that is no header field, a header that
  // does not end within kMaxTopHeaderBytes).
  static base::Result<MessageReader> Read(std::string_view raw);

  // The value of the first top-level header field `name` (any letter case)
  // unfolded and trimmed, undecoded; nullopt when absent.
  std::optional<std::string> Header(std::string_view name) const;

  GMimeMessage* gmime() const { return message_.get(); }

 private:
  explicit MessageReader(GMimeMessage* message);
  std::shared_ptr<GMimeMessage> message_;
};

// One leaf of the part walk. Valid only during the visitor call that
// receives it.
class MessagePart {
 public:
  explicit MessagePart(GMimeObject* object);

  // Lower-case type/subtype; "text/plain" without Content-Type; the raw
  // text, lower-cased, when the Content-Type does not parse.
  const std::string& MediaType() const { return media_type_; }
  // Disposition "inline", or not "attachment" and a "text/" media type.
  bool Inline() const { return inline_; }
  // The Content-Id, trimmed, with every leading and trailing "<" and ">"
  // removed; "" when absent.
  std::string ContentID() const;
  // The disposition parameter "filename", else the Content-Type parameter
  // "name", with their encodings decoded; "" when neither is there.
  std::string Filename() const;
  // A Content-Type parameter, decoded; "" when absent.
  std::string Param(const char* name) const;
  // The bytes after transfer decoding; for "text/" parts with a charset,
  // converted to UTF-8 (unconverted when no converter is known). Fails when
  // the reader cannot produce them.
  base::Result<std::string> Content() const;
  // The length of Content(), counting what a failed read gave.
  size_t ContentSize() const;

 private:
  GMimeObject* object_;
  std::string media_type_;
  bool inline_ = false;
};

// Returns true to end the walk.
using PartVisitor = std::function<bool(int number, const MessagePart& part)>;

// Visits the leaves of `message` depth first in document order, numbered from
// 1; multipart entities are entered, everything else (message/rfc822 too) is
// a leaf; a single-part message has one leaf. The walk ends at the first
// entity that cannot be read (a multipart without boundary, an unknown
// Content-Transfer-Encoding) and at the caps above.
void walkParts(const MessageReader& message, const PartVisitor& visit);

// The provider record of a raw message. Sets every field but ProviderID,
// FolderProviderIDs, Unread and Flagged; `provider_id` is only the thread id
// of last resort. Fails with "imap: parse message: %w" when the top-level
// header cannot be read or a single-part body has an unknown transfer
// encoding; every other fault leaves its field empty.
base::Result<provider::Message> parseMessage(std::string_view raw, std::string_view provider_id);
// The thread id parseMessage gives a message, from its header alone (the
// thread fields); the provider id when the header does not read.
std::string threadIDFromHeader(std::string_view header, std::string_view provider_id);

struct AttachmentContent {
  provider::Attachment attachment;
  std::string content;
};

// The attachment (or inline part with a Content-Id) numbered `part_number`
// by parseMessage, with its content. `part_number` must be the decimal text
// exactly ("03", "+3", " 3" name nothing). Fails with "imap: message has no
// part %s", "imap: part %s of message is not an attachment", "imap: read
// attachment part %s: %w", or as parseMessage does.
base::Result<AttachmentContent> attachmentPartByIndex(std::string_view raw,
                                                      std::string_view part_number);

// The addresses of the top-level header field `field` in order, group
// members in place of their group; names decoded. Empty when the field is
// absent, empty or not an address list (one bad address empties it all).
std::vector<model::Address> addressList(const MessageReader& message, std::string_view field);

}  // namespace varlo::imapprovider
