#include "internal/compose/build.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <vector>

#include "internal/base/base64.h"
#include "internal/base/format.h"
#include "internal/base/text.h"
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

// RFC 5322 section 2.1.1: no line of a message may exceed 998 octets; some
// servers refuse such a message, others cut it.
constexpr size_t kMaxLineOctets = 998;

bool FitsLineLimit(std::string_view folded) {
  for (size_t start = 0; start < folded.size();) {
    size_t end = folded.find("\r\n", start);
    if (end == std::string_view::npos) end = folded.size();
    if (end - start > kMaxLineOctets) return false;
    start = end + 2;
  }
  return true;
}

// Folds the header; a value with a piece too long for any line (an address
// or id without blanks) rejects the message before anything is sent.
base::Status WriteHeaderLine(std::string& out, std::string_view name, std::string_view value,
                             HeaderKind kind = HeaderKind::kStructured) {
  std::string folded = FoldHeader(name, value, kind);
  if (!FitsLineLimit(folded)) {
    return base::Errorf("compose: %w: %s header cannot be folded into lines of %d octets",
                        provider::ErrMessageRejected, name, kMaxLineOctets);
  }
  out += folded;
  return base::Ok();
}

// A reference to the message replied to that no line can hold (a hostile
// or broken Message-ID of someone else's) is left out: threading loses that
// one link, and the reply can still be sent.
bool FitsOwnLine(std::string_view name, std::string_view wrapped_id) {
  return name.size() + 2 + wrapped_id.size() <= kMaxLineOctets;
}

std::string WrapMessageID(std::string_view id) {
  if (id.starts_with('<')) id.remove_prefix(1);
  if (id.ends_with('>')) id.remove_suffix(1);
  return "<" + std::string(id) + ">";
}

std::string JoinReferences(const OutgoingMessage& m) {
  std::string out;
  auto add = [&](std::string_view id) {
    std::string wrapped = WrapMessageID(id);
    if (!FitsOwnLine("References", wrapped)) return;
    if (!out.empty()) out += ' ';
    out += wrapped;
  };
  if (m.References.empty()) add(m.InReplyToMessageID);
  for (const auto& ref : m.References) add(ref);
  return out;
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

  // Part header values are ours (types, parameters in RFC 2231 sections,
  // content ids of fixed size): they always fold within the limit.
  void Part(const std::map<std::string, std::string>& headers, std::string_view content) {
    std::string part;
    for (const auto& [name, value] : headers) part += FoldHeader(name, value);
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
    // A large attachment makes this the biggest string the message has:
    // sized once, and each part freed as soon as it is copied, so the
    // container never holds more than the message and its parts together.
    size_t size = parts_.size() * (boundary.size() + 6) + boundary.size() + 6;
    for (const std::string& part : parts_) size += part.size();
    std::string out;
    out.reserve(size);
    for (size_t i = 0; i < parts_.size(); ++i) {
      if (i > 0) out += kCRLF;
      out += "--" + boundary;
      out += kCRLF;
      out += parts_[i];
      std::string().swap(parts_[i]);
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

// An image the HTML carried as a data: URI, sent as a part of its own.
struct InlineImage {
  std::string content_id;  // without angle brackets
  std::string subtype;     // "png", "jpeg", "gif" or "webp"
  std::string content;     // decoded bytes
};

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::ToLowerAscii(s.substr(0, prefix.size())) == prefix;
}

// The image of a src value "data:image/<png|jpeg|gif|webp>;base64,<payload>";
// nullopt for anything else, a malformed payload included (it stays as it
// was written).
std::optional<std::pair<std::string, std::string>> DataImage(std::string_view src) {
  src = base::TrimAsciiSpace(src);
  if (!StartsWithNoCase(src, "data:image/")) return std::nullopt;
  size_t comma = src.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string meta = base::ToLowerAscii(src.substr(11, comma - 11));
  static constexpr std::string_view kTypes[] = {"png", "jpeg", "gif", "webp"};
  for (std::string_view type : kTypes) {
    if (meta != std::string(type) + ";base64") continue;
    std::string payload;
    for (char c : src.substr(comma + 1)) {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') payload += c;
    }
    auto bytes = base::DecodeBase64(payload);
    if (!bytes || bytes->empty()) return std::nullopt;
    return std::pair{std::string(type), std::move(*bytes)};
  }
  return std::nullopt;
}

// Elements whose content is text, not markup: a "<img" inside is no tag.
constexpr std::string_view kRawTextElements[] = {"script", "style",   "textarea", "title",   "xmp",
                                                 "iframe", "noembed", "noframes", "noscript"};

// The value of an attribute whose name ends just before `k`: its span in
// `html` and whether it was quoted; nullopt when no "=" follows the name.
struct AttrValue {
  size_t start = 0;
  size_t end = 0;
  bool quoted = false;
};
std::optional<AttrValue> ReadAttrValue(std::string_view html, size_t k) {
  auto skip_space = [&] {
    while (k < html.size() && (html[k] == ' ' || html[k] == '\t' || html[k] == '\n')) ++k;
  };
  skip_space();
  if (k >= html.size() || html[k] != '=') return std::nullopt;
  ++k;
  skip_space();
  AttrValue v{k, 0, k < html.size() && (html[k] == '"' || html[k] == '\'')};
  if (v.quoted) {
    ++v.start;
    v.end = html.find(html[k], v.start);
  } else {
    v.end = html.find_first_of(" \t\n\r\f>", v.start);
  }
  if (v.end == std::string_view::npos) v.end = html.size();
  return v;
}

// The content id of an image of the message, derived from the Message-ID
// and the bytes.
std::string InlineImageID(std::string_view message_id, const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  std::string input = "related:" + std::string(message_id) + ":" + bytes;
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return Hex(digest, 16) + "@varlo";
}

// Where the content of a raw-text element that started before `i` ends: at
// its end tag, or at the end of the text.
size_t SkipRawText(std::string_view html, size_t i, const std::string& tag) {
  std::string lower_close = "</" + tag;
  size_t k = i;
  for (;;) {
    k = html.find("</", k);
    if (k == std::string_view::npos || StartsWithNoCase(html.substr(k), lower_close)) break;
    k += 2;
  }
  return k == std::string_view::npos ? html.size() : k;
}

// Moves every <img src="data:image/..."> of the HTML into a part of its own
// and points the element at it ("cid:"), as mail readers expect: Gmail's and
// Outlook's show no data: images. The content id is derived from the
// Message-ID and the bytes, so a message built twice is the same and one
// image used twice goes out once.
std::vector<InlineImage> ExtractInlineImages(std::string& html, std::string_view message_id) {
  std::vector<InlineImage> images;
  std::string out;
  size_t copied = 0;
  size_t i = 0;
  while ((i = html.find('<', i)) != std::string::npos) {
    if (html.compare(i, 4, "<!--") == 0) {
      size_t end = html.find("-->", i + 4);
      i = end == std::string::npos ? html.size() : end + 3;
      continue;
    }
    if (i + 1 >= html.size() || !IsAsciiLetter(html[i + 1])) {
      ++i;
      continue;
    }
    size_t name_end = i + 1;
    while (name_end < html.size() &&
           (std::isalnum(static_cast<unsigned char>(html[name_end])) || html[name_end] == '-')) {
      ++name_end;
    }
    std::string tag = base::ToLowerAscii(std::string_view(html).substr(i + 1, name_end - i - 1));
    // The attributes, up to the ">" that is not inside a quoted value.
    size_t j = name_end;
    while (j < html.size() && html[j] != '>') {
      if (html[j] == '"' || html[j] == '\'') {
        size_t close = html.find(html[j], j + 1);
        j = close == std::string::npos ? html.size() : close + 1;
        continue;
      }
      if (tag == "img" &&
          (html[j] == ' ' || html[j] == '\t' || html[j] == '\n' || html[j] == '\r' ||
           html[j] == '\f' || html[j] == '/') &&
          StartsWithNoCase(std::string_view(html).substr(j + 1), "src")) {
        if (std::optional<AttrValue> v = ReadAttrValue(html, j + 4)) {
          std::string_view value = std::string_view(html).substr(v->start, v->end - v->start);
          if (auto image = DataImage(value)) {
            std::string id = InlineImageID(message_id, image->second);
            if (std::none_of(images.begin(), images.end(),
                             [&](const InlineImage& im) { return im.content_id == id; })) {
              images.push_back({id, image->first, std::move(image->second)});
            }
            out.append(html, copied, v->start - copied);
            out += "cid:" + id;
            copied = v->end;
          }
          j = v->quoted ? std::min(v->end + 1, html.size()) : v->end;
          continue;
        }
      }
      ++j;
    }
    i = j;
    for (std::string_view raw : kRawTextElements) {
      if (tag == raw) i = SkipRawText(html, i, tag);
    }
  }
  if (images.empty()) return images;
  out.append(html, copied, std::string::npos);
  html = std::move(out);
  return images;
}

void WriteInlineImagePart(MultipartWriter& w, const InlineImage& image, size_t index) {
  std::string filename = base::Sprintf("image%d.%s", static_cast<int>(index + 1),
                                       image.subtype == "jpeg" ? "jpg" : image.subtype);
  w.Part({{"Content-Disposition", FormatDisposition("inline", {{"filename", filename}})},
          {"Content-ID", "<" + image.content_id + ">"},
          {"Content-Transfer-Encoding", "base64"},
          {"Content-Type", FormatMediaType("image/" + image.subtype, {{"name", filename}})}},
         EncodeBase64Wrapped(image.content));
}

// The HTML alone, or with its images: a multipart/related whose first part
// is the HTML (RFC 2387).
Body BuildHTMLBody(std::string html, std::string_view message_id) {
  constexpr std::string_view kHTML = "text/html; charset=utf-8";
  std::vector<InlineImage> images = ExtractInlineImages(html, message_id);
  if (images.empty()) return {std::string(kHTML), "quoted-printable", EncodeQuotedPrintable(html)};
  MultipartWriter w(message_id, "related");
  WriteQuotedPrintablePart(w, kHTML, html);
  for (size_t i = 0; i < images.size(); ++i) WriteInlineImagePart(w, images[i], i);
  Body body = w.Close();
  body.content_type += "; type=\"text/html\"";
  return body;
}

void WriteBodyPart(MultipartWriter& w, const Body& body) {
  std::map<std::string, std::string> headers = {{"Content-Type", body.content_type}};
  if (!body.transfer_encoding.empty())
    headers["Content-Transfer-Encoding"] = body.transfer_encoding;
  w.Part(headers, body.bytes);
}

Body BuildTextBody(const OutgoingMessage& m, std::string_view message_id) {
  constexpr std::string_view kPlain = "text/plain; charset=utf-8";
  if (!m.Text.empty() && !m.HTML.empty()) {
    MultipartWriter w(message_id, "alternative");
    WriteQuotedPrintablePart(w, kPlain, m.Text);
    WriteBodyPart(w, BuildHTMLBody(m.HTML, message_id));
    return w.Close();
  }
  if (!m.HTML.empty()) return BuildHTMLBody(m.HTML, message_id);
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
  WriteBodyPart(w, text);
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
  TRY(WriteHeaderLine(out, "From", FormatAddress(message.From)));
  if (!message.To.empty()) TRY(WriteHeaderLine(out, "To", FormatAddressList(message.To)));
  if (!message.Cc.empty()) TRY(WriteHeaderLine(out, "Cc", FormatAddressList(message.Cc)));
  if (include_bcc && !message.Bcc.empty()) {
    TRY(WriteHeaderLine(out, "Bcc", FormatAddressList(message.Bcc)));
  }
  TRY(WriteHeaderLine(out, "Subject", SubjectValue(message.Subject), HeaderKind::kUnstructured));
  TRY(WriteHeaderLine(out, "Date", base::FormatRFC5322Date(date)));
  TRY(WriteHeaderLine(out, "Message-ID", WrapMessageID(message_id)));
  if (!message.InReplyToMessageID.empty()) {
    std::string in_reply_to = WrapMessageID(message.InReplyToMessageID);
    if (FitsOwnLine("In-Reply-To", in_reply_to)) {
      TRY(WriteHeaderLine(out, "In-Reply-To", in_reply_to));
    }
    std::string references = JoinReferences(message);
    if (!references.empty()) TRY(WriteHeaderLine(out, "References", references));
  }
  TRY(WriteHeaderLine(out, "MIME-Version", "1.0"));
  TRY(WriteHeaderLine(out, "Content-Type", body.content_type));
  if (!body.transfer_encoding.empty()) {
    TRY(WriteHeaderLine(out, "Content-Transfer-Encoding", body.transfer_encoding));
  }
  out += kCRLF;
  out += body.bytes;
  return out;
}

}  // namespace varlo::compose
