/*
 * Maps one parsed Gmail message resource to the provider's message record. mapMessage walks the
 * payload's part tree for bodies, then attachments, then a calendar part; the bodies come first
 * because the attachment walk must know which parts were chosen as bodies. Content that Gmail
 * gives only by attachment id is not fetched here: its id is returned beside the message.
 * parseRawMessageBodies is a separate path that reads a raw message with GMime, and both paths
 * pass body bytes through bodyToUTF8. GMime has to be initialised before each use, so the
 * functions that call it do that themselves.
 */
#include "internal/provider/gmail/mapping.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <set>

#include "internal/base/base64.h"
#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/base/utf8.h"
#include "internal/html/entities.h"
#include "internal/model/message_id.h"
#include "internal/provider/gmail/adapter.h"
#include "internal/provider/gmime.h"
#include "internal/provider/helpers.h"

namespace varlo::gmail {
namespace {

// Larger body parts are not converted (the bytes are kept, made valid).
constexpr size_t kMaxConvertBytes = 64u << 20;
// The top part is depth 0, so parts down to depth 64 are read and deeper ones are ignored. This
// bounds the recursion in walkRawMIMEPart.
constexpr int kMaxRawDepth = 64;

// The first match wins when a header is repeated. A missing header and an empty one both give "".
std::string header(const std::vector<MessagePartHeader>& headers, std::string_view name) {
  for (const MessagePartHeader& h : headers) {
    if (base::EqualFoldAscii(h.name, name)) return h.value;
  }
  return "";
}

// Missing, empty and undecodable data all give "", so a caller cannot tell a damaged body from an
// absent one.
std::string decodeBody(const std::optional<MessagePartBody>& body) {
  if (!body || body->data.empty()) return "";
  auto decoded = gmailBase64Decode(body->data);
  return decoded ? std::move(*decoded) : std::string();
}

// Inline data takes precedence: the id is returned only when the part has a body without data.
std::string referencedAttachmentID(const std::optional<MessagePartBody>& body) {
  if (!body || !body->data.empty()) return "";
  return body->attachmentId;
}

// "" when the Content-Type is missing, does not parse or names no charset; bodyToUTF8 then leaves
// the bytes as they are.
std::string charsetOf(const MessagePart& part) {
  auto ct = parseHeaderValue(header(part.headers, "Content-Type"));
  if (!ct) return "";
  auto it = ct->params.find("charset");
  return it == ct->params.end() ? "" : it->second;
}

// One chosen part per kind, either as converted text or as an attachment id. A body known only by
// its id still counts as found, so a later part cannot replace it. The three strings of a kind
// describe the same part and must be moved together.
struct Bodies {
  std::string html, htmlAtt, htmlCharset;
  std::string text, textAtt, textCharset;
  bool HasHTML() const { return !html.empty() || !htmlAtt.empty(); }
  bool HasText() const { return !text.empty() || !textAtt.empty(); }
};

// Depth first, the first non-empty part of each kind wins. For mixed[alternative[plain, html],
// plain] both bodies come from the alternative and the last plain part is not looked at. The
// disposition is not checked here, so an attached text file can be chosen when no text part
// precedes it; isRenderedBodyPart then keeps it in the attachment list.
Bodies extractBodies(const MessagePart& part) {
  Bodies b;
  if (part.mimeType == "text/html") {
    b.html = bodyToUTF8(decodeBody(part.body), charsetOf(part));
    b.htmlAtt = referencedAttachmentID(part.body);
    b.htmlCharset = charsetOf(part);
    return b;
  }
  if (part.mimeType == "text/plain") {
    b.text = bodyToUTF8(decodeBody(part.body), charsetOf(part));
    b.textAtt = referencedAttachmentID(part.body);
    b.textCharset = charsetOf(part);
    return b;
  }
  for (const MessagePart& child : part.parts) {
    Bodies c = extractBodies(child);
    if (!b.HasHTML() && c.HasHTML()) {
      b.html = std::move(c.html);
      b.htmlAtt = std::move(c.htmlAtt);
      b.htmlCharset = std::move(c.htmlCharset);
    }
    if (!b.HasText() && c.HasText()) {
      b.text = std::move(c.text);
      b.textAtt = std::move(c.textAtt);
      b.textCharset = std::move(c.textCharset);
    }
    if (b.HasHTML() && b.HasText()) break;
  }
  return b;
}

// Strips outer white space first, then angle brackets at both ends, so " <a@b> " becomes "a@b".
std::string normalizeContentID(std::string_view id) {
  std::string_view s = base::TrimAsciiSpace(id);
  while (!s.empty() && (s.front() == '<' || s.front() == '>')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '<' || s.back() == '>')) s.remove_suffix(1);
  return std::string(s);
}

// True for a part whose content is fetched as a body, so that it is not listed a second time as an
// attachment. A part marked "attachment" stays listed even then. A disposition that is missing or
// does not parse counts as rendered.
bool isRenderedBodyPart(const MessagePart& part, const std::set<std::string>& body_ids) {
  if (!part.body || !body_ids.contains(part.body->attachmentId)) return false;
  auto disposition = parseHeaderValue(header(part.headers, "Content-Disposition"));
  return !disposition || disposition->value != "attachment";
}

void collectAttachments(const MessagePart& part, const std::set<std::string>& body_ids,
                        std::vector<provider::Attachment>& out) {
  std::string content_id = header(part.headers, "Content-ID");
  // A part needs a file name or Content-ID to be listed, and an attachment id to fetch it by.
  // Calendar parts stay out even when they have a file name.
  bool listed = (!part.filename.empty() || !content_id.empty()) && part.body &&
                !part.body->attachmentId.empty() &&
                !base::EqualFoldAscii(part.mimeType, "text/calendar") &&
                !isRenderedBodyPart(part, body_ids);
  if (listed) {
    out.push_back({part.body->attachmentId, normalizeContentID(content_id), part.filename,
                   part.mimeType, part.body->size});
  }
  // Children are visited whether or not the part itself was listed, so the list is in pre-order.
  for (const MessagePart& child : part.parts) collectAttachments(child, body_ids, out);
}

std::string calendarMethodParam(const MessagePart& part) {
  auto ct = parseHeaderValue(header(part.headers, "Content-Type"));
  if (!ct) return "";
  auto it = ct->params.find("method");
  return it == ct->params.end() ? "" : base::ToUpperAscii(it->second);
}

// The first calendar part in pre-order and, when its content is not inline,
// its attachment id.
bool collectCalendarPart(const MessagePart& part, provider::CalendarPart& out,
                         std::string& attachment_id) {
  // A calendar part with neither usable data nor an attachment id does not end the search; its
  // children and later siblings are still tried. When nothing is found, both outputs keep their
  // earlier values.
  if (base::EqualFoldAscii(part.mimeType, "text/calendar") && part.body) {
    if (!part.body->data.empty()) {
      // Inline data that fails to decode or decodes to nothing falls through to the attachment id
      // below.
      if (auto bytes = gmailBase64Decode(part.body->data); bytes && !bytes->empty()) {
        std::string method = provider::MethodFromICS(*bytes);
        // The method found in the calendar text wins over the one in the Content-Type. It is read
        // before the bytes are moved away.
        out = {method.empty() ? calendarMethodParam(part) : method, std::move(*bytes), ""};
        attachment_id.clear();
        return true;
      }
    }
    if (!part.body->attachmentId.empty()) {
      // Without the calendar text, the Content-Type parameter is the one source for the method.
      out = {calendarMethodParam(part), "", ""};
      attachment_id = part.body->attachmentId;
      return true;
    }
  }
  for (const MessagePart& child : part.parts) {
    if (collectCalendarPart(child, out, attachment_id)) return true;
  }
  return false;
}

// A part with a Content-ID but no file name, such as a picture shown inside the HTML, does not
// count. As collectAttachments asks for one of the two, the second test matters for a Content-ID
// like "<>", which normalizes to nothing.
bool hasDownloadableAttachment(const std::vector<provider::Attachment>& attachments) {
  return std::any_of(attachments.begin(), attachments.end(), [](const provider::Attachment& a) {
    return !a.Filename.empty() || a.ContentID.empty();
  });
}

// Adds one mailbox, or the members of a group, to `out`. Groups are flattened one level; a group
// inside a group clears `ok`, as does an address without '@'. `ok` is never set back to true, so
// one bad entry marks the whole list, and parseAddresses then discards what was added.
void AppendMailbox(InternetAddress* addr, std::vector<model::Address>& out, bool& ok, int depth) {
  if (INTERNET_ADDRESS_IS_MAILBOX(addr)) {
    const char* email = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(addr));
    const char* name = internet_address_get_name(addr);
    std::string e = email ? email : "";
    if (e.find('@') == std::string::npos) ok = false;
    out.push_back({provider::DecodeDisplayName(name ? name : ""), e});
  } else if (INTERNET_ADDRESS_IS_GROUP(addr) && depth == 0) {
    InternetAddressList* members = internet_address_group_get_members(INTERNET_ADDRESS_GROUP(addr));
    for (int i = 0; members && i < internet_address_list_length(members); ++i) {
      AppendMailbox(internet_address_list_get_address(members, i), out, ok, depth + 1);
    }
  } else {
    ok = false;
  }
}

// Finds the first non-empty HTML and plain-text parts in document order. Each child fills its own
// `sub`, and only slots still empty are taken from it. Objects that are neither multiparts nor
// plain parts, such as an attached message, are not entered, so their bodies cannot pass for this
// message's.
void walkRawMIMEPart(GMimeObject* obj, RawBodies& out, int depth) {
  if (obj == nullptr || depth > kMaxRawDepth) return;
  if (GMIME_IS_MULTIPART(obj)) {
    GMimeMultipart* mp = GMIME_MULTIPART(obj);
    const char* boundary = g_mime_multipart_get_boundary(mp);
    if (boundary == nullptr || *boundary == '\0') return;
    int n = g_mime_multipart_get_count(mp);
    for (int i = 0; i < n && (out.html.empty() || out.text.empty()); ++i) {
      RawBodies sub;
      walkRawMIMEPart(g_mime_multipart_get_part(mp, i), sub, depth + 1);
      if (out.html.empty()) out.html = std::move(sub.html);
      if (out.text.empty()) out.text = std::move(sub.text);
    }
    return;
  }
  if (!GMIME_IS_PART(obj)) return;
  GMimeContentType* ct = g_mime_object_get_content_type(obj);
  // A part without a Content-Type is plain text by the MIME standard.
  std::string type = "text/plain";
  if (ct != nullptr) {
    auto text = [](const char* s) { return std::string(s != nullptr ? s : ""); };
    type = base::ToLowerAscii(text(g_mime_content_type_get_media_type(ct)) + "/" +
                              text(g_mime_content_type_get_media_subtype(ct)));
  }
  bool html = type == "text/html";
  if (!html && type != "text/plain") return;
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(obj));
  if (content == nullptr) return;
  GMimeStream* mem = g_mime_stream_mem_new();
  // Writing the content out also undoes its transfer encoding (base64, quoted-printable), leaving
  // bytes in the declared charset.
  g_mime_data_wrapper_write_to_stream(content, mem);
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
  // The byte array belongs to the stream, so the bytes are copied before the stream is released.
  std::string body(reinterpret_cast<const char*>(bytes->data), bytes->len);
  g_object_unref(mem);
  const char* charset = ct ? g_mime_content_type_get_parameter(ct, "charset") : nullptr;
  (html ? out.html : out.text) = bodyToUTF8(body, charset ? charset : "");
}

}  // namespace

base::Result<std::string> gmailBase64Decode(std::string_view text) {
  // Text is brought to the standard alphabet and padded to a multiple of four before decoding:
  // "_w" becomes "/w==", the single byte 0xFF. The reserve leaves room for the three padding
  // characters that can be added at most.
  std::string s;
  s.reserve(text.size() + 3);
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\t' || c == ' ') continue;
    s.push_back(c == '-' ? '+' : c == '_' ? '/' : c);
  }
  while (s.size() % 4 != 0) s.push_back('=');
  return base::DecodeBase64(s);
}

std::string bodyToUTF8(std::string_view bytes, std::string_view charset) {
  std::string lower = base::ToLowerAscii(base::TrimAsciiSpace(charset));
  // ASCII is a subset of UTF-8, so these names need no conversion and the bytes are returned
  // unchanged.
  if (lower.empty() || lower == "utf-8" || lower == "utf8" || lower == "us-ascii") {
    return std::string(bytes);
  }
  if (auto converted = provider::ConvertToUTF8(lower, bytes, kMaxConvertBytes)) return *converted;
  return base::ToValidUtf8(bytes);
}

std::vector<std::string> shownFolderLabelIDs(const std::vector<std::string>& labels) {
  // The set gives both the sorted order and the removal of duplicates. The hidden check comes
  // first and so overrules a role or a user prefix. "Label_" alone is six characters and does not
  // count as a user label; "Label_7" does.
  std::set<std::string> shown;
  for (const std::string& id : labels) {
    if (isHiddenLabel(id)) continue;
    bool user = id.size() > 6 && id.starts_with("Label_");
    if (labelRole(id) != nullptr || user) shown.insert(id);
  }
  return {shown.begin(), shown.end()};
}

std::string internalDateToRFC3339(int64_t ms) {
  if (ms == 0) return "";
  return base::FormatRFC3339(base::Time(std::chrono::milliseconds(ms)));
}

std::vector<model::Address> parseAddresses(std::string_view text) {
  // Returning here keeps the fallback below from turning an absent header into one blank address.
  if (text.empty()) return {};
  provider::InitGMime();
  std::string s(text);
  std::vector<model::Address> out;
  bool ok = true;
  InternetAddressList* list = internet_address_list_parse(nullptr, s.c_str());
  if (list == nullptr || internet_address_list_length(list) == 0) ok = false;
  // All or nothing: the loop stops at the first entry that clears `ok`, and the whole header text
  // is returned as a single address in place of the entries already read.
  for (int i = 0; ok && i < internet_address_list_length(list); ++i) {
    AppendMailbox(internet_address_list_get_address(list, i), out, ok, 0);
  }
  if (list != nullptr) g_object_unref(list);
  if (!ok) return {{"", std::string(text)}};
  return out;
}

// `Text/HTML; Charset="ISO-8859-1"` gives the value "text/html" and charset "ISO-8859-1"; the case
// of parameter values is kept. One malformed parameter rejects the whole header, so callers that
// need only the first token get nothing either.
std::optional<HeaderValue> parseHeaderValue(std::string_view text) {
  auto token_char = [](char c) {
    return c > ' ' && c < 127 &&
           std::string_view("()<>@,;:\\\"[]?=").find(c) == std::string_view::npos;
  };
  size_t semi = text.find(';');
  std::string_view first = base::TrimAsciiSpace(text.substr(0, semi));
  if (first.empty()) return std::nullopt;
  for (char c : first) {
    if (!token_char(c) && c != '/') return std::nullopt;
  }
  HeaderValue hv{base::ToLowerAscii(first), {}};
  std::string_view rest = semi == std::string_view::npos ? "" : text.substr(semi + 1);
  while (true) {
    rest = base::TrimAsciiSpace(rest);
    // Also reached after a trailing ';', so "text/plain;" parses with no parameters.
    if (rest.empty()) break;
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string key = base::ToLowerAscii(base::TrimAsciiSpace(rest.substr(0, eq)));
    if (key.empty()) return std::nullopt;
    for (char c : key) {
      if (!token_char(c)) return std::nullopt;
    }
    rest = base::TrimAsciiSpace(rest.substr(eq + 1));
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); ++i) {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value.
        if (rest[i] == '\\' && i + 1 < rest.size()) {
          value.push_back(rest[++i]);
        } else if (rest[i] == '"') {
          closed = true;
          break;
        } else {
          value.push_back(rest[i]);
        }
      }
      if (!closed) return std::nullopt;
      rest = rest.substr(i + 1);
    } else {
      size_t end = 0;
      while (end < rest.size() && token_char(rest[end])) ++end;
      // An unquoted value may not be empty, whereas a quoted "" is accepted.
      if (end == 0) return std::nullopt;
      value = std::string(rest.substr(0, end));
      rest = rest.substr(end);
    }
    rest = base::TrimAsciiSpace(rest);
    if (!rest.empty()) {
      if (rest.front() != ';') return std::nullopt;
      rest.remove_prefix(1);
    }
    // emplace does not overwrite, so the first of two parameters with the same name is kept.
    hv.params.emplace(std::move(key), std::move(value));
  }
  return hv;
}

base::Result<RawBodies> parseRawMessageBodies(std::string_view raw) {
  auto bytes = gmailBase64Decode(raw);
  if (!bytes) return base::Errorf("gmail: decode raw message: %w", bytes.error());
  provider::InitGMime();
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(bytes->data(), bytes->size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  // The parser holds its own reference to the stream, so ours can be dropped at once.
  g_object_unref(stream);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  g_object_unref(parser);
  if (message == nullptr) {
    return base::Errorf("gmail: parse raw message: %w", base::Error::New("not a message"));
  }
  RawBodies out;
  // `out` holds copies, so the message can be released afterwards. A message without text parts
  // gives two empty strings, not an error.
  walkRawMIMEPart(g_mime_message_get_mime_part(message), out, 0);
  g_object_unref(message);
  return out;
}

MappedMessage mapMessage(const GmailMessage& m) {
  MappedMessage mm;
  provider::Message& msg = mm.message;
  msg.ProviderID = m.id;
  msg.ThreadProviderID = m.threadId;
  msg.FolderProviderIDs = shownFolderLabelIDs(m.labelIds);
  // Stands in for a missing payload, so that the code below needs no null checks: headers read as
  // "" and no parts are found. It is static so that the reference stays valid without a copy.
  static const MessagePart kNoPayload;
  const MessagePart& payload = m.payload ? *m.payload : kNoPayload;

  Bodies b = extractBodies(payload);
  msg.HTML = std::move(b.html);
  msg.Text = std::move(b.text);
  mm.htmlAttachmentID = std::move(b.htmlAtt);
  mm.textAttachmentID = std::move(b.textAtt);
  mm.htmlCharset = std::move(b.htmlCharset);
  mm.textCharset = std::move(b.textCharset);

  // Needs the ids set just above: collectAttachments uses them to leave the chosen bodies out of
  // the list.
  std::set<std::string> body_ids;
  if (!mm.htmlAttachmentID.empty()) body_ids.insert(mm.htmlAttachmentID);
  if (!mm.textAttachmentID.empty()) body_ids.insert(mm.textAttachmentID);
  collectAttachments(payload, body_ids, msg.Attachments);

  provider::CalendarPart cal;
  if (collectCalendarPart(payload, cal, mm.calendarAttachmentID)) msg.Calendar = std::move(cal);

  msg.MessageID = model::NormalizeMessageID(header(payload.headers, "Message-ID"));
  msg.From = parseAddresses(header(payload.headers, "From"));
  msg.To = parseAddresses(header(payload.headers, "To"));
  msg.Cc = parseAddresses(header(payload.headers, "Cc"));
  msg.Subject = header(payload.headers, "Subject");
  // The date is the one Gmail keeps for the message, not the sender's Date header.
  msg.Date = internalDateToRFC3339(m.internalDate);
  // Gmail returns the snippet with HTML entities, so "&#39;" has to become an apostrophe.
  msg.Snippet = html::UnescapeString(m.snippet);
  // Both flags are read from the full label list, not from FolderProviderIDs, which is already
  // filtered.
  msg.Unread = std::find(m.labelIds.begin(), m.labelIds.end(), "UNREAD") != m.labelIds.end();
  msg.Flagged = std::find(m.labelIds.begin(), m.labelIds.end(), "STARRED") != m.labelIds.end();
  msg.HasAttachments = hasDownloadableAttachment(msg.Attachments);
  return mm;
}

}  // namespace varlo::gmail
