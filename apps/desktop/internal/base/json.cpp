/*
 * Turns JSON values into compact text and text back into values. Writing walks the value
 * recursively and appends to a single output string, with separate steps for escaping strings and
 * shortening floating-point numbers. Reading bounds the nesting, repairs invalid UTF-8 and then
 * hands the text to the nlohmann parser, whose exceptions become Error values before they can
 * reach the caller.
 */
#include "internal/base/json.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "internal/base/format.h"
#include "internal/base/utf8.h"

namespace varlo::base {
namespace {

// Deeper nesting than this is refused before parsing, as Go's decoder does,
// so hostile input cannot exhaust the stack of the recursive writer.
constexpr int kMaxDepth = 10000;

// Printable ASCII written as it is.
bool PlainByte(unsigned char b) {
  // The range takes in DEL (0x7f), which goes out unescaped; bytes from 0x80 on are left to the
  // UTF-8 step.
  return b >= 0x20 && b < 0x80 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
}

void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  out.reserve(out.size() + s.size() + 2);
  size_t i = 0;
  while (i < s.size()) {
    // Runs that need no escape go in whole: a file's base64 is megabytes
    // of them, and a byte at a time costs seconds.
    size_t run = i;
    while (run < s.size() && PlainByte(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (b < 0x20 || b == '<' || b == '>' || b == '&') {
            out += "\\u00";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    size_t width = 0;
    char32_t r = DecodeUtf8(s, i, &width);
    // A real U+FFFD decodes to the same code point but is three bytes wide, so the width tells it
    // from a bad byte and it is copied unchanged below.
    if (r == kInvalidRune && width == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, width));
    }
    i += width;
  }
  out += '"';
}

void AppendFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  double abs = std::fabs(f);
  // Zero is below 1e-6 too, but has to stay in fixed form and print as 0.
  bool exp = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back to the same double.
  // Fixed form is used only from 1e-6 up to 1e21, so its text stays well within 64 bytes.
  auto res = std::to_chars(buf, buf + sizeof buf, f,
                           exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, res.ptr - buf);
  std::string s(text);
  if (exp) {
    // Go writes "1e-7", not "1e-07".
    size_t n = s.size();
    // In "1e-07" the character before the last is a padding zero, and erasing it leaves "1e-7";
    // "1e-10" has a 1 there and stays.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s.erase(n - 2, 1);
    }
  }
  out += s;
}

void Append(std::string& out, const nlohmann::ordered_json& v) {
  using T = nlohmann::ordered_json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
    case T::binary:
      out += "null";
      return;
    case T::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case T::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    // Unsigned values need their own branch, since those above INT64_MAX would come out negative
    // through int64_t.
    case T::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return;
    case T::number_float:
      AppendFloat(out, v.get<double>());
      return;
    case T::string:
      AppendString(out, v.get_ref<const std::string&>());
      return;
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        Append(out, e);
      }
      out += ']';
      return;
    }
    case T::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        AppendString(out, it.key());
        out += ':';
        Append(out, it.value());
      }
      out += '}';
      return;
    }
  }
}

// Counts open brackets outside strings without checking that they pair up, which is left to the
// parser. Level 10000 still passes and level 10001 is refused.
bool TooDeep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string. A backslash as the last
        // byte moves i past the end, which simply stops the loop.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// The library's message without its "[json.exception.x.nnn] " tag.
std::string_view StripTag(const char* what) {
  // The result points into the exception's own text, so it must be used or copied while the
  // exception is alive.
  std::string_view s(what);
  if (s.starts_with("[json.exception.")) {
    size_t end = s.find("] ");
    if (end != std::string_view::npos) s.remove_prefix(end + 2);
  }
  return s;
}

}  // namespace

std::string EncodeJSON(const nlohmann::ordered_json& value) {
  std::string out;
  Append(out, value);
  return out;
}

Result<nlohmann::ordered_json> ParseJSON(std::string_view text) {
  if (TooDeep(text)) return Error::New("json: exceeded max depth");
  // Go's decoder reads invalid UTF-8 inside strings as U+FFFD instead of
  // refusing the whole document; do the same so one bad byte loses nothing.
  std::string repaired;
  if (!IsValidUtf8(text)) {
    repaired = ToValidUtf8(text);
    // The text now views the repaired copy, which is why that string is declared outside this
    // block. Error offsets count bytes of the copy, so they can differ from positions in the
    // caller's text.
    text = repaired;
  }
  try {
    return nlohmann::ordered_json::parse(text.begin(), text.end());
  } catch (const nlohmann::ordered_json::parse_error& e) {
    std::string_view what = StripTag(e.what());
    // The parser counts bytes from 1, so a position beyond the size means the input ran out: empty
    // text fails at byte 1, which is greater than 0.
    if (e.byte > text.size() || what.find("unexpected end of input") != std::string_view::npos) {
      return ErrUnexpectedEndOfJSON;
    }
    // Makes the position zero-based: in "[1,}" the brace is byte 4 and is reported as offset 3.
    size_t offset = e.byte > 0 ? e.byte - 1 : 0;
    return Errorf("json: invalid syntax at offset %d", offset);
  } catch (const std::exception& e) {
    return json_internal::ConversionError(e);
  }
}

namespace json_internal {

Error ConversionError(const std::exception& e) { return Errorf("json: %s", StripTag(e.what())); }

}  // namespace json_internal

}  // namespace varlo::base
