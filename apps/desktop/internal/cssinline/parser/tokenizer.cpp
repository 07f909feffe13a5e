/*
 * Splits CSS text into tokens that are slices of the input, neither copied nor decoded. Next looks
 * at the bytes at pos_ and tries the token forms in a fixed order, handing names, urls and numbers
 * to the Scan methods. The Skip methods change no state and only work out the index where a piece
 * ends. Emit then cuts the token and has Advance move pos_, line_ and column_ together. The byte
 * order mark, the end of input and an unclosed comment bypass Emit, and the last two set done_,
 * which freezes the tokenizer on last_.
 */
#include "internal/cssinline/parser/tokenizer.h"

#include "internal/base/format.h"
#include "internal/base/utf8.h"

namespace varlo::parser {
namespace {

bool IsWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool IsNewline(char c) { return c == '\n' || c == '\r' || c == '\f'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// The cast matters where char is signed: there the byte 0xC3 is -61 and would never compare as
// 0x80 or more.
bool IsNonAscii(char c) { return static_cast<unsigned char>(c) >= 0x80; }

// Unquoted url() characters: [!#$%&*-\[\]-~] (everything printable but
// quotes, parentheses, backslash and space).
bool IsURLChar(char c) {
  return c == '!' || c == '#' || c == '$' || c == '%' || c == '&' || (c >= '*' && c <= '[') ||
         (c >= ']' && c <= '~');
}

// Folds only A to Z, whatever the locale. The size check comes first, so b[i] stays in range.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

constexpr size_t kDescribedRunes = 20;

}  // namespace

std::string_view TokenKindName(TokenKind kind) {
  switch (kind) {
    case TokenKind::kError:
      return "ERROR";
    case TokenKind::kEOF:
      return "EOF";
    case TokenKind::kIdent:
      return "IDENT";
    case TokenKind::kAtKeyword:
      return "ATKEYWORD";
    case TokenKind::kString:
      return "STRING";
    case TokenKind::kBadString:
      return "BAD_STRING";
    case TokenKind::kHash:
      return "HASH";
    case TokenKind::kNumber:
      return "NUMBER";
    case TokenKind::kPercentage:
      return "PERCENTAGE";
    case TokenKind::kDimension:
      return "DIMENSION";
    case TokenKind::kURI:
      return "URI";
    case TokenKind::kBadURI:
      return "BAD_URI";
    case TokenKind::kUnicodeRange:
      return "UNICODE-RANGE";
    case TokenKind::kCDO:
      return "CDO";
    case TokenKind::kCDC:
      return "CDC";
    case TokenKind::kS:
      return "S";
    case TokenKind::kComment:
      return "COMMENT";
    case TokenKind::kFunction:
      return "FUNCTION";
    case TokenKind::kIncludes:
      return "INCLUDES";
    case TokenKind::kDashMatch:
      return "DASHMATCH";
    case TokenKind::kPrefixMatch:
      return "PREFIXMATCH";
    case TokenKind::kSuffixMatch:
      return "SUFFIXMATCH";
    case TokenKind::kSubstringMatch:
      return "SUBSTRINGMATCH";
    case TokenKind::kChar:
      return "CHAR";
    case TokenKind::kBOM:
      return "BOM";
  }
  // Reached only by a value outside the enumerators, since each of them returns above. Having no
  // default case lets a compiler warn when a new kind has no name here.
  return "UNKNOWN";
}

std::string Token::String() const {
  std::string shown;
  // The limit counts code points of the source text before quoting, so escapes added by Quote do
  // not use it up. The dots go outside the quotes, which tells a cut text from one that itself
  // ends in dots.
  if (base::RuneCount(text) > kDescribedRunes) {
    shown = base::Quote(base::TruncateRunes(text, kDescribedRunes)) + "...";
  } else {
    shown = base::Quote(text);
  }
  return base::Sprintf("%s (line %d, column %d): %s", TokenKindName(kind), line, column, shown);
}

// A backslash at the end of input or before a newline is not an escape. SkipEscape reads the byte
// after the backslash without a bounds check and relies on this test.
bool Tokenizer::ValidEscapeAt(size_t p) const {
  return p + 1 < in_.size() && in_[p] == '\\' && !IsNewline(in_[p + 1]);
}

bool Tokenizer::NameStartAt(size_t p) const {
  if (p >= in_.size()) return false;
  char c = in_[p];
  return c == '_' || IsLetter(c) || IsNonAscii(c) || ValidEscapeAt(p);
}

bool Tokenizer::NameCharAt(size_t p) const {
  if (p >= in_.size()) return false;
  char c = in_[p];
  return c == '-' || IsDigit(c) || NameStartAt(p);
}

// Allows one leading hyphen, which a name start must follow: "-x" passes, "-3" and "--x" do not.
bool Tokenizer::IdentStartsAt(size_t p) const {
  if (p < in_.size() && in_[p] == '-') return NameStartAt(p + 1);
  return NameStartAt(p);
}

// \\[0-9a-f]{1,6}(\r\n|[ \n\r\t\f])? or \\[^\n\r\f0-9a-f]; `p` is at a valid
// escape.
size_t Tokenizer::SkipEscape(size_t p) const {
  ++p;  // the backslash
  // Takes one byte even if it leads a multi-byte character; the callers' loops accept the
  // remaining bytes as ordinary non-ASCII text.
  if (!IsHex(in_[p])) return p + 1;
  size_t n = 0;
  while (p < in_.size() && n < 6 && IsHex(in_[p])) ++p, ++n;
  // One white-space character after the hex digits belongs to the escape, and CR LF counts as one.
  // So "\31 0x" is a single name, not a name, a space and a number.
  if (p < in_.size() && IsWhitespace(in_[p])) {
    if (in_[p] == '\r' && p + 1 < in_.size() && in_[p + 1] == '\n') return p + 2;
    return p + 1;
  }
  return p;
}

size_t Tokenizer::SkipName(size_t p) const {
  while (p < in_.size()) {
    // Tested before NameCharAt, which also accepts a backslash that starts an escape. Stepping
    // over the backslash alone would end the name too early in "a\.b".
    if (in_[p] == '\\') {
      if (!ValidEscapeAt(p)) break;
      p = SkipEscape(p);
    } else if (NameCharAt(p)) {
      ++p;
    } else {
      break;
    }
  }
  return p;
}

size_t Tokenizer::SkipWhitespace(size_t p) const {
  while (p < in_.size() && IsWhitespace(in_[p])) ++p;
  return p;
}

size_t Tokenizer::SkipString(size_t p, bool* closed) const {
  const char quote = in_[p++];
  while (p < in_.size()) {
    char c = in_[p];
    if (c == quote) {
      *closed = true;
      return p + 1;
    }
    // An unescaped newline ends the string and stays outside it, so scanning resumes there with a
    // white-space token.
    if (IsNewline(c)) break;
    if (c == '\\') {
      // This return leaves *closed as it was, so callers must pass it in as false.
      if (p + 1 >= in_.size()) return p + 1;  // a trailing backslash belongs to the bad string
      char next = in_[p + 1];
      // CR LF has to be skipped as a pair; otherwise the LF would look like an unescaped newline
      // and break the string.
      if (next == '\r' && p + 2 < in_.size() && in_[p + 2] == '\n') {
        p += 3;
      } else if (IsNewline(next)) {
        p += 2;
      } else {
        p = SkipEscape(p);
      }
      continue;
    }
    ++p;
  }
  *closed = false;
  return p;
}

void Tokenizer::Advance(size_t end) {
  for (size_t i = pos_; i < end; ++i) {
    const char c = in_[i];
    if (c == '\n') {
      // The CR of a CR LF pair has already counted the line. prev_cr_ is a member so that this
      // also holds across calls.
      if (!prev_cr_) ++line_;
      column_ = 1;
    } else if (c == '\r' || c == '\f') {
      ++line_;
      column_ = 1;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      // Continuation bytes (10xxxxxx) are left out, so columns count code points: of C3 A9, only
      // C3 adds one.
      ++column_;
    }
    prev_cr_ = c == '\r';
  }
  pos_ = end;
}

Token Tokenizer::Emit(TokenKind kind, size_t end) {
  // Built before Advance, because the token needs the position where it starts. `end` must lie
  // past pos_, or Next would return the same empty token again and again.
  Token t{kind, in_.substr(pos_, end - pos_), line_, column_};
  Advance(end);
  return t;
}

// pos_ still stands at the name, so the token includes "url(". On a mismatch the bad token ends at
// the first byte that does not fit, and the rest is scanned afresh: "url(a b)" gives "url(a ",
// then "b" and ")".
Token Tokenizer::ScanURL(size_t after_paren) {
  size_t p = SkipWhitespace(after_paren);
  if (p < in_.size() && (in_[p] == '"' || in_[p] == '\'')) {
    bool closed = false;
    size_t end = SkipString(p, &closed);
    if (!closed) return Emit(TokenKind::kBadURI, end);
    end = SkipWhitespace(end);
    if (end < in_.size() && in_[end] == ')') return Emit(TokenKind::kURI, end + 1);
    return Emit(TokenKind::kBadURI, end);
  }
  while (p < in_.size()) {
    if (in_[p] == '\\') {
      if (!ValidEscapeAt(p)) break;
      p = SkipEscape(p);
    } else if (IsURLChar(in_[p]) || IsNonAscii(in_[p])) {
      ++p;
    } else {
      break;
    }
  }
  p = SkipWhitespace(p);
  if (p < in_.size() && in_[p] == ')') return Emit(TokenKind::kURI, p + 1);
  return Emit(TokenKind::kBadURI, p);
}

Token Tokenizer::ScanIdentLike() {
  size_t start = pos_;
  size_t p = start;
  if (in_[p] == '-') ++p;
  p = SkipName(p);
  if (p < in_.size() && in_[p] == '(') {
    if (EqualFoldAscii(in_.substr(start, p - start), "url")) return ScanURL(p + 1);
    return Emit(TokenKind::kFunction, p + 1);
  }
  return Emit(TokenKind::kIdent, p);
}

// A sign is not part of the number, and a dot is taken only with a digit after it, so "5." is a
// number and a lone dot. There is no exponent form: "1e3" is a dimension with the unit "e3".
Token Tokenizer::ScanNumeric() {
  size_t p = pos_;
  while (p < in_.size() && IsDigit(in_[p])) ++p;
  if (p + 1 < in_.size() && in_[p] == '.' && IsDigit(in_[p + 1])) {
    ++p;
    while (p < in_.size() && IsDigit(in_[p])) ++p;
  }
  if (p < in_.size() && in_[p] == '%') return Emit(TokenKind::kPercentage, p + 1);
  if (IdentStartsAt(p)) {
    if (in_[p] == '-') ++p;
    return Emit(TokenKind::kDimension, SkipName(p));
  }
  return Emit(TokenKind::kNumber, p);
}

Token Tokenizer::Next() {
  if (done_) return last_;
  const size_t n = in_.size();
  if (pos_ >= n) {
    done_ = true;
    last_ = Token{TokenKind::kEOF, in_.substr(n), line_, column_};
    return last_;
  }
  // Only a mark at offset 0 is treated this way; later on, its bytes are non-ASCII and become part
  // of a name.
  if (pos_ == 0 && in_.starts_with("\xEF\xBB\xBF")) {
    Token t{TokenKind::kBOM, in_.substr(0, 3), line_, column_};
    pos_ = 3;  // the mark takes no column
    return t;
  }
  const char c = in_[pos_];
  // The zero byte stands for the end of input and matches none of the tests below.
  const char next = pos_ + 1 < n ? in_[pos_ + 1] : '\0';
  const std::string_view rest = in_.substr(pos_);

  if (IsWhitespace(c)) return Emit(TokenKind::kS, SkipWhitespace(pos_));
  if (c == '"' || c == '\'') {
    bool closed = false;
    size_t end = SkipString(pos_, &closed);
    return Emit(closed ? TokenKind::kString : TokenKind::kBadString, end);
  }
  if (c == '/' && next == '*') {
    size_t close = in_.find("*/", pos_ + 2);
    if (close == std::string_view::npos) {
      last_ = Token{TokenKind::kError, rest, line_, column_};
      done_ = true;
      return last_;
    }
    return Emit(TokenKind::kComment, close + 2);
  }
  if (IsDigit(c) || (c == '.' && IsDigit(next))) return ScanNumeric();
  if (c == '#') {
    // A hash needs just a name character, so "#-1" is one token, while "@" below needs the start
    // of an identifier.
    if (NameCharAt(pos_ + 1)) return Emit(TokenKind::kHash, SkipName(pos_ + 1));
    return Emit(TokenKind::kChar, pos_ + 1);
  }
  if (c == '@') {
    if (IdentStartsAt(pos_ + 1)) {
      size_t p = pos_ + 1;
      if (in_[p] == '-') ++p;
      return Emit(TokenKind::kAtKeyword, SkipName(p));
    }
    return Emit(TokenKind::kChar, pos_ + 1);
  }
  if (rest.starts_with("<!--")) return Emit(TokenKind::kCDO, pos_ + 4);
  if (rest.starts_with("-->")) return Emit(TokenKind::kCDC, pos_ + 3);
  if (next == '=') {
    switch (c) {
      case '~':
        return Emit(TokenKind::kIncludes, pos_ + 2);
      case '|':
        return Emit(TokenKind::kDashMatch, pos_ + 2);
      case '^':
        return Emit(TokenKind::kPrefixMatch, pos_ + 2);
      case '$':
        return Emit(TokenKind::kSuffixMatch, pos_ + 2);
      case '*':
        return Emit(TokenKind::kSubstringMatch, pos_ + 2);
      default:
        break;
    }
  }
  // Must come before the identifier test, which would take the "u" alone. The first part allows up
  // to six hex digits or question marks; a second part after a hyphen allows hex digits only.
  if ((c == 'u' || c == 'U') && next == '+' && pos_ + 2 < n &&
      (IsHex(in_[pos_ + 2]) || in_[pos_ + 2] == '?')) {
    size_t p = pos_ + 2;
    size_t count = 0;
    while (p < n && count < 6 && (IsHex(in_[p]) || in_[p] == '?')) ++p, ++count;
    if (p + 1 < n && in_[p] == '-' && IsHex(in_[p + 1])) {
      ++p;
      count = 0;
      while (p < n && count < 6 && IsHex(in_[p])) ++p, ++count;
    }
    return Emit(TokenKind::kUnicodeRange, p);
  }
  if (IdentStartsAt(pos_)) return ScanIdentLike();
  // Non-ASCII bytes start an identifier and never get here, so a CHAR token is always one ASCII
  // byte.
  return Emit(TokenKind::kChar, pos_ + 1);
}

}  // namespace varlo::parser
