#include "internal/compose/build.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "internal/base/format.h"
#include "internal/compose/address.h"
#include "internal/compose/encoding.h"

namespace varlo::compose {
namespace {

using provider::OutgoingAttachment;
using provider::OutgoingMessage;

constexpr std::string_view kCRLF = "\r\n";

struct Body {
  std::string content_type;
  std::string transfer_encoding;  // "" when none
  std::string bytes;
};

std::string Hex(const unsigned char* data, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 15];
  }
  return out;
}

base::Status ValidateAddressList(std::string_view header,
                                 const std::vector<model::Address>& addresses) {
  for (const auto& a : addresses) {
    if (!UsableAddress(a)) {
      return base::Errorf("compose: %w: %s header has unusable address %q",
                          provider::ErrMessageRejected, header, a.Email);
    }
  }
  return base::Ok();
}

base::Status ValidateAddresses(const OutgoingMessage& m, bool include_bcc) {
  TRY(ValidateAddressList("From", {m.From}));
  TRY(ValidateAddressList("To", m.To));
  TRY(ValidateAddressList("Cc", m.Cc));
  if (include_bcc) TRY(ValidateAddressList("Bcc", m.Bcc));
  return base::Ok();
}

// A line break inside an id would end the header line and start another one
// of the id's choosing.
base::Status ValidateMessageID(std::string_view header, std::string_view id) {
  if (id.find_first_of("\r\n") != std::string_view::npos) {
    return base::Errorf("compose: %w: %s header has unusable message id %q",
                        provider::ErrMessageRejected, header, id);
  }
  return base::Ok();
}

base::Status ValidateMessageIDs(const OutgoingMessage& m, std::string_view message_id) {
  TRY(ValidateMessageID("Message-ID", message_id));
  if (m.InReplyToMessageID.empty()) return base::Ok();
  TRY(ValidateMessageID("In-Reply-To", m.InReplyToMessageID));
  for (const auto& ref : m.References) TRY(ValidateMessageID("References", ref));
  return base::Ok();
}

std::string WrapMessageID(std::string_view id) {
  if (id.starts_with('<')) id.remove_prefix(1);
  if (id.ends_with('>')) id.remove_suffix(1);
  return "<" + std::string(id) + ">";
}

std::string JoinReferences(const OutgoingMessage& m) {
  if (m.References.empty()) return WrapMessageID(m.InReplyToMessageID);
  std::string out;
  for (const auto& ref : m.References) {
    if (!out.empty()) out += ' ';
    out += WrapMessageID(ref);
  }
  return out;
}

void WriteHeaderLine(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += kCRLF;
}

// Multipart framing: parts open with "--boundary" (after a CRLF for all but
// the first), headers in alphabetical order, an empty line, the content; the
// container closes with CRLF "--boundary--" CRLF.
class MultipartWriter {
 public:
  explicit MultipartWriter(std::string boundary) : boundary_(std::move(boundary)) {}

  void Part(const std::map<std::string, std::string>& headers, std::string_view content) {
    if (!first_) out_ += kCRLF;
    first_ = false;
    out_ += "--" + boundary_;
    out_ += kCRLF;
    for (const auto& [name, value] : headers) WriteHeaderLine(out_, name, value);
    out_ += kCRLF;
    out_ += content;
  }

  std::string Close() {
    out_ += kCRLF;
    out_ += "--" + boundary_ + "--";
    out_ += kCRLF;
    return std::move(out_);
  }

  const std::string& boundary() const { return boundary_; }

 private:
  std::string boundary_;
  std::string out_;
  bool first_ = true;
};

void WriteQuotedPrintablePart(MultipartWriter& w, std::string_view type, std::string_view text) {
  w.Part({{"Content-Transfer-Encoding", "quoted-printable"}, {"Content-Type", std::string(type)}},
         EncodeQuotedPrintable(text));
}

void WriteCalendarPart(MultipartWriter& w, const provider::CalendarReply& reply) {
  std::string type = FormatMediaType(
      "text/calendar", {{"charset", "utf-8"}, {"component", "VEVENT"}, {"method", reply.Method}});
  w.Part({{"Content-Transfer-Encoding", "base64"}, {"Content-Type", type}},
         EncodeBase64Wrapped(reply.Content));
}

void WriteAttachmentPart(MultipartWriter& w, const OutgoingAttachment& a) {
  std::string type = FormatMediaType(a.MimeType, {{"name", a.Filename}});
  if (type.empty()) type = FormatMediaType("application/octet-stream", {{"name", a.Filename}});
  w.Part({{"Content-Disposition", FormatDisposition("attachment", {{"filename", a.Filename}})},
          {"Content-Transfer-Encoding", "base64"},
          {"Content-Type", type}},
         EncodeBase64Wrapped(a.Content));
}

std::string Alternative(std::string_view message_id) {
  return BoundaryFor(message_id, "alternative");
}

Body BuildTextBody(const OutgoingMessage& m, std::string_view message_id) {
  constexpr std::string_view kPlain = "text/plain; charset=utf-8";
  constexpr std::string_view kHTML = "text/html; charset=utf-8";
  if (!m.Text.empty() && !m.HTML.empty()) {
    MultipartWriter w(Alternative(message_id));
    WriteQuotedPrintablePart(w, kPlain, m.Text);
    WriteQuotedPrintablePart(w, kHTML, m.HTML);
    std::string type = "multipart/alternative; boundary=\"" + w.boundary() + "\"";
    return {std::move(type), "", w.Close()};
  }
  if (!m.HTML.empty()) {
    return {std::string(kHTML), "quoted-printable", EncodeQuotedPrintable(m.HTML)};
  }
  return {std::string(kPlain), "quoted-printable", EncodeQuotedPrintable(m.Text)};
}

Body BuildCalendarBody(const OutgoingMessage& m, std::string_view message_id) {
  MultipartWriter w(Alternative(message_id));
  WriteQuotedPrintablePart(w, "text/plain; charset=utf-8", m.Text.empty() ? " " : m.Text);
  WriteCalendarPart(w, *m.Calendar);
  std::string type = "multipart/alternative; boundary=\"" + w.boundary() + "\"";
  return {std::move(type), "", w.Close()};
}

Body BuildBody(const OutgoingMessage& m, std::string_view message_id) {
  if (m.Calendar) return BuildCalendarBody(m, message_id);
  Body text = BuildTextBody(m, message_id);
  if (m.Attachments.empty()) return text;
  MultipartWriter w(BoundaryFor(message_id, "mixed"));
  std::map<std::string, std::string> headers = {{"Content-Type", text.content_type}};
  if (!text.transfer_encoding.empty()) {
    headers["Content-Transfer-Encoding"] = text.transfer_encoding;
  }
  w.Part(headers, text.bytes);
  for (const auto& a : m.Attachments) WriteAttachmentPart(w, a);
  std::string type = "multipart/mixed; boundary=\"" + w.boundary() + "\"";
  return {std::move(type), "", w.Close()};
}

}  // namespace

std::string BoundaryFor(std::string_view message_id, std::string_view kind) {
  std::string input = std::string(kind) + ":" + std::string(message_id);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return Hex(digest, SHA256_DIGEST_LENGTH).substr(0, 32);
}

std::string GenerateMessageID(std::string_view domain) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::fputs("compose: the system's random source failed\n", stderr);
    std::abort();
  }
  return "<" + Hex(bytes, sizeof bytes) + "@" + std::string(domain) + ">";
}

base::Result<std::string> Build(const OutgoingMessage& message, const base::ZonedTime& date,
                                std::string_view message_id, bool include_bcc) {
  TRY(ValidateAddresses(message, include_bcc));
  TRY(ValidateMessageIDs(message, message_id));
  Body body = BuildBody(message, message_id);

  std::string out;
  WriteHeaderLine(out, "From", FormatAddress(message.From));
  if (!message.To.empty()) WriteHeaderLine(out, "To", FormatAddressList(message.To));
  if (!message.Cc.empty()) WriteHeaderLine(out, "Cc", FormatAddressList(message.Cc));
  if (include_bcc && !message.Bcc.empty()) {
    WriteHeaderLine(out, "Bcc", FormatAddressList(message.Bcc));
  }
  WriteHeaderLine(out, "Subject", EncodeWordsQ(message.Subject));
  WriteHeaderLine(out, "Date", base::FormatRFC5322Date(date));
  WriteHeaderLine(out, "Message-ID", WrapMessageID(message_id));
  if (!message.InReplyToMessageID.empty()) {
    WriteHeaderLine(out, "In-Reply-To", WrapMessageID(message.InReplyToMessageID));
    WriteHeaderLine(out, "References", JoinReferences(message));
  }
  WriteHeaderLine(out, "MIME-Version", "1.0");
  WriteHeaderLine(out, "Content-Type", body.content_type);
  if (!body.transfer_encoding.empty()) {
    WriteHeaderLine(out, "Content-Transfer-Encoding", body.transfer_encoding);
  }
  out += kCRLF;
  out += body.bytes;
  return out;
}

}  // namespace varlo::compose
