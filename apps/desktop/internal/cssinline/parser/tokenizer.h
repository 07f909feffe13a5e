// A tokenizer for the CSS 2.1 lexical grammar (with the CSS 3 substring
// match operators), as the style-sheet parser reads it.
//
// Each token carries its kind, its text exactly as written in the source
// (quotes, "url(", the "(" of a function, comment and white-space characters
// included), and the 1-based line and column (in code points) where it
// starts. Scanning is a single forward pass without recursion. An unclosed
// comment yields an error token; after an error or the end of input every
// further call returns that same token.
//
// Thread-safety: one Tokenizer per task. It refers to the input text, which
// must outlive it and the tokens it returned.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace varlo::parser {

enum class TokenKind {
  kError,
  kEOF,
  kIdent,
  kAtKeyword,
  kString,
  kBadString,
  kHash,
  kNumber,
  kPercentage,
  kDimension,
  kURI,
  kBadURI,
  kUnicodeRange,
  kCDO,
  kCDC,
  kS,
  kComment,
  kFunction,
  kIncludes,
  kDashMatch,
  kPrefixMatch,
  kSuffixMatch,
  kSubstringMatch,
  kChar,
  kBOM,
};

// The grammar's name of the kind ("IDENT", "BAD_URI", "CHAR", ...).
std::string_view TokenKindName(TokenKind kind);

struct Token {
  TokenKind kind = TokenKind::kEOF;
  std::string_view text;
  int line = 1;
  int column = 1;

  // Description for error messages: kind, position and the quoted text
  // (long texts are cut), e.g. `CHAR (line 3, column 7): "}"`.
  std::string String() const;
  bool IsChar(char c) const { return kind == TokenKind::kChar && text.size() == 1 && text[0] == c; }
};

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view input) : in_(input) {}

  Token Next();

 private:
  Token Emit(TokenKind kind, size_t end);
  void Advance(size_t end);

  bool NameStartAt(size_t p) const;
  bool NameCharAt(size_t p) const;
  bool ValidEscapeAt(size_t p) const;
  bool IdentStartsAt(size_t p) const;
  size_t SkipEscape(size_t p) const;
  size_t SkipName(size_t p) const;
  size_t SkipWhitespace(size_t p) const;
  // End of the string starting with the quote at `p`; `*closed` tells
  // whether it ended with its closing quote.
  size_t SkipString(size_t p, bool* closed) const;
  Token ScanIdentLike();
  Token ScanURL(size_t after_paren);
  Token ScanNumeric();

  std::string_view in_;
  size_t pos_ = 0;
  int line_ = 1;
  int column_ = 1;
  bool prev_cr_ = false;
  bool done_ = false;
  Token last_;
};

}  // namespace varlo::parser
