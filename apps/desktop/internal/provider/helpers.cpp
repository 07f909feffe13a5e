/*
 * Turns names, ids, roles and calendar text taken from mail into the plain forms that can be shown
 * or compared. A display name is split into its encoded words, each undone from base64 or Q form
 * to raw bytes and then handed to ConvertToUTF8, whose table conversions go through ICU and fall
 * back to iconv when ICU cannot open the converter. The attachment check collects the ids that
 * follow "cid:" in the HTML and passes them and the attachments' own ids through NormalizeCID, so
 * both sides are compared in the same form.
 */
#include "internal/provider/helpers.h"

#include <iconv.h>
#include <unicode/ucnv.h>

#include <cerrno>

#include <optional>
#include <set>
#include <string>

#include "internal/base/base64.h"
#include "internal/base/qencoding.h"
#include "internal/base/text.h"
#include "internal/base/utf8.h"
#include "internal/provider/charset.h"

namespace varlo::provider {
namespace {

// Q-encoded words carry only printable ASCII; anything else marks a word
// that was never encoded and stays as written.
std::optional<std::string> DecodeQ(std::string_view in) {
  // The check runs on the text while it is still encoded: a raw byte 0xE9 refuses the word, but
  // "=E9" passes and becomes that byte in the decoding below.
  for (char c : in) {
    if (!((c >= ' ' && c <= '~') || c == '\n' || c == '\r' || c == '\t')) return std::nullopt;
  }
  return base::DecodeQEncoding(in);
}

bool AllSpace(std::string_view s) {
  for (char c : s) {
    if (!base::IsAsciiSpace(c)) return false;
  }
  return true;
}

// URL path-segment unescaping: every "%" must be followed by two hex digits.
std::optional<std::string> PathUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // For "%4", i + 2 equals the size of 2, so the string is refused before the digits are read
    // past its end.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = base::HexDigitValue(s[i + 1]);
    int lo = base::HexDigitValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Unescaping comes before the brackets are cut, so an id written "%3Cx%3E" loses them just as
// "<x>" does. A malformed escape is not an error: "100%" stays "100%". The result may be empty,
// which callers must check.
std::string NormalizeCID(std::string_view raw) {
  std::string_view trimmed = base::TrimAsciiSpace(raw);
  std::string id = PathUnescape(trimmed).value_or(std::string(trimmed));
  if (!id.empty() && id.front() == '<') id.erase(0, 1);
  if (!id.empty() && id.back() == '>') id.pop_back();
  return id;
}

bool EndsCIDReference(char c) {
  return c == '"' || c == '\'' || c == '>' || c == ')' || c == ' ' || c == '\t' || c == '\n' ||
         c == '\f' || c == '\r';
}

// `content` in the C library's character set `name` as UTF-8; a byte that
// does not convert becomes U+FFFD.
std::optional<std::string> IconvToUTF8(const std::string& name, std::string_view content) {
  iconv_t cd = iconv_open("UTF-8", name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  out.reserve(content.size() * 2);
  char buf[4096];
  // iconv takes a non-const pointer but only moves it along; the content is not written to.
  char* in = const_cast<char*>(content.data());
  size_t in_left = content.size();
  while (in_left > 0) {
    char* o = buf;
    size_t o_left = sizeof buf;
    // One round fills at most one buffer. E2BIG only says that buf is full: `in` and `in_left`
    // already stand past what was converted, and the next round goes on from there.
    size_t r = iconv(cd, &in, &in_left, &o, &o_left);
    // Saved before the append, whose allocation may change errno.
    int err = errno;
    out.append(buf, o - buf);
    if (r == static_cast<size_t>(-1) && err != E2BIG) {
      // An invalid sequence, or one cut off at the end: skip one byte.
      out += "\uFFFD";
      ++in;
      --in_left;
    }
  }
  char* o = buf;
  size_t o_left = sizeof buf;
  iconv(cd, nullptr, nullptr, &o, &o_left);  // the shift back to the initial state
  out.append(buf, o - buf);
  iconv_close(cd);
  return out;
}

}  // namespace

std::optional<std::string> ConvertToUTF8(std::string_view charset, std::string_view content,
                                         size_t max_bytes) {
  std::string name(charset);
  // RFC 2231 allows a language after "*".
  if (size_t star = name.find('*'); star != std::string::npos) name.resize(star);
  std::string lower = base::ToLowerAscii(name);
  if (lower == "utf-8" || lower == "utf8") return std::string(content);
  if (lower.empty() || content.size() > max_bytes) return std::nullopt;
  std::optional<Charset> cs = LookupCharset(lower);
  if (!cs) return std::nullopt;
  if (cs->kind == Charset::Kind::kReplacement) {
    // The web reads these as one replacement character: their escape
    // sequences can hide markup from a reader that decodes them differently.
    return content.empty() ? "" : "\uFFFD";
  }
  if (cs->kind == Charset::Kind::kUserDefined) {
    std::string out;
    out.reserve(content.size() * 3);
    // Bytes from 0x80 up land in the private use area: 0x80 gives U+F780 and 0xFF gives U+F7FF.
    // Each takes three bytes in UTF-8, hence the reserve.
    for (unsigned char c : content) base::AppendUtf8(out, c < 0x80 ? c : 0xF780 + c - 0x80);
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  UConverter* from = ucnv_open(cs->converter.c_str(), &status);
  if (U_FAILURE(status) || from == nullptr) {
    // The alias table knows some character sets whose tables the library
    // was built without (ISO-8859-16); the C library may carry them.
    if (from != nullptr) ucnv_close(from);
    // ICU functions return at once when handed a failed status, so the failure from ucnv_open must
    // be cleared before the name lookup.
    status = U_ZERO_ERROR;
    const char* iana = ucnv_getStandardName(cs->converter.c_str(), "IANA", &status);
    if (U_SUCCESS(status) && iana != nullptr) {
      if (auto out = IconvToUTF8(iana, content)) return out;
    }
    return IconvToUTF8(lower, content);
  }
  // Room for two UTF-16 units per input byte. If the result does not fit, ICU sets a failure
  // status and the function gives nullopt, so no shortened text is returned.
  std::u16string units(content.size() * 2 + 16, u'\0');
  int32_t n = ucnv_toUChars(from, units.data(), static_cast<int32_t>(units.size()), content.data(),
                            static_cast<int32_t>(content.size()), &status);
  ucnv_close(from);
  if (U_FAILURE(status)) return std::nullopt;
  units.resize(n);
  status = U_ZERO_ERROR;
  UConverter* to = ucnv_open("UTF-8", &status);
  if (U_FAILURE(status) || to == nullptr) return std::nullopt;
  // A UTF-16 unit needs at most three bytes in UTF-8; a surrogate pair needs four for its two
  // units.
  std::string out(units.size() * 3 + 16, '\0');
  int32_t m = ucnv_fromUChars(to, out.data(), static_cast<int32_t>(out.size()), units.data(),
                              static_cast<int32_t>(units.size()), &status);
  ucnv_close(to);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(m);
  return out;
}

// Consumes `rest` from the front while `out` grows. For "=?utf-8?q?Ann?= =?utf-8?q?_Lee?=" the
// first round appends "Ann" and sets between_words; the second finds a gap of one space, drops it
// and appends " Lee", since "_" stands for a space in Q form.
std::string DecodeDisplayName(std::string_view text) {
  size_t first = text.find("=?");
  if (first == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, first));
  std::string_view rest = text.substr(first);
  bool between_words = false;
  while (true) {
    size_t start = rest.find("=?");
    if (start == std::string_view::npos) break;
    size_t cur = start + 2;
    size_t q = rest.find('?', cur);
    if (q == std::string_view::npos) break;
    std::string_view charset = rest.substr(cur, q - cur);
    cur = q + 1;
    // The encoding letter, its "?" and the closing "?=" take four bytes at least; this also makes
    // the two reads below stay in range.
    if (rest.size() < cur + 4) break;
    char encoding = rest[cur++];
    if (rest[cur] != '?') break;
    ++cur;
    // The search starts after the separator, so in "=?utf-8?q?=41?=" the "?=" made by that
    // separator and the first "=" is not taken for the end.
    size_t end_marker = rest.find("?=", cur);
    if (end_marker == std::string_view::npos) break;
    std::string_view encoded = rest.substr(cur, end_marker - cur);
    size_t end = end_marker + 2;
    std::optional<std::string> content;
    if (encoding == 'B' || encoding == 'b') {
      if (auto decoded = base::DecodeBase64(encoded)) content = std::move(*decoded);
    } else if (encoding == 'Q' || encoding == 'q') {
      content = DecodeQ(encoded);
    }
    if (!content) {
      // Not a well-formed word: keep its bytes as they are and look further.
      between_words = false;
      out.append(rest.substr(0, start + 2));
      // Dropping the "=?" makes each such round shorten `rest`, so the loop ends.
      rest.remove_prefix(start + 2);
      continue;
    }
    // White space between two encoded words is not part of the text.
    if (start > 0 && (!between_words || !AllSpace(rest.substr(0, start)))) {
      out.append(rest.substr(0, start));
    }
    std::optional<std::string> converted = ConvertToUTF8(charset, *content, 1u << 20);
    // Returns the input and throws away `out`, even when earlier words were decoded.
    if (!converted) return std::string(text);
    out += *converted;
    rest.remove_prefix(end);
    between_words = true;
  }
  // Takes the text after the last word, or an unfinished word that ended the loop, as written.
  out.append(rest);
  return out;
}

std::string MethodFromICS(std::string_view ics) {
  while (true) {
    size_t nl = ics.find('\n');
    // On the last line nl is npos, and substr then takes all that is left. Trimming also removes
    // the "\r" of a CRLF ending.
    std::string_view line = base::TrimAsciiSpace(ics.substr(0, nl));
    if (line.size() >= 7) {
      if (base::EqualFoldAscii(line.substr(0, 7), "METHOD:")) {
        return base::ToUpperAscii(base::TrimAsciiSpace(line.substr(7)));
      }
    }
    if (nl == std::string_view::npos) return "";
    ics.remove_prefix(nl + 1);
  }
}

std::string NormalizeRole(std::string_view role) {
  if (role == "junk") return "spam";
  if (role == "inbox" || role == "sent" || role == "drafts" || role == "trash" ||
      role == "archive") {
    return std::string(role);
  }
  return "custom";
}

bool HasDownloadableAttachment(std::string_view html, const std::vector<Attachment>& attachments) {
  std::set<std::string> referenced;
  // Scans the whole HTML as plain bytes without parsing tags, so a "cid:" in a style or in visible
  // text counts as a reference too.
  for (size_t i = 0; i + 4 <= html.size();) {
    if (base::EqualFoldAscii(html.substr(i, 3), "cid") && html[i + 3] == ':') {
      size_t j = i + 4;
      while (j < html.size() && !EndsCIDReference(html[j])) ++j;
      // A bare "cid:" with nothing after it names no part; the scan then moves on by one byte.
      if (j > i + 4) {
        std::string id = NormalizeCID(html.substr(i + 4, j - i - 4));
        if (!id.empty()) referenced.insert(std::move(id));
        i = j;
        continue;
      }
    }
    ++i;
  }
  for (const Attachment& a : attachments) {
    if (a.Filename.empty()) continue;
    std::string cid = NormalizeCID(a.ContentID);
    // A named part is hidden only if the HTML refers to it and it is an image. One that fails
    // either test settles the answer for the whole message.
    if (cid.empty() || !referenced.contains(cid)) return true;
    if (!base::ToLowerAscii(a.MimeType).starts_with("image/")) return true;
  }
  return false;
}

}  // namespace varlo::provider
