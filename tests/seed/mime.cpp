/*
 * Turns a tree of parts and a list of ready-made header lines into the raw text of one mail
 * message. Text starts as UTF-8; body text gets uniform CRLF line ends, is converted to its part's
 * charset through iconv, and only then gets its transfer encoding. Headers and addresses take a
 * separate path, in which non-ASCII text becomes encoded words before the caller hands it over as
 * a header value. Boundaries come from a caller-supplied key and the part's place in the tree, so
 * equal input gives equal output.
 */
#include "tests/seed/mime.h"

#include <errno.h>
#include <iconv.h>

#include <cstdio>

#include "internal/base/base64.h"
#include "internal/base/format.h"

namespace varlo::seed {

namespace {

bool IsASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// An empty charset counts as UTF-8, so such text skips iconv altogether.
bool IsUTF8(std::string_view charset) {
  return charset == "UTF-8" || charset == "utf-8" || charset.empty();
}

// Splits UTF-8 text into pieces of at most `max_chars` characters.
std::vector<std::string> SplitChars(std::string_view text, size_t max_chars) {
  std::vector<std::string> pieces;
  std::string cur;
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // A byte of the form 10xxxxxx continues a character, so a piece is closed only at a lead byte
    // and no character is cut in two.
    if ((c & 0xC0) != 0x80 && chars == max_chars) {
      pieces.push_back(std::move(cur));
      cur.clear();
      chars = 0;
    }
    if ((c & 0xC0) != 0x80) ++chars;
    cur += text[i];
  }
  if (!cur.empty()) pieces.push_back(std::move(cur));
  return pieces;
}

std::string Base64Lines(std::string_view bytes) {
  std::string encoded = base::EncodeBase64(bytes);
  std::string out;
  for (size_t i = 0; i < encoded.size(); i += 76) {
    out += encoded.substr(i, 76);
    out += "\r\n";
  }
  return out;
}

std::string QuotedPrintable(std::string_view bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  size_t col = 0;
  auto emit = [&](std::string_view piece) {
    // The limit is 75 so that the soft break's "=" still fits in a 76-character line. An escape is
    // emitted whole: at column 73 its three characters would reach 76, so the break goes in front
    // of it.
    if (col + piece.size() > 75) {
      out += "=\r\n";
      col = 0;
    }
    out += piece;
    col += piece.size();
  };
  for (size_t i = 0; i < bytes.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '\n') {
      out += "\r\n";
      col = 0;
      continue;
    }
    if (c == '\r') continue;
    // A space or tab at the end of a line may be stripped in transit, so there it is written as
    // =20 or =09.
    bool before_break = i + 1 == bytes.size() || bytes[i + 1] == '\n' || bytes[i + 1] == '\r';
    bool plain = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !before_break);
    if (plain) {
      char s[1] = {static_cast<char>(c)};
      emit(std::string_view(s, 1));
    } else {
      char s[3] = {'=', kHex[c >> 4], kHex[c & 15]};
      emit(std::string_view(s, 3));
    }
  }
  return out;
}

// Drops each CR and writes each LF as CRLF, so mixed line ends come out uniform and existing CRLFs
// aren't doubled. The result ends in CRLF, even for empty text.
std::string CRLF(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 40);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') continue;
    if (text[i] == '\n') {
      out += "\r\n";
    } else {
      out += text[i];
    }
  }
  if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) out += "\r\n";
  return out;
}

// RFC 2231: filename*=UTF-8''percent-encoded.
std::string FilenameParam(std::string_view name, std::string_view key) {
  if (IsASCII(name)) {
    std::string escaped;
    for (char c : name) {
      if (c == '"' || c == '\\') escaped += '\\';
      escaped += c;
    }
    return base::Sprintf("; %s=\"%s\"", key, escaped);
  }
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = base::Sprintf("; %s*=UTF-8''", key);
  for (unsigned char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
        c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// "=_" can't occur in base64 or in this quoted-printable output, where "=" is followed by a hex
// digit or a line break. The "=" is also why the boundary parameter must be quoted.
std::string Boundary(uint64_t key, int depth) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "=_seed_%016llx_%d", static_cast<unsigned long long>(key), depth);
  return buf;
}

base::Status WritePart(std::string& out, const Part& p, uint64_t key, int depth) {
  if (!p.Children.empty()) {
    std::string boundary = Boundary(key, depth);
    out += "Content-Type: " + p.Type + "; boundary=\"" + boundary + "\"" + p.Params + "\r\n\r\n";
    out += "This is a multi-part message in MIME format.\r\n";
    int n = 0;
    for (const Part& child : p.Children) {
      out += "\r\n--" + boundary + "\r\n";
      // Numbers the parts of the tree: the root is 1, its children 9, 10 and so on, and the
      // children of 9 start at 73. Numbers stay distinct while no part has more than eight
      // children.
      TRY(WritePart(out, child, key, depth * 8 + (++n)));
    }
    // The CRLF before a delimiter belongs to the delimiter, not to the content of the part above
    // it.
    out += "\r\n--" + boundary + "--\r\n";
    return base::Ok();
  }
  bool text = p.Type.starts_with("text/");
  std::string bytes = p.Body;
  out += "Content-Type: " + p.Type;
  if (text) {
    std::string charset = p.Charset.empty() ? "UTF-8" : p.Charset;
    // Line ends are settled while the text is still UTF-8, before its bytes depend on the charset.
    bytes = TRY(FromUTF8(CRLF(p.Body), charset));
    out += "; charset=\"" + charset + "\"";
  }
  if (!p.Filename.empty()) out += FilenameParam(p.Filename, "name");
  out += p.Params + "\r\n";
  std::string encoding = p.Encoding.empty() ? (text ? "7bit" : "base64") : p.Encoding;
  out += "Content-Transfer-Encoding: " + encoding + "\r\n";
  if (!p.ContentID.empty()) out += "Content-ID: <" + p.ContentID + ">\r\n";
  if (!p.Disposition.empty()) {
    out += "Content-Disposition: " + p.Disposition;
    if (!p.Filename.empty()) out += FilenameParam(p.Filename, "filename");
    out += "\r\n";
  }
  out += "\r\n";
  if (encoding == "base64") {
    out += Base64Lines(bytes);
  } else if (encoding == "quoted-printable") {
    out += QuotedPrintable(bytes);
    out += "\r\n";
  } else {
    out += bytes;  // already CRLF
  }
  return base::Ok();
}

}  // namespace

base::Result<std::string> FromUTF8(std::string_view text, std::string_view charset) {
  if (IsUTF8(charset)) return std::string(text);
  iconv_t cd = iconv_open(std::string(charset).c_str(), "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    return base::Errorf("seed: convert to %s: charset not available", charset);
  }
  // Four output bytes for each input byte, plus room for shift sequences; the unused tail is cut
  // off at the end.
  std::string out(text.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(text.data());
  size_t in_left = text.size();
  char* dst = out.data();
  size_t out_left = out.size();
  size_t rc = iconv(cd, &in, &in_left, &dst, &out_left);
  // The call without input writes whatever returns a stateful charset such as ISO-2022-JP to its
  // initial state.
  if (rc != static_cast<size_t>(-1)) rc = iconv(cd, nullptr, nullptr, &dst, &out_left);
  // Saved first because iconv_close may change errno.
  int err = errno;
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1)) {
    return base::Errorf("seed: convert to %s: %s", charset,
                        err == EILSEQ ? "character not in charset" : "conversion failed");
  }
  out.resize(out.size() - out_left);
  return out;
}

base::Result<std::string> EncodeHeader(std::string_view text, std::string_view charset) {
  if (IsASCII(text)) return std::string(text);
  std::string cs = charset.empty() ? "UTF-8" : std::string(charset);
  std::string out;
  // Ten characters make at most 40 bytes in any of the corpus's charsets, so
  // each word stays within the 75-character limit.
  for (const std::string& piece : SplitChars(text, 10)) {
    // Each piece is converted by itself, so every encoded word can be decoded alone. Forty bytes
    // make 56 base64 characters; with 7 of framing, 12 remain for the charset name.
    std::string bytes = TRY(FromUTF8(piece, cs));
    // Readers drop the white space between adjacent encoded words, so the fold adds no space to
    // the text.
    if (!out.empty()) out += "\r\n ";
    out += "=?" + cs + "?B?" + base::EncodeBase64(bytes) + "?=";
  }
  return out;
}

base::Result<std::string> FormatAddress(const Person& p, std::string_view charset) {
  if (p.Name.empty()) return p.Email;
  // Must come before the quoting below, since an encoded word isn't recognised inside a quoted
  // string.
  if (!IsASCII(p.Name)) return TRY(EncodeHeader(p.Name, charset)) + " <" + p.Email + ">";
  bool special = p.Name.find_first_of("()<>[]:;@\\,.\"'") != std::string::npos;
  if (!special) return p.Name + " <" + p.Email + ">";
  std::string quoted = "\"";
  for (char c : p.Name) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\" <" + p.Email + ">";
}

base::Result<std::string> FormatAddressList(const std::vector<Person>& people,
                                            std::string_view charset) {
  std::string out;
  for (const Person& p : people) {
    if (!out.empty()) out += ",\r\n ";
    out += TRY(FormatAddress(p, charset));
  }
  return out;
}

// Header values are written as given, so they must already be encoded and folded. No blank line
// follows MIME-Version because the root part's own headers continue the block, and WritePart ends
// it.
base::Result<std::string> WriteMessage(
    const std::vector<std::pair<std::string, std::string>>& headers, const Part& root,
    uint64_t boundary_key) {
  std::string out;
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  out += "MIME-Version: 1.0\r\n";
  TRY(WritePart(out, root, boundary_key, 1));
  return out;
}

}  // namespace varlo::seed
