#include "internal/compose/encoding.h"

#include "internal/base/base64.h"
#include "internal/base/text.h"
#include "internal/base/utf8.h"

namespace varlo::compose {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr size_t kQPLineMax = 76;

// Content of one encoded word: 75 characters less "=?utf-8?q?" and "?=".
constexpr size_t kMaxWordContent = 75 - 10 - 2;
// Bytes whose base64 fits in one word's content.
constexpr size_t kMaxBase64Bytes = kMaxWordContent / 4 * 3;

bool NeedsEncoding(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < ' ' || c > '~') && c != '\t') return true;
  }
  return false;
}

bool QLiteral(unsigned char c) { return c >= '!' && c <= '~' && c != '=' && c != '?' && c != '_'; }

void AppendQ(std::string& out, std::string_view s) {
  for (unsigned char c : s) {
    if (c == ' ') {
      out += '_';
    } else if (QLiteral(c)) {
      out += static_cast<char>(c);
    } else {
      out += '=';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 15];
    }
  }
}

size_t RuneWidth(std::string_view s, size_t i) {
  size_t width = 1;
  base::DecodeUtf8(s, i, &width);
  return width;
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

std::string FormatWithParams(std::string out, const std::map<std::string, std::string>& params);

}  // namespace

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
    line += '=';
    line += kUpperHex[c >> 4];
    line += kUpperHex[c & 15];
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

std::string EncodeWordsQ(std::string_view text) {
  if (!NeedsEncoding(text)) return std::string(text);
  std::string out = "=?utf-8?q?";
  size_t current = 0;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t width = 1, encoded_len = 1;
    if (!(c >= ' ' && c <= '~' && c != '=' && c != '?' && c != '_')) {
      width = RuneWidth(text, i);
      encoded_len = 3 * width;
    }
    if (current + encoded_len > kMaxWordContent) {
      out += "?= =?utf-8?q?";
      current = 0;
    }
    AppendQ(out, text.substr(i, width));
    current += encoded_len;
    i += width;
  }
  out += "?=";
  return out;
}

std::string EncodeWordsB(std::string_view text) {
  if (!NeedsEncoding(text)) return std::string(text);
  std::string out = "=?utf-8?b?";
  if ((text.size() + 2) / 3 * 4 <= kMaxWordContent) {
    out += base::EncodeBase64(text);
    out += "?=";
    return out;
  }
  size_t current = 0, last = 0;
  for (size_t i = 0; i < text.size();) {
    size_t width = RuneWidth(text, i);
    if (current + width <= kMaxBase64Bytes) {
      current += width;
    } else {
      out += base::EncodeBase64(text.substr(last, i - last));
      out += "?= =?utf-8?b?";
      last = i;
      current = width;
    }
    i += width;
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

namespace {

std::string FormatWithParams(std::string out, const std::map<std::string, std::string>& params) {
  for (const auto& [name, value] : params) {
    if (!IsToken(name)) return "";
    out += "; ";
    out += base::ToLowerAscii(name);
    bool extended = false;
    for (unsigned char c : value) {
      // Control characters (tab included) and non-ASCII bytes cannot stand
      // in a quoted string safely, so they go percent-encoded.
      if (c < ' ' || c >= 0x7F) extended = true;
    }
    if (extended) {
      out += "*=utf-8''";
      for (unsigned char c : value) {
        if (c <= ' ' || c >= 0x7F || c == '*' || c == '\'' || c == '%' || !IsTokenChar(c)) {
          out += '%';
          out += kUpperHex[c >> 4];
          out += kUpperHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
      }
      continue;
    }
    out += '=';
    if (IsToken(value)) {
      out += value;
      continue;
    }
    out += '"';
    for (char c : value) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out;
}

}  // namespace
}  // namespace varlo::compose
