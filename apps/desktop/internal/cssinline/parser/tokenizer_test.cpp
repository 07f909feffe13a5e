/*
 * Checks the tokenizer by itself, without the parser. A helper flattens the token stream into
 * "KIND:text" strings, so the table can compare whole streams, including where a malformed token
 * stops and scanning resumes. The other tests call Next directly to check positions, the repeated
 * final token and the text used in error messages.
 */
#include "internal/cssinline/parser/tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varlo::parser {
namespace {

// "KIND:text" for every token up to and including the end or error token.
std::vector<std::string> Tokens(std::string_view in) {
  Tokenizer t(in);
  std::vector<std::string> out;
  // Every token before the last covers at least one byte, so size + 1 rounds are enough. The
  // bound, slightly above that, makes a tokenizer that stops advancing fail the comparison instead
  // of hanging the test.
  for (size_t guard = 0; guard <= in.size() + 2; ++guard) {
    Token tok = t.Next();
    out.push_back(std::string(TokenKindName(tok.kind)) + ":" + std::string(tok.text));
    if (tok.kind == TokenKind::kEOF || tok.kind == TokenKind::kError) break;
  }
  return out;
}

TEST(Tokenizer, KindsAndTextAsWritten) {
  using V = std::vector<std::string>;
  struct Case {
    std::string in;
    V want;
  } cases[] = {
      {"a.b-c{}", {"IDENT:a", "CHAR:.", "IDENT:b-c", "CHAR:{", "CHAR:}", "EOF:"}},
      {"@media -x", {"ATKEYWORD:@media", "S: ", "IDENT:-x", "EOF:"}},
      {"@ #fff #-1 # ",
       {"CHAR:@", "S: ", "HASH:#fff", "S: ", "HASH:#-1", "S: ", "CHAR:#", "S: ", "EOF:"}},
      {"12 .5 1.5em 50% 5. -3",
       {"NUMBER:12", "S: ", "NUMBER:.5", "S: ", "DIMENSION:1.5em", "S: ", "PERCENTAGE:50%",
        "S: ", "NUMBER:5", "CHAR:.", "S: ", "CHAR:-", "NUMBER:3", "EOF:"}},
      {"'a\\'b' \"x\\\ny\"", {"STRING:'a\\'b'", "S: ", "STRING:\"x\\\ny\"", "EOF:"}},
      {"'open\nx", {"BAD_STRING:'open", "S:\n", "IDENT:x", "EOF:"}},
      {"\"end\\", {"BAD_STRING:\"end\\", "EOF:"}},
      {"url( 'a b' ) URL(x.png)", {"URI:url( 'a b' )", "S: ", "URI:URL(x.png)", "EOF:"}},
      {"url(a b)", {"BAD_URI:url(a ", "IDENT:b", "CHAR:)", "EOF:"}},
      {"url('a'x)", {"BAD_URI:url('a'", "IDENT:x", "CHAR:)", "EOF:"}},
      {"rgb(1,2)", {"FUNCTION:rgb(", "NUMBER:1", "CHAR:,", "NUMBER:2", "CHAR:)", "EOF:"}},
      {"U+00?? u+0-7F u",
       {"UNICODE-RANGE:U+00??", "S: ", "UNICODE-RANGE:u+0-7F", "S: ", "IDENT:u", "EOF:"}},
      {"<!-- --> -->x", {"CDO:<!--", "S: ", "CDC:-->", "S: ", "CDC:-->", "IDENT:x", "EOF:"}},
      {"~=|=^=$=*=*",
       {"INCLUDES:~=", "DASHMATCH:|=", "PREFIXMATCH:^=", "SUFFIXMATCH:$=", "SUBSTRINGMATCH:*=",
        "CHAR:*", "EOF:"}},
      {"/* c */a/*", {"COMMENT:/* c */", "IDENT:a", "ERROR:/*"}},
      {"\\31 0x \\\n", {"IDENT:\\31 0x", "S: ", "CHAR:\\", "S:\n", "EOF:"}},
      {"caf\xc3\xa9:\xe2\x9c\x93", {"IDENT:caf\xc3\xa9", "CHAR::", "IDENT:\xe2\x9c\x93", "EOF:"}},
      {"\xEF\xBB\xBF"
       "a",
       {"BOM:\xEF\xBB\xBF", "IDENT:a", "EOF:"}},
      {"a\xEF\xBB\xBF", {"IDENT:a\xEF\xBB\xBF", "EOF:"}},  // a mark later on is just text
      {"", {"EOF:"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Tokens(c.in), c.want) << c.in;
}

TEST(Tokenizer, LinesAndColumns) {
  Tokenizer t("a\r\n  b\xc3\xa9 c\fd");
  struct Want {
    std::string_view text;
    int line, column;
  } want[] = {{"a", 1, 1}, {"\r\n  ", 1, 2}, {"b\xc3\xa9", 2, 3}, {" ", 2, 5},
              {"c", 2, 6}, {"\f", 2, 7},     {"d", 3, 1},         {"", 3, 2}};
  for (const auto& w : want) {
    Token tok = t.Next();
    EXPECT_EQ(tok.text, w.text);
    EXPECT_EQ(tok.line, w.line) << w.text;
    EXPECT_EQ(tok.column, w.column) << w.text;
  }
}

TEST(Tokenizer, EndAndErrorRepeatAndDescribe) {
  Tokenizer t("x /* never closed, with a long tail");
  // These two calls drop "x" and the space, so the third meets the comment.
  t.Next();
  t.Next();
  Token err = t.Next();
  EXPECT_EQ(err.kind, TokenKind::kError);
  EXPECT_EQ(t.Next().kind, TokenKind::kError);
  // Exactly 20 characters are kept, up to "wit", and the dots follow the closing quote.
  EXPECT_EQ(err.String(), R"(ERROR (line 1, column 3): "/* never closed, wit"...)");

  Tokenizer end("}");
  EXPECT_EQ(end.Next().String(), R"(CHAR (line 1, column 1): "}")");
  EXPECT_EQ(end.Next().kind, TokenKind::kEOF);
  // The second call at the end must give the end token again.
  EXPECT_EQ(end.Next().kind, TokenKind::kEOF);
}

}  // namespace
}  // namespace varlo::parser
