#include "internal/compose/build.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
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
// of the id's choosing; a NUL ends the header for C readers, and a tab is a
// place to fold or split the id.
base::Status ValidateMessageID(std::string_view header, std::string_view id) {
  if (id.find_first_of(std::string_view("\r\n\t\0", 4)) != std::string_view::npos) {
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

void WriteHeaderLine(std::string& out, std::string_view name, std::string_view value,
                     HeaderKind kind = HeaderKind::kStructured) {
  out += FoldHeader(name, value, kind);
}

// Plain ASCII goes out as it is unless some stretch of it cannot be folded
// into a line of 78 (a long word, a long run of blanks); then, as any other
// text, as Q-encoded words, the first sized to share the line with
// "Subject: ".
std::string SubjectValue(std::string_view subject) {
  constexpr size_t kMaxUnfoldable = 78 - 1;
  std::string text = CleanHeaderText(subject);
  bool encode = NeedsEncoding(text);
  // A fold can go before each word that follows a blank.
  for (size_t i = 1, last = 0; !encode && i <= text.size(); ++i) {
    if (i < text.size() && !(text[i] != ' ' && text[i - 1] == ' ')) continue;
    encode = i - last > kMaxUnfoldable;
    last = i;
  }
  if (!encode) return text;
  return EncodeWordsQ(text, 76 - std::string_view("Subject: ").size());
}

// Multipart framing: parts open with "--boundary" (after a CRLF for all but
// the first), headers in alphabetical order, an empty line, the content; the
// container closes with CRLF "--boundary--" CRLF. The boundary is chosen at
// Close, once every part is known, so that no part holds it.
class MultipartWriter {
 public:
  MultipartWriter(std::string_view message_id, std::string_view kind)
      : message_id_(message_id), kind_(kind) {}

  void Part(const std::map<std::string, std::string>& headers, std::string_view content) {
    std::string part;
    for (const auto& [name, value] : headers) WriteHeaderLine(part, name, value);
    part += kCRLF;
    part += content;
    parts_.push_back(std::move(part));
  }

  Body Close() {
    // A part holding the boundary would be cut there; the next derivation
    // is tried until none does (a part holds finitely many candidates).
    std::string boundary;
    for (int attempt = 0;; ++attempt) {
      boundary = BoundaryFor(message_id_, kind_, attempt);
      if (std::none_of(parts_.begin(), parts_.end(), [&](const std::string& part) {
            return part.find(boundary) != std::string::npos;
          })) {
        break;
      }
    }
    std::string out;
    for (size_t i = 0; i < parts_.size(); ++i) {
      if (i > 0) out += kCRLF;
      out += "--" + boundary;
      out += kCRLF;
      out += parts_[i];
    }
    out += kCRLF;
    out += "--" + boundary + "--";
    out += kCRLF;
    return {"multipart/" + kind_ + "; boundary=\"" + boundary + "\"", "", std::move(out)};
  }

 private:
  std::string message_id_;
  std::string kind_;
  std::vector<std::string> parts_;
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

// "7bit" or "8bit" when the content is already lines as RFC 5322 carries
// them: no NUL, CR and LF only as CRLF, at most 998 octets between.
std::optional<std::string> IdentityEncoding(std::string_view content, bool eight_bit_allowed) {
  constexpr size_t kMaxLineOctets = 998;
  bool eight_bit = false;
  size_t line = 0;
  for (size_t i = 0; i < content.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(content[i]);
    if (c == '\r') {
      if (i + 1 >= content.size() || content[i + 1] != '\n') return std::nullopt;
      ++i;
      line = 0;
      continue;
    }
    if (c == '\n' || c == 0 || ++line > kMaxLineOctets) return std::nullopt;
    eight_bit = eight_bit || c >= 0x80;
  }
  if (eight_bit && !eight_bit_allowed) return std::nullopt;
  return eight_bit ? "8bit" : "7bit";
}

void WriteAttachmentPart(MultipartWriter& w, const OutgoingAttachment& a) {
  std::string filename = CleanFilename(a.Filename);
  std::string type = FormatMediaType(a.MimeType, {{"name", filename}});
  std::string encoding = "base64";
  // RFC 2045 section 6.4: message and multipart entities take no encoding but
  // 7bit, 8bit or binary, and readers drop a base64 one. An embedded message
  // that is already plain lines goes out as it is (8bit only where RFC 2046
  // allows it); anything else of these types, multipart included (its type
  // could not carry the boundary parameter), goes out as opaque bytes.
  std::string_view media = std::string_view(type).substr(0, type.find(';'));
  if (media.starts_with("message/")) {
    bool eight_bit = media != "message/partial" && media != "message/external-body";
    std::optional<std::string> identity = IdentityEncoding(a.Content, eight_bit);
    if (identity) {
      encoding = *identity;
    } else {
      type.clear();
    }
  } else if (media.starts_with("multipart/")) {
    type.clear();
  }
  if (type.empty()) type = FormatMediaType("application/octet-stream", {{"name", filename}});
  w.Part({{"Content-Disposition", FormatDisposition("attachment", {{"filename", filename}})},
          {"Content-Transfer-Encoding", encoding},
          {"Content-Type", type}},
         encoding == "base64" ? EncodeBase64Wrapped(a.Content) : a.Content);
}

Body BuildTextBody(const OutgoingMessage& m, std::string_view message_id) {
  constexpr std::string_view kPlain = "text/plain; charset=utf-8";
  constexpr std::string_view kHTML = "text/html; charset=utf-8";
  if (!m.Text.empty() && !m.HTML.empty()) {
    MultipartWriter w(message_id, "alternative");
    WriteQuotedPrintablePart(w, kPlain, m.Text);
    WriteQuotedPrintablePart(w, kHTML, m.HTML);
    return w.Close();
  }
  if (!m.HTML.empty()) {
    return {std::string(kHTML), "quoted-printable", EncodeQuotedPrintable(m.HTML)};
  }
  return {std::string(kPlain), "quoted-printable", EncodeQuotedPrintable(m.Text)};
}

Body BuildCalendarBody(const OutgoingMessage& m, std::string_view message_id) {
  MultipartWriter w(message_id, "alternative");
  WriteQuotedPrintablePart(w, "text/plain; charset=utf-8", m.Text.empty() ? " " : m.Text);
  WriteCalendarPart(w, *m.Calendar);
  return w.Close();
}

Body BuildBody(const OutgoingMessage& m, std::string_view message_id) {
  if (m.Calendar) return BuildCalendarBody(m, message_id);
  Body text = BuildTextBody(m, message_id);
  if (m.Attachments.empty()) return text;
  MultipartWriter w(message_id, "mixed");
  std::map<std::string, std::string> headers = {{"Content-Type", text.content_type}};
  if (!text.transfer_encoding.empty()) {
    headers["Content-Transfer-Encoding"] = text.transfer_encoding;
  }
  w.Part(headers, text.bytes);
  for (const auto& a : m.Attachments) WriteAttachmentPart(w, a);
  return w.Close();
}

}  // namespace

std::string BoundaryFor(std::string_view message_id, std::string_view kind, int attempt) {
  std::string input = std::string(kind) + ":" + std::string(message_id);
  if (attempt > 0) input += ":" + std::to_string(attempt);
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
  WriteHeaderLine(out, "Subject", SubjectValue(message.Subject), HeaderKind::kUnstructured);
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
