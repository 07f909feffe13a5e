#include "internal/compose/encoding.h"

#include <algorithm>
#include <string>
#include <vector>

#include "internal/base/base64.h"
#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/base/utf8.h"

namespace varlo::compose {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr size_t kQPLineMax = 76;

constexpr std::string_view kQPrefix = "=?utf-8?q?";
constexpr std::string_view kBPrefix = "=?utf-8?b?";
// "=?utf-8?q?" and "?=" around the content of one word.
constexpr size_t kWordFrame = 10 + 2;
constexpr size_t kMaxWordContent = kMaxEncodedWord - kWordFrame;
// Bytes whose base64 fits in one word's content.
constexpr size_t kMaxBase64Bytes = kMaxWordContent / 4 * 3;

// RFC 5322 line limits: 78 in general, 76 where an encoded word stands
// (RFC 2047).
constexpr size_t kMaxLine = 78;
constexpr size_t kMaxEncodedLine = 76;
// A parameter on a continuation line of its own: a blank before it and a
// semicolon after it.
constexpr size_t kMaxParamSegment = kMaxLine - 2;

bool IsControl(char32_t r) { return r < ' ' || (r >= 0x7F && r <= 0x9F); }

std::string Clean(std::string_view s, bool filename) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t width = 1;
    char32_t r = base::DecodeUtf8(s, i, &width);
    if (r == base::kInvalidRune && width == 1) {
      base::AppendUtf8(out, base::kInvalidRune);
    } else if (IsControl(r) && (filename || r != '\t')) {
      if (filename) {
        out += '_';
      } else {
        base::AppendUtf8(out, base::kInvalidRune);
      }
    } else {
      out.append(s.substr(i, width));
    }
    i += width;
  }
  return out;
}

void AppendHex(std::string& out, char prefix, unsigned char c) {
  out += prefix;
  out += kUpperHex[c >> 4];
  out += kUpperHex[c & 15];
}

// Characters a Q-encoded word may hold as they are: in unstructured text
// anything printable but "=", "?" and "_"; in a phrase only the few RFC 2047
// section 5 (3) allows, so a quote or backslash can never end up literal.
bool TextLiteral(unsigned char c) {
  return c >= '!' && c <= '~' && c != '=' && c != '?' && c != '_';
}

bool PhraseLiteral(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '!' ||
         c == '*' || c == '+' || c == '-' || c == '/';
}

size_t RuneWidth(std::string_view s, size_t i) {
  size_t width = 1;
  base::DecodeUtf8(s, i, &width);
  return width;
}

std::string EncodeQ(std::string_view text, bool (*literal)(unsigned char), size_t first_max) {
  std::string out(kQPrefix);
  size_t room = first_max > kWordFrame ? first_max - kWordFrame : 0;
  size_t current = 0;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t width = 1, encoded_len = 1;
    if (c != ' ' && !literal(c)) {
      width = RuneWidth(text, i);
      encoded_len = 3 * width;
    }
    if (current > 0 && current + encoded_len > room) {
      out += "?= ";
      out += kQPrefix;
      current = 0;
      room = kMaxWordContent;
    }
    for (unsigned char b : text.substr(i, width)) {
      if (b == ' ') {
        out += '_';
      } else if (literal(b)) {
        out += static_cast<char>(b);
      } else {
        AppendHex(out, '=', b);
      }
    }
    current += encoded_len;
    i += width;
  }
  out += "?=";
  return out;
}

bool IsTokenChar(unsigned char c) {
  if (c <= ' ' || c >= 0x7F) return false;
  static constexpr std::string_view kTSpecials = "()<>@,;:\\\"/[]?=";
  return kTSpecials.find(static_cast<char>(c)) == std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// RFC 2231 attribute-char: a token character that is not "*", "'" or "%".
bool IsAttributeChar(unsigned char c) {
  return IsTokenChar(c) && c != '*' && c != '\'' && c != '%';
}

bool IsPrintableAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c < ' ' || c > '~') return false;
  }
  return true;
}

std::string PercentEncode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (IsAttributeChar(c)) {
      out += static_cast<char>(c);
    } else {
      AppendHex(out, '%', c);
    }
  }
  return out;
}

void AppendParam(std::string& out, std::string_view name, std::string_view raw) {
  std::string value = base::ToValidUtf8(raw);
  if (IsPrintableAscii(value) && value.find("=?") == std::string::npos) {
    std::string segment(name);
    segment += '=';
    bool bare = IsToken(value) && std::all_of(value.begin(), value.end(),
                                              [](unsigned char c) { return IsAttributeChar(c); });
    segment += bare ? value : QuoteString(value);
    if (segment.size() <= kMaxParamSegment) {
      out += "; " + segment;
      return;
    }
  }
  std::string whole = std::string(name) + "*=utf-8''" + PercentEncode(value);
  if (whole.size() <= kMaxParamSegment) {
    out += "; " + whole;
    return;
  }
  // Continuations, each a whole number of characters: readers that decode
  // every section on its own still see valid UTF-8.
  size_t section = 0;
  std::string segment = std::string(name) + "*0*=utf-8''";
  bool has_content = false;
  for (size_t i = 0; i < value.size();) {
    size_t width = RuneWidth(value, i);
    std::string encoded = PercentEncode(value.substr(i, width));
    if (has_content && segment.size() + encoded.size() > kMaxParamSegment) {
      out += "; " + segment;
      segment = base::Sprintf("%s*%d*=", name, ++section);
    }
    segment += encoded;
    has_content = true;
    i += width;
  }
  out += "; " + segment;
}

std::string FormatWithParams(std::string out, const std::map<std::string, std::string>& params) {
  for (const auto& [name, value] : params) {
    if (!IsToken(name)) return "";
    AppendParam(out, base::ToLowerAscii(name), value);
  }
  return out;
}

}  // namespace

std::string QuoteString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string CleanHeaderText(std::string_view text) { return Clean(text, false); }

std::string CleanFilename(std::string_view name) { return Clean(name, true); }

bool NeedsEncoding(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < ' ' || c > '~') && c != '\t') return true;
  }
  return s.find("=?") != std::string_view::npos;
}

std::string EncodeQuotedPrintable(std::string_view text) {
  std::string out;
  std::string line;  // the current output line, without its break
  auto flush_line = [&](bool soft) {
    out += line;
    if (soft) out += '=';
    out += "\r\n";
    line.clear();
  };
  auto encode_byte = [&](unsigned char c) {
    if (kQPLineMax - 1 - line.size() < 3) flush_line(true);
    AppendHex(line, '=', c);
  };
  // A blank or tab left at the end of a line would be lost in transport.
  auto encode_trailing_space = [&]() {
    if (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
      unsigned char c = static_cast<unsigned char>(line.back());
      line.pop_back();
      encode_byte(c);
    }
  };
  bool after_cr = false;
  for (unsigned char c : text) {
    if (c == '\n' || c == '\r') {
      if (after_cr && c == '\n') {
        after_cr = false;
        continue;
      }
      after_cr = c == '\r';
      encode_trailing_space();
      out += line;
      out += "\r\n";
      line.clear();
      continue;
    }
    after_cr = false;
    if ((c >= '!' && c <= '~' && c != '=') || c == ' ' || c == '\t') {
      if (line.size() == kQPLineMax - 1) flush_line(true);
      line += static_cast<char>(c);
    } else {
      encode_byte(c);
    }
  }
  encode_trailing_space();
  out += line;
  return out;
}

std::string EncodeBase64Wrapped(std::string_view content) {
  std::string encoded = base::EncodeBase64(content);
  std::string out;
  out.reserve(encoded.size() + encoded.size() / 76 * 2 + 2);
  for (size_t i = 0; i < encoded.size(); i += 76) {
    out.append(encoded, i, 76);
    out += "\r\n";
  }
  return out;
}

std::string EncodeWordsQ(std::string_view text, size_t first_max) {
  return EncodeQ(text, TextLiteral, first_max);
}

std::string EncodePhraseQ(std::string_view text) {
  return EncodeQ(text, PhraseLiteral, kMaxEncodedWord);
}

std::string EncodeWordsB(std::string_view text) {
  std::string out(kBPrefix);
  if ((text.size() + 2) / 3 * 4 <= kMaxWordContent) {
    out += base::EncodeBase64(text);
    out += "?=";
    return out;
  }
  // Each word ends at a character's end after a multiple of three bytes: a
  // word without "=" padding. Readers such as GMime join the payloads of
  // adjacent words before decoding them, and padding in the middle ends the
  // text there. Where the characters leave no such end (one ASCII letter
  // before three-byte ones), the text goes out as Q words, which join
  // safely and hold any character in a phrase.
  size_t last = 0;     // start of the current word
  size_t padless = 0;  // latest character end after a multiple of 3 bytes
  for (size_t i = 0; i < text.size();) {
    size_t width = RuneWidth(text, i);
    if (i + width - last > kMaxBase64Bytes && i > last) {
      // The characters after the cut start the next word.
      if (padless <= last) return EncodePhraseQ(text);
      size_t at = padless;
      out += base::EncodeBase64(text.substr(last, at - last));
      out += "?= ";
      out += kBPrefix;
      last = padless = i = at;
      continue;
    }
    i += width;
    if ((i - last) % 3 == 0) padless = i;
  }
  out += base::EncodeBase64(text.substr(last));
  out += "?=";
  return out;
}

std::string FormatMediaType(std::string_view type,
                            const std::map<std::string, std::string>& params) {
  size_t slash = type.find('/');
  if (slash == std::string_view::npos) return "";
  std::string_view major = type.substr(0, slash), minor = type.substr(slash + 1);
  if (!IsToken(major) || !IsToken(minor)) return "";
  return FormatWithParams(base::ToLowerAscii(type), params);
}

std::string FormatDisposition(std::string_view disposition,
                              const std::map<std::string, std::string>& params) {
  if (!IsToken(disposition)) return "";
  return FormatWithParams(base::ToLowerAscii(disposition), params);
}

std::string FoldHeader(std::string_view name, std::string_view value, HeaderKind kind) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  bool quoted = false;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (kind == HeaderKind::kStructured) {
      if (quoted && c == '\\') {
        ++i;
        continue;
      }
      if (c == '"') quoted = !quoted;
    }
    if (c == ' ' && !quoted) {
      pieces.push_back(value.substr(start, i - start));
      start = i + 1;
    }
  }
  pieces.push_back(value.substr(start));

  auto limit = [](bool encoded) { return encoded ? kMaxEncodedLine : kMaxLine; };
  std::string out(name);
  out += ':';
  size_t line = out.size();
  bool line_encoded = false, line_has_piece = false;
  for (std::string_view piece : pieces) {
    bool encoded = piece.find("=?") != std::string_view::npos;
    // An empty piece is a second blank in a row: folding there would leave a
    // line of white space only.
    if (!piece.empty() && line + 1 + piece.size() > limit(line_encoded || encoded) &&
        (line_has_piece || 1 + piece.size() <= limit(encoded))) {
      out += "\r\n";
      line = 0;
      line_encoded = false;
    }
    out += ' ';
    out += piece;
    line += 1 + piece.size();
    line_encoded = line_encoded || encoded;
    line_has_piece = true;
  }
  out += "\r\n";
  return out;
}

}  // namespace varlo::compose
