/*
 * Turns the raw bytes of a mail message into a provider::Message, and takes one attachment out of
 * the same bytes by its part number. Both paths start in ReadTop, which limits the input and
 * parses it with GMime, and then go through walkParts, which hands leaf parts to a visitor until
 * the visitor returns true. Since both share that walk, a number that parseMessage stores in an
 * attachment leads attachmentPartByIndex to the same part, provided the raw bytes are the same.
 * Header values are mostly taken raw and decoded here, with GMime's own reading as a second choice
 * for file names.
 */
#include "internal/provider/imap/parse.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <charconv>
#include <map>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/base/utf8.h"
#include "internal/model/message_id.h"
#include "internal/provider/gmime.h"
#include "internal/provider/helpers.h"
#include "internal/sanitize/snippet.h"

namespace varlo::imapprovider {
namespace {

// Larger text parts keep their bytes unconverted.
constexpr size_t kMaxConvertBytes = 64u << 20;

// Lets a unique_ptr own one GObject reference. Dropping it frees the object only when nobody else
// holds a reference, so a stream still used by a parsed message lives on.
template <class T>
struct GObjectUnref {
  void operator()(T* p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

// GMime getters return null for an absent value, and building a std::string from null is undefined
// behaviour.
std::string Str(const char* s) { return s != nullptr ? s : ""; }

// A header field's raw value without its line breaks (RFC 5322 unfolding)
// and surrounding white space.
std::optional<std::string> RawHeader(GMimeObject* object, std::string_view name) {
  GMimeHeaderList* headers = g_mime_object_get_header_list(object);
  if (headers == nullptr) return std::nullopt;
  GMimeHeader* header = g_mime_header_list_get_header(headers, std::string(name).c_str());
  if (header == nullptr) return std::nullopt;
  // The undecoded value is needed because the callers decode encoded words and parameters with
  // their own character-set tables.
  std::string value = Str(g_mime_header_get_raw_value(header));
  // Only the line breaks go; the white space that opens a continuation line stays, so "a\r\n b"
  // becomes "a b".
  std::erase_if(value, [](char c) { return c == '\r' || c == '\n'; });
  return std::string(base::TrimAsciiSpace(value));
}

// Whether the top-level header ends (with a blank line, or with the input)
// within kMaxTopHeaderBytes.
bool TopHeaderWithinCap(std::string_view raw) {
  // An input no longer than the cap cannot hold a longer header, and one that opens with a line
  // break has an empty header.
  if (raw.size() <= kMaxTopHeaderBytes || raw.starts_with("\n") || raw.starts_with("\r\n")) {
    return true;
  }
  // Looks at what follows each line feed. In "A: 1\n\nbody" the feed at index 4 is followed by
  // another, so the header ends there; with CRLF line ends the two characters after the feed must
  // be "\r\n".
  for (size_t i = raw.find('\n'); i != std::string_view::npos && i < kMaxTopHeaderBytes;
       i = raw.find('\n', i + 1)) {
    std::string_view next = raw.substr(i + 1, 2);
    if (next.starts_with("\n") || next == "\r\n") return true;
  }
  return false;
}

bool IsTokenChar(char c) {
  // The two range tests together refuse control characters, space and non-ASCII bytes whether char
  // is signed or not.
  return c > ' ' && c < 127 && std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string::npos;
}

// type "/" subtype as tokens.
bool IsMediaType(std::string_view s) {
  // Splits at the first slash; a second one fails the token test, so "text/html/x" is refused, as
  // are "/html" and "text/".
  size_t slash = s.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == s.size()) return false;
  return std::all_of(s.begin(), s.begin() + slash, IsTokenChar) &&
         std::all_of(s.begin() + slash + 1, s.end(), IsTokenChar);
}

std::string MediaTypeOf(GMimeObject* object) {
  std::optional<std::string> raw = RawHeader(object, "Content-Type");
  if (raw) {
    std::string_view value = base::TrimAsciiSpace(std::string_view(*raw).substr(0, raw->find(';')));
    // A value that is not type/subtype is kept whole in lower case. A bare "Text" becomes "text",
    // which lacks the "text/" prefix, so without an inline disposition the part counts as an
    // attachment and not as body text.
    if (!IsMediaType(value)) return base::ToLowerAscii(*raw);
  }
  GMimeContentType* ct = g_mime_object_get_content_type(object);
  if (ct == nullptr) return "text/plain";
  return base::ToLowerAscii(Str(g_mime_content_type_get_media_type(ct)) + "/" +
                            Str(g_mime_content_type_get_media_subtype(ct)));
}

std::string DispositionOf(GMimeObject* object) {
  GMimeContentDisposition* d = g_mime_object_get_content_disposition(object);
  if (d == nullptr) return "";
  return base::ToLowerAscii(
      base::TrimAsciiSpace(Str(g_mime_content_disposition_get_disposition(d))));
}

bool KnownTransferEncoding(GMimeObject* object) {
  std::optional<std::string> cte = RawHeader(object, "Content-Transfer-Encoding");
  // No header means the default encoding, 7bit. An encoding outside the list cannot be decoded
  // here, so Walker and ReadTop refuse it.
  if (!cte) return true;
  std::string v = base::ToLowerAscii(*cte);
  return base::IsOneOf(v, {"", "7bit", "8bit", "binary", "base64", "quoted-printable"});
}

// A multipart whose header gives no boundary cannot be split (the reader
// would make one up and find no parts).
bool HasBoundary(GMimeObject* object) {
  const char* boundary = g_mime_object_get_content_type_parameter(object, "boundary");
  return boundary != nullptr && *boundary != '\0';
}

// The prefix of `raw` given to the MIME reader. The reader builds an object
// for every header field and every part, each many times the size of its
// text, so lines that can open a part or hold a header field are counted and
// the text is cut before the line that passes a cap. The count errs high: a
// header block is taken to follow every line starting "--", and the header
// of an embedded message to follow a header block whose Content-Type names a
// "message/" type, or any part header once a digest (whose parts are
// messages by default) has been named.
std::string_view BoundedForReader(std::string_view raw) {
  // `boundaries` and `items` are the two capped counts. The flags carry what earlier lines said:
  // whether this line is in a header block, whether it belongs to a Content-Type field, and
  // whether another header block follows the next blank line.
  size_t boundaries = 0, items = 0;
  bool in_header = true, in_content_type = false, message_follows = false, digest = false;
  for (size_t start = 0; start < raw.size();) {
    size_t nl = raw.find('\n', start);
    // A line includes its line feed, so `start` moves forward on every pass and a cut at `start`
    // leaves only whole lines.
    size_t end = nl == std::string_view::npos ? raw.size() : nl + 1;
    std::string_view line = raw.substr(start, end - start);
    if (line.starts_with("--")) {
      // Taken as a boundary even inside what looks like a header block, so
      // that an error in the guess never hides the lines after it.
      if (++boundaries > kMaxBoundaryLines) return raw.substr(0, start);
      in_header = true;
      message_follows = digest;
      in_content_type = false;
    } else if (in_header) {
      if (base::TrimAsciiSpace(line).empty()) {
        // A blank line ends the block unless an embedded message comes next. After "Content-Type:
        // message/rfc822" and a blank line, in_header stays true, so the inner "Subject:" line is
        // counted too; the blank line after that ends the inner header.
        in_header = message_follows;
        message_follows = in_content_type = false;
      } else {
        // Parameters and addresses become objects of their own too.
        items += 1 + std::count_if(line.begin(), line.end(),
                                   [](char c) { return c == ';' || c == ','; });
        if (items > kMaxHeaderItems) return raw.substr(0, start);
        // A line that opens with white space continues the field before it, so in_content_type
        // keeps its value and a type named on a folded line is still seen.
        if (line.front() != ' ' && line.front() != '\t') {
          in_content_type =
              line.size() >= 13 && base::EqualFoldAscii(line.substr(0, 13), "content-type:");
        }
        if (in_content_type) {
          std::string lower = base::ToLowerAscii(line);
          if (lower.find("message/") != std::string::npos) message_follows = true;
          // Never reset, so every later "--" line is taken to open a message; this can only raise
          // the count.
          if (lower.find("multipart/digest") != std::string::npos) digest = true;
        }
      }
    }
    start = end;
  }
  return raw;
}

// Removes whole runs of brackets at both ends, so "<<a@b>>" gives "a@b"; brackets inside the text
// stay.
std::string StripAngles(std::string_view id) {
  id = base::TrimAsciiSpace(id);
  while (!id.empty() && (id.front() == '<' || id.front() == '>')) id.remove_prefix(1);
  while (!id.empty() && (id.back() == '<' || id.back() == '>')) id.remove_suffix(1);
  return std::string(id);
}

// Skips white space and (nested) comments.
void SkipCFWS(std::string_view& s) {
  while (!s.empty()) {
    if (base::IsAsciiSpace(s.front())) {
      s.remove_prefix(1);
      continue;
    }
    if (s.front() != '(') return;
    int depth = 0;
    size_t i = 0;
    for (; i < s.size(); ++i) {
      // A backslash hides the next character, so "\)" does not close the comment.
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == '(') {
        ++depth;
      } else if (s[i] == ')' && --depth == 0) {
        break;
      }
    }
    // An unclosed comment leaves `i` at or just past the end, so the minimum keeps remove_prefix
    // in range and the rest of the text is swallowed.
    s.remove_prefix(std::min(i + 1, s.size()));
  }
}

// The msg-ids of a Message-Id, References or In-Reply-To field without their
// angle brackets, up to the first thing that is not one.
std::vector<std::string> MsgIDList(std::string_view s) {
  // For "<a@x> (note) <b@y> junk <c@z>" the result is a@x and b@y: "junk" stops the reading, and
  // what was found before it is kept.
  std::vector<std::string> ids;
  while (true) {
    SkipCFWS(s);
    if (s.empty() || s.front() != '<') break;
    size_t close = s.find('>');
    if (close == std::string_view::npos) break;
    std::string_view id = s.substr(1, close - 1);
    if (id.empty() || std::any_of(id.begin(), id.end(), [](char c) {
          return base::IsAsciiSpace(c) || c == '<' || c == '"';
        })) {
      break;
    }
    ids.emplace_back(id);
    s.remove_prefix(close + 1);
  }
  return ids;
}

// An empty string stands for a missing field as well as for one that does not start with a usable
// id; threadOf relies on this to move on to its next field.
std::string FirstMsgID(const MessageReader& message, std::string_view field) {
  std::optional<std::string> value = message.Header(field);
  if (!value) return "";
  std::vector<std::string> ids = MsgIDList(*value);
  return ids.empty() ? "" : ids.front();
}

// A missing, unreadable or zero date gives an empty string, so a bad Date field does not make the
// whole message fail.
std::string DateOf(const MessageReader& message) {
  std::optional<std::string> value = message.Header("Date");
  if (!value) return "";
  base::Result<base::ZonedTime> t = base::ParseRFC5322Date(*value);
  if (!t || base::IsZeroTime(t->time)) return "";
  return base::FormatRFC3339(t->time);
}

// The address parser decodes encoded words in names by itself, reading a
// character set it does not know as Latin-1. Names must be decoded with our
// character-set tables instead, so encoded words are hidden from it behind a
// reversible escape ("%" -> "%25", "=?" -> "%3D?") of atom characters.
std::string HideEncodedWords(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // The percent sign must be escaped as well, or a literal "%3D" in the input would come back as
    // "=". It travels as "%253D" instead and is restored unchanged.
    if (s[i] == '%') {
      out += "%25";
    } else if (s[i] == '=' && i + 1 < s.size() && s[i + 1] == '?') {
      out += "%3D";
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string RevealEncodedWords(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A single pass that steps over each escape it decodes: in "%253D" the "%25" becomes "%" and
    // the "3D" after it is copied as plain text, not joined into a new escape.
    if (s.substr(i, 3) == "%25") {
      out += '%';
      i += 2;
    } else if (s.substr(i, 3) == "%3D") {
      out += '=';
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Adds a mailbox, or the members of a group as a flat list. `ok` turns false on the first entry
// that cannot be used, and addressList then drops everything collected. `in_group` makes a group
// inside a group such an entry, which also bounds the recursion.
void AppendAddress(InternetAddress* address, std::vector<model::Address>& out, bool& ok,
                   bool in_group) {
  if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
    // HideEncodedWords ran over the whole field, so the address needs restoring as well as the
    // name: "a%b@x" arrives here as "a%25b@x".
    std::string email = RevealEncodedWords(
        Str(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address))));
    if (email.empty() || email.find('@') == std::string::npos) ok = false;
    std::string name = RevealEncodedWords(Str(internet_address_get_name(address)));
    out.push_back({provider::DecodeDisplayName(name), std::move(email)});
  } else if (INTERNET_ADDRESS_IS_GROUP(address) && !in_group) {
    InternetAddressList* members =
        internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address));
    int n = members != nullptr ? internet_address_list_length(members) : 0;
    for (int i = 0; i < n && ok; ++i) {
      AppendAddress(internet_address_list_get_address(members, i), out, ok, true);
    }
  } else {
    ok = false;
  }
}

// The value of the parameter at the front of `rest` (a quoted string or a
// token), taken off it.
std::string TakeParamValue(std::string_view& rest) {
  std::string text;
  if (!rest.empty() && rest.front() == '"') {
    // Inside quotes a backslash is dropped and the next character kept, so a quoted "a\"b" yields
    // a"b, and a ';' does not end the value. Without a closing quote the value runs to the end.
    size_t i = 1;
    for (; i < rest.size() && rest[i] != '"'; ++i) {
      if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
      text += rest[i];
    }
    rest.remove_prefix(std::min(i + 1, rest.size()));
  } else {
    size_t end = 0;
    while (end < rest.size() && rest[end] != ';' && !base::IsAsciiSpace(rest[end])) ++end;
    text = std::string(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  return text;
}

// Every form in which a header value gives one parameter: plain (name=),
// extended (name*=) and numbered pieces (name*0=, name*1*=, ...).
struct paramForms {
  // `extended` records that the piece's name ended in "*", which means its text is
  // percent-encoded. The map orders pieces by number, so they may appear in the header in any
  // order; a repeated number keeps the last one.
  struct Piece {
    bool extended;
    std::string text;
  };
  std::optional<std::string> plain, extended;
  std::map<int, Piece> pieces;
};

paramForms CollectParamForms(std::string_view value, std::string_view want) {
  paramForms forms;
  // What precedes the first ';' is the media type or disposition itself; without a ';' there are
  // no parameters.
  size_t semi = value.find(';');
  std::string_view rest = semi == std::string_view::npos ? "" : value.substr(semi + 1);
  while (true) {
    SkipCFWS(rest);
    while (!rest.empty() && rest.front() == ';') {
      rest.remove_prefix(1);
      SkipCFWS(rest);
    }
    if (rest.empty()) break;
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) break;
    std::string attr = base::ToLowerAscii(base::TrimAsciiSpace(rest.substr(0, eq)));
    rest.remove_prefix(eq + 1);
    SkipCFWS(rest);
    // The value is taken off `rest` even when the parameter is not the wanted one; otherwise the
    // next pass would start inside it.
    std::string text = TakeParamValue(rest);
    // `want` must be in lower case, as `attr` is. What follows it picks the form: for "name",
    // nothing is plain, "*" is extended and "*1*" is extended piece 1. A longer name such as
    // "names" leaves "s", which matches no form and is ignored.
    if (!attr.starts_with(want)) continue;
    std::string_view tail = std::string_view(attr).substr(want.size());
    if (tail.empty()) {
      forms.plain = std::move(text);
    } else if (tail == "*") {
      forms.extended = std::move(text);
    } else if (tail.front() == '*') {
      tail.remove_prefix(1);
      bool ext = tail.ends_with("*");
      if (ext) tail.remove_suffix(1);
      int n = 0;
      auto [end, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), n);
      // The number must fill the whole tail and lie in 0 to 999, so "name*x" and "name**" are
      // passed over.
      if (ec != std::errc() || end != tail.data() + tail.size() || n < 0 || n > 999) continue;
      forms.pieces[n] = {ext, std::move(text)};
    }
  }
  return forms;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Needs two hex digits after the sign; anything else is copied as it is, so "%41%4" gives
    // "A%4".
    int hi = s[i] == '%' && i + 2 < s.size() ? base::HexDigitValue(s[i + 1]) : -1;
    int lo = hi >= 0 ? base::HexDigitValue(s[i + 2]) : -1;
    if (lo >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits charset'language'text, setting `charset`; false without both quotes.
bool SplitExtendedValue(std::string_view& text, std::string& charset) {
  // The language may be empty but both quotes must be there: "utf-8''a%20b" sets the charset to
  // "utf-8" and leaves "a%20b".
  size_t q1 = text.find('\'');
  size_t q2 = q1 == std::string_view::npos ? q1 : text.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return false;
  charset = std::string(text.substr(0, q1));
  text.remove_prefix(q2 + 1);
  return true;
}

// One parameter of a raw Content-Type or Content-Disposition value, read
// with our character-set tables: RFC 2231 (charset'language'%XX, numbered
// continuations) over the plain form, RFC 2047 words in the plain form.
// nullopt when the parameter is absent or empty, the text cannot be split
// into parameters, or its character set has no converter.
std::optional<std::string> RawParam(std::string_view value, std::string_view want) {
  paramForms forms = CollectParamForms(value, want);
  std::string charset, bytes;
  bool have_extended = false;
  if (!forms.pieces.empty()) {
    // Joins pieces from 0 up to the first gap: with 0, 1 and 3 present, 3 is left out. If 0 is
    // missing nothing is joined, and the result is nullopt even when a plain form exists.
    for (int n = 0; forms.pieces.contains(n); ++n) {
      paramForms::Piece& piece = forms.pieces[n];
      std::string_view text = piece.text;
      // Only piece 0 carries the character set. Conversion waits until all the bytes are joined,
      // because one multi-byte character may be split between two pieces.
      if (piece.extended && n == 0 && !SplitExtendedValue(text, charset)) return std::nullopt;
      bytes += piece.extended ? PercentDecode(text) : std::string(text);
      have_extended = have_extended || piece.extended;
    }
  } else if (forms.extended) {
    std::string_view text = *forms.extended;
    if (!SplitExtendedValue(text, charset)) return std::nullopt;
    bytes = PercentDecode(text);
    have_extended = true;
  } else if (forms.plain) {
    bytes = provider::DecodeDisplayName(*forms.plain);
  }
  if (bytes.empty()) return std::nullopt;
  if (!have_extended) return bytes;
  std::string lower = base::ToLowerAscii(charset);
  // With no charset named, or with us-ascii, the bytes go back unconverted, so the caller has to
  // check that they are valid UTF-8, as Filename does.
  if (lower.empty() || lower == "us-ascii") return bytes;
  return provider::ConvertToUTF8(lower, bytes, kMaxConvertBytes);
}

bool IsDecimalPartNumber(std::string_view s, int n) {
  int value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Accepts just one spelling for each part: for part 3, "3" matches but "03", "+3" and "3x" do
  // not.
  return ec == std::errc() && end == s.data() + s.size() && value == n && !s.starts_with("0");
}

enum class WalkResult { kGoOn, kEnd };

// Visits the tree depth first and numbers only the leaves, from 1. In a mixed multipart holding an
// alternative (plain, html) and then a PDF, plain is 1, html is 2 and the PDF is 3. An embedded
// message is one leaf and is not entered. Changing this order would change which part a stored
// number means.
struct Walker {
  const PartVisitor& visit;
  int number = 0;

  WalkResult Entity(GMimeObject* object, int depth) {
    if (GMIME_IS_MULTIPART(object)) {
      // kEnd passes up through every level, so a multipart that is nested too deep or has no
      // boundary ends the whole walk; siblings after it are not visited, while parts already
      // visited stay counted.
      if (depth >= kMaxPartDepth || !HasBoundary(object)) return WalkResult::kEnd;
      GMimeMultipart* multipart = GMIME_MULTIPART(object);
      int n = g_mime_multipart_get_count(multipart);
      for (int i = 0; i < n; ++i) {
        GMimeObject* child = g_mime_multipart_get_part(multipart, i);
        if (child == nullptr || Entity(child, depth + 1) == WalkResult::kEnd) {
          return WalkResult::kEnd;
        }
      }
      return WalkResult::kGoOn;
    }
    if (!KnownTransferEncoding(object) || number >= kMaxParts) return WalkResult::kEnd;
    MessagePart part(object);
    return visit(++number, part) ? WalkResult::kEnd : WalkResult::kGoOn;
  }
};

// What parseMessage and attachmentPartByIndex read first.
base::Result<MessageReader> ReadTop(std::string_view raw) {
  MessageReader message = TRY(MessageReader::Read(raw));
  GMimeObject* top = g_mime_message_get_mime_part(message.gmime());
  // An unknown encoding on a message with a single body is an error, since nothing could be read
  // from it. Inside a multipart it only ends the walk, and the parts before it are kept.
  if (top != nullptr && !GMIME_IS_MULTIPART(top) && !KnownTransferEncoding(top)) {
    return base::Errorf(
        "imap: parse message: %w",
        base::Error::New(base::Sprintf("unknown transfer encoding %q",
                                       RawHeader(top, "Content-Transfer-Encoding").value_or(""))));
  }
  return message;
}

provider::Attachment AttachmentOf(const MessagePart& part, std::string_view number, size_t size) {
  // The file name is left empty for an inline part, even if its header gives one.
  return {std::string(number), part.ContentID(), part.Inline() ? "" : part.Filename(),
          part.MediaType(), static_cast<int64_t>(size)};
}

}  // namespace

// Takes over the reference that the parser returned; the deleter gives it back.
MessageReader::MessageReader(GMimeMessage* message)
    : message_(message, [](GMimeMessage* m) { g_object_unref(m); }) {}

base::Result<MessageReader> MessageReader::Read(std::string_view raw) {
  auto fail = [](std::string why) {
    return base::Errorf("imap: parse message: %w", base::Error::New(std::move(why)));
  };
  if (raw.empty()) return fail("empty message");
  if (!TopHeaderWithinCap(raw)) {
    return fail(base::Sprintf("header longer than %d bytes", kMaxTopHeaderBytes));
  }
  // GMime has to be initialised before the first call into it. The other functions here work on an
  // object that came from Read, so this one place covers them.
  provider::InitGMime();
  std::string_view bounded = BoundedForReader(raw);
  // The memory stream makes its own copy of the text, so the parsed message does not depend on
  // `raw` after this function returns.
  GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bounded.data(), bounded.size()));
  GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  GMimeMessage* message = g_mime_parser_construct_message(parser.get(), nullptr);
  if (message == nullptr) return fail("malformed header");
  return MessageReader(message);
}

std::optional<std::string> MessageReader::Header(std::string_view name) const {
  return RawHeader(GMIME_OBJECT(message_.get()), name);
}

MessagePart::MessagePart(GMimeObject* object) : object_(object), media_type_(MediaTypeOf(object)) {
  std::string disposition = DispositionOf(object);
  // An explicit "inline" or "attachment" decides. With any other value, or none, text is inline
  // and the rest is not: a bare text/plain part is body text, a bare image/png part an attachment.
  inline_ =
      disposition == "inline" || (disposition != "attachment" && media_type_.starts_with("text/"));
}

std::string MessagePart::ContentID() const {
  return StripAngles(RawHeader(object_, "Content-Id").value_or(""));
}

std::string MessagePart::Filename() const {
  // Our own reading first, so that words in character sets only our tables
  // know come out right; the reader's value for raw 8-bit text, which it
  // reads in its fallback character sets.
  auto pick = [&](const char* header, const char* param,
                  std::string theirs) -> std::optional<std::string> {
    std::optional<std::string> raw = RawHeader(object_, header);
    std::optional<std::string> own = raw ? RawParam(*raw, param) : std::nullopt;
    // Our reading may be bytes whose character set was not declared. If they are not valid UTF-8,
    // the reader's value comes next, and our own bytes, made valid, are the last choice.
    if (own && base::IsValidUtf8(*own)) return own;
    if (!theirs.empty()) return base::ToValidUtf8(theirs);
    if (own) return base::ToValidUtf8(*own);
    return std::nullopt;
  };
  GMimeContentDisposition* d = g_mime_object_get_content_disposition(object_);
  std::string theirs =
      d != nullptr ? Str(g_mime_content_disposition_get_parameter(d, "filename")) : "";
  if (std::optional<std::string> name = pick("Content-Disposition", "filename", theirs)) {
    return *name;
  }
  // The Content-Type name is asked for only when Content-Disposition gives no name in either
  // reading.
  return pick("Content-Type", "name", Param("name")).value_or("");
}

std::string MessagePart::Param(const char* name) const {
  GMimeContentType* ct = g_mime_object_get_content_type(object_);
  return ct != nullptr ? Str(g_mime_content_type_get_parameter(ct, name)) : "";
}

namespace {

// Writes the part's bytes after transfer decoding to `out`; false when the
// reader fails.
bool WriteDecoded(GMimeObject* object, GMimeStream* out) {
  // Stays 0 when the part has no content object, which therefore counts as success with empty
  // output.
  ssize_t written = 0;
  if (GMIME_IS_PART(object)) {
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object));
    if (content != nullptr) written = g_mime_data_wrapper_write_to_stream(content, out);
  } else if (GMIME_IS_MESSAGE_PART(object)) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
    // An embedded message is written out whole, its header included, so it can be saved as a
    // message of its own.
    if (inner != nullptr)
      written = g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, out);
  }
  return written >= 0;
}

}  // namespace

base::Result<std::string> MessagePart::Content() const {
  GObjectPtr<GMimeStream> out(g_mime_stream_mem_new());
  bool ok = WriteDecoded(object_, out.get());
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
  // The byte array belongs to the stream, so its bytes are copied out before `out` is released.
  std::string data(reinterpret_cast<const char*>(bytes->data), bytes->len);
  if (!ok) return base::Error::New("cannot decode part content");
  if (!media_type_.starts_with("text/")) return data;
  std::string charset = Param("charset");
  std::string lower = base::ToLowerAscii(base::TrimAsciiSpace(charset));
  if (lower.empty() || lower == "utf-8" || lower == "us-ascii") return data;
  if (auto converted = provider::ConvertToUTF8(lower, data, kMaxConvertBytes)) return *converted;
  // When the character set has no converter or the text is over the size limit, the original bytes
  // are returned, so the part is not lost.
  return data;
}

size_t MessagePart::ContentSize() const {
  // Text is measured after conversion so that the size agrees with what Content returns: an "é" is
  // one byte in Latin-1 but two in UTF-8.
  if (media_type_.starts_with("text/")) {
    base::Result<std::string> content = Content();
    return content ? content->size() : 0;
  }
  // Counted without holding a copy: attachments are the big parts.
  GObjectPtr<GMimeStream> out(g_mime_stream_null_new());
  WriteDecoded(object_, out.get());
  return GMIME_STREAM_NULL(out.get())->written;
}

void walkParts(const MessageReader& message, const PartVisitor& visit) {
  GMimeObject* top = g_mime_message_get_mime_part(message.gmime());
  // A message without a body yields no visits. A body that is not a multipart is visited once, as
  // part 1.
  if (top == nullptr) return;
  Walker walker{visit};
  walker.Entity(top, 0);
}

std::vector<model::Address> addressList(const MessageReader& message, std::string_view field) {
  std::optional<std::string> value = message.Header(field);
  if (!value || value->empty()) return {};
  std::string hidden = HideEncodedWords(*value);
  InternetAddressList* list = internet_address_list_parse(nullptr, hidden.c_str());
  if (list == nullptr) return {};
  std::vector<model::Address> out;
  bool ok = true;
  int n = internet_address_list_length(list);
  for (int i = 0; i < n && ok; ++i) {
    AppendAddress(internet_address_list_get_address(list, i), out, ok, false);
  }
  g_object_unref(list);
  // All or nothing: one unusable entry empties the result, so a caller never sees a list with some
  // recipients silently missing.
  if (!ok) return {};
  return out;
}

namespace {

std::string threadOf(const MessageReader& message, std::string_view provider_id) {
  // The first References id names the start of the thread. A reply with "<a@x> <b@x>" and the
  // opening message, which has no References but the Message-Id "<a@x>", both give "a@x" and so
  // fall together.
  std::string thread = FirstMsgID(message, "References");
  if (thread.empty()) thread = FirstMsgID(message, "In-Reply-To");
  if (thread.empty()) thread = FirstMsgID(message, "Message-Id");
  return thread.empty() ? std::string(provider_id) : thread;
}

}  // namespace

// Takes the same ReadTop and threadOf path as parseMessage, but needs no more than the header.
// Text that cannot be read puts the message in a thread of its own, under provider_id.
std::string threadIDFromHeader(std::string_view header, std::string_view provider_id) {
  auto message = ReadTop(header);
  if (!message) return std::string(provider_id);
  return threadOf(*message, provider_id);
}

base::Result<provider::Message> parseMessage(std::string_view raw, std::string_view provider_id) {
  MessageReader message = TRY(ReadTop(raw));
  provider::Message m;
  m.MessageID = model::NormalizeMessageID(FirstMsgID(message, "Message-Id"));
  m.ThreadProviderID = threadOf(message, provider_id);
  if (std::optional<std::string> subject = message.Header("Subject")) {
    m.Subject = provider::DecodeDisplayName(*subject);
  }
  m.From = addressList(message, "From");
  m.To = addressList(message, "To");
  m.Cc = addressList(message, "Cc");
  m.Date = DateOf(message);

  // The visitor returns false on every path, so nothing but the walk's own limits ends it early.
  walkParts(message, [&](int number, const MessagePart& part) {
    if (!part.Inline()) {
      m.Attachments.push_back(AttachmentOf(part, std::to_string(number), part.ContentSize()));
      return false;
    }
    base::Result<std::string> read = part.Content();
    // A part that cannot be decoded is treated as empty, so it does not make the whole message
    // fail.
    std::string content = read ? std::move(*read) : std::string();
    const std::string& type = part.MediaType();
    // The first part with content wins for each body type. The test is on emptiness, so an empty
    // first text/plain part leaves the place open for a later one.
    if (type == "text/html" && m.HTML.empty()) {
      m.HTML = std::move(content);
    } else if (type == "text/plain" && m.Text.empty()) {
      m.Text = std::move(content);
    } else if (type == "text/calendar" && !m.Calendar) {
      std::string method = base::ToUpperAscii(part.Param("method"));
      // The calendar text is searched only when the header names no method, and this has to happen
      // before `content` is moved away below.
      if (method.empty()) method = provider::MethodFromICS(content);
      m.Calendar = provider::CalendarPart{std::move(method), std::move(content), ""};
    } else if (!part.ContentID().empty()) {
      m.Attachments.push_back(AttachmentOf(part, std::to_string(number), content.size()));
    }
    return false;
  });

  m.HasAttachments = std::any_of(m.Attachments.begin(), m.Attachments.end(),
                                 [](const provider::Attachment& a) { return !a.InlineOnly(); });
  // Runs after the walk because it needs the final Text and HTML.
  m.Snippet = sanitize::Snippet(m.Text, m.HTML);
  return m;
}

base::Result<AttachmentContent> attachmentPartByIndex(std::string_view raw,
                                                      std::string_view part_number) {
  MessageReader message = TRY(ReadTop(raw));
  // The outer optional tells a number that matched no part from a part that was found but gave an
  // error.
  std::optional<base::Result<AttachmentContent>> found;
  walkParts(message, [&](int number, const MessagePart& part) {
    if (!IsDecimalPartNumber(part_number, number)) return false;
    if (part.Inline() && part.ContentID().empty()) {
      found = base::Errorf("imap: part %s of message is not an attachment", part_number);
      return true;
    }
    base::Result<std::string> content = part.Content();
    if (!content) {
      found = base::Errorf("imap: read attachment part %s: %w", part_number, content.error());
      return true;
    }
    // Built before the next line moves `content` away, since it needs the size.
    provider::Attachment a = AttachmentOf(part, part_number, content->size());
    found = AttachmentContent{std::move(a), std::move(*content)};
    return true;
  });
  if (!found) return base::Errorf("imap: message has no part %s", part_number);
  return std::move(*found);
}

}  // namespace varlo::imapprovider
