/*
 * Turns two kinds of server text into usable values: a mailbox hierarchy delimiter, and header
 * text holding MIME encoded words. DecodeEncodedWords scans left to right and hands each "=?" to
 * DecodeWord, which undoes the B or Q encoding and converts the charset to UTF-8. Text that merely
 * resembles an encoded word is kept as it is, while one that cannot be decoded fails the whole
 * call.
 */
#include "internal/imap/imapclient/readers.h"

#include <optional>
#include <string_view>

#include "internal/base/format.h"
#include "internal/base/qencoding.h"
#include "internal/base/text.h"
#include "internal/base/utf8.h"

namespace varlo::imapclient {

using base::Errorf;

base::Result<char32_t> ExpectDelim(imapwire::Decoder& dec) {
  std::string s;
  if (dec.Quoted(&s)) {
    size_t width = 0;
    char32_t r = s.empty() ? base::kInvalidRune : base::DecodeUtf8(s, 0, &width);
    // An invalid rune of width 1 marks a malformed byte; the same rune properly encoded is wider
    // and is accepted.
    if (s.empty() || width != s.size() || (r == base::kInvalidRune && width == 1))
      return base::Error::New("mailbox delimiter must be a single rune");
    return r;
  }
  if (!dec.ExpectNIL()) return dec.Failure();
  return char32_t{0};
}

namespace {

base::Result<std::string> DecodeB(std::string_view in) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos) return base::Error::New("illegal base64 data");
    // "TWE=" gives "Ma": after two letters 12 bits yield 'M' and leave 4, the third makes 10,
    // yielding 'a', and the last 2 bits are dropped. Old high bits may shift out of acc
    // harmlessly.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// Tells the caller to keep the text literally instead of failing.
const base::Error kNotAWord = base::Error::New("not an encoded word");

// One encoded word at the start of `s`: its decoded text and length.
base::Result<std::pair<std::string, size_t>> DecodeWord(std::string_view s) {
  // The caller has matched "=?", so the charset starts at 2. In "=?utf-8?Q?a?=" q1 is 7, the
  // payload starts at 10, end is 11 and the length is 13.
  size_t q1 = s.find('?', 2);
  if (q1 == std::string_view::npos || q1 + 2 >= s.size() || s[q1 + 2] != '?')
    return kNotAWord;
  size_t end = s.find("?=", q1 + 3);
  if (end == std::string_view::npos) return kNotAWord;
  std::string charset = base::ToLowerAscii(s.substr(2, q1 - 2));
  if (size_t star = charset.find('*'); star != std::string::npos) charset.resize(star);  // RFC 2231 language
  char enc = base::ToUpperAscii(s[q1 + 1]);
  std::string_view payload = s.substr(q1 + 3, end - q1 - 3);
  std::string raw;
  if (enc == 'B') {
    raw = TRY(DecodeB(payload));
  } else if (enc == 'Q') {
    std::optional<std::string> q = base::DecodeQEncoding(payload);
    if (!q) return base::Error::New("bad Q encoding");
    raw = std::move(*q);
  } else {
    return kNotAWord;
  }
  std::string text;
  if (charset == "utf-8" || charset == "us-ascii") {
    text = base::ToValidUtf8(raw);
  } else if (charset == "iso-8859-1" || charset == "latin1") {
    // Latin-1 byte values equal their code points; unsigned char keeps those from 0x80 up
    // positive.
    for (unsigned char c : raw) base::AppendUtf8(text, c);
  } else {
    return Errorf("mime: unhandled charset %q", charset);
  }
  return std::pair<std::string, size_t>(std::move(text), end + 2);
}

}  // namespace

base::Result<std::string> DecodeEncodedWords(std::string_view text) {
  std::string out;
  size_t i = 0;
  bool last_was_word = false;
  std::string pending_space;
  while (i < text.size()) {
    if (text.compare(i, 2, "=?") == 0) {
      auto word = DecodeWord(text.substr(i));
      if (word) {
        // White space between two adjacent encoded words is dropped, as RFC 2047 demands, but kept
        // after ordinary text.
        if (!last_was_word) out += pending_space;
        pending_space.clear();
        out += word->first;
        i += word->second;
        last_was_word = true;
        continue;
      }
      if (!base::Is(word.error(), kNotAWord)) return word.error();
    }
    char c = text[i++];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      pending_space += c;
      continue;
    }
    out += pending_space;
    pending_space.clear();
    out += c;
    last_was_word = false;
  }
  out += pending_space;
  return out;
}

}  // namespace varlo::imapclient
