/*
 * Builds css rules and declarations by recursive descent with one token of look-ahead: Peek fills
 * next_ and Shift empties it. ParseRules and ParseAtRule call each other for nested blocks, with
 * embed_level_ counting the open ones, while other blocks go to ParseDeclarationBlock. Preludes
 * and values are joined from token texts, so their inner spelling is kept. The parsing loops stop
 * at a tokenizer error just as at the end of input, so CheckTokenizerError has to follow them to
 * tell the two apart.
 */
#include "internal/cssinline/parser/parser.h"

#include <string>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/text.h"

namespace varlo::parser {
namespace {

constexpr auto IsSpace = base::IsAsciiSpace;
constexpr auto Trim = base::TrimAsciiSpace;
constexpr char LowerAscii(char c) { return base::ToLowerAscii(c); }

// Removes a trailing "\s*!important\s*" (any case) from `value`; tells
// whether it was there.
bool StripImportant(std::string& value) {
  static constexpr std::string_view kMarker = "!important";
  size_t end = value.size();
  while (end > 0 && IsSpace(value[end - 1])) --end;
  if (end < kMarker.size()) return false;
  size_t start = end - kMarker.size();
  for (size_t i = 0; i < kMarker.size(); ++i) {
    if (LowerAscii(value[start + i]) != kMarker[i]) return false;
  }
  while (start > 0 && IsSpace(value[start - 1])) --start;
  // Cuts the blanks before the marker too: "red !important " becomes "red".
  value.resize(start);
  return true;
}

// Splits a selector list at its top-level commas: a comma inside a string,
// parentheses or brackets (an attribute value, :not(...)) belongs to its
// selector.
std::vector<std::string> SplitSelectors(std::string_view prelude) {
  // Empty pieces are kept: "a,,b" gives three selectors, and an empty prelude gives one empty
  // selector.
  std::vector<std::string> out;
  int depth = 0;
  char quote = 0;
  size_t start = 0;
  for (size_t i = 0; i < prelude.size(); ++i) {
    const char c = prelude[i];
    if (quote != 0) {
      if (c == '\\') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    switch (c) {
      case '\\':
        ++i;
        break;
      case '"':
      case '\'':
        quote = c;
        break;
      case '(':
      case '[':
        ++depth;
        break;
      case ')':
      case ']':
        // A stray closer leaves the depth at 0, so later commas still split.
        if (depth > 0) --depth;
        break;
      case ',':
        if (depth == 0) {
          out.emplace_back(Trim(prelude.substr(start, i - start)));
          start = i + 1;
        }
        break;
      default:
        break;
    }
  }
  out.emplace_back(Trim(prelude.substr(std::min(start, prelude.size()))));
  return out;
}

base::Error Unexpected(char c, const Token& t) {
  return base::Error::New(base::Sprintf("Unexpected %c character: %s", c, t.String()));
}

}  // namespace

base::Result<css::Stylesheet> Parse(std::string_view text) {
  Parser p(text);
  return p.ParseStylesheet();
}

base::Result<std::vector<css::Declaration>> ParseDeclarations(std::string_view text) {
  Parser p(text);
  return p.ParseDeclarationList();
}

// The reference points into next_ and is good only until the next Shift.
const Token& Parser::Peek() {
  if (!next_) next_ = tokenizer_.Next();
  return *next_;
}

Token Parser::Shift() {
  Peek();
  Token t = *next_;
  next_.reset();
  return t;
}

// The error or end token is never shifted, so it stays in next_ and every caller on the way out
// sees it again.
bool Parser::Parsable() {
  TokenKind k = Peek().kind;
  return k != TokenKind::kError && k != TokenKind::kEOF;
}

bool Parser::Ignorable() {
  TokenKind k = Peek().kind;
  return k == TokenKind::kS || k == TokenKind::kComment || k == TokenKind::kCDO ||
         k == TokenKind::kCDC;
}

base::Status Parser::CheckTokenizerError() {
  if (Peek().kind == TokenKind::kError) {
    return base::Error::New(base::Sprintf("Tokenizer error: %s", Peek().String()));
  }
  return base::Ok();
}

base::Result<css::Stylesheet> Parser::ParseStylesheet() {
  if (Peek().kind == TokenKind::kBOM) Shift();
  css::Stylesheet sheet;
  sheet.Rules = TRY(ParseRules(/*top_level=*/true));
  TRY(CheckTokenizerError());
  return sheet;
}

base::Result<std::vector<css::Declaration>> Parser::ParseDeclarationList() {
  if (Peek().kind == TokenKind::kBOM) Shift();
  auto decls = TRY(ParseDeclarationBlock());
  TRY(CheckTokenizerError());
  return decls;
}

// The top level never opens a block: a "{" there is a block without a
// selector and fails in ParseQualifiedRule.
base::Result<std::vector<css::Rule>> Parser::ParseRules(bool top_level) {
  std::vector<css::Rule> rules;
  bool in_block = false;
  if (!top_level && Peek().IsChar('{')) {
    // Checked before the block is opened, so 64 blocks may be open at once and the next "{" fails.
    if (embed_level_ >= kMaxEmbedLevel) {
      return base::Error::New(base::Sprintf("Nesting too deep: %s", Peek().String()));
    }
    Shift();
    in_block = true;
    ++embed_level_;
  }
  while (Parsable()) {
    if (Ignorable()) {
      Shift();
      continue;
    }
    if (Peek().IsChar('}')) {
      if (!in_block) return Unexpected('}', Peek());
      Shift();
      --embed_level_;
      break;
    }
    css::Rule rule = TRY(ParseRule());
    // Set after ParseRule returns, when a closed inner block has already lowered embed_level_
    // again; the rule thus gets the level it stands at, not that of its contents.
    rule.EmbedLevel = embed_level_;
    rules.push_back(std::move(rule));
  }
  // The end of input closes an open block without error: "@media screen{p{x:1}" parses.
  TRY(CheckTokenizerError());
  return rules;
}

base::Result<css::Rule> Parser::ParseRule() {
  if (Peek().kind == TokenKind::kAtKeyword) return ParseAtRule();
  return ParseQualifiedRule();
}

base::Result<css::Rule> Parser::ParseAtRule() {
  css::Rule rule;
  rule.Kind = css::RuleKind::AtRule;
  rule.Name = std::string(Shift().text);
  while (Parsable()) {
    if (Peek().IsChar(';')) {
      Shift();
      break;
    }
    if (Peek().IsChar('{')) {
      // Asked of the rule as built so far, hence after Name is set. The answer decides whether the
      // body is read as rules or as declarations.
      if (rule.EmbedsRules()) {
        rule.Rules = TRY(ParseRules(/*top_level=*/false));
      } else {
        rule.Declarations = TRY(ParseDeclarationBlock());
      }
      break;
    }
    rule.Prelude = TRY(ParsePrelude());
  }
  TRY(CheckTokenizerError());
  return rule;
}

base::Result<css::Rule> Parser::ParseQualifiedRule() {
  css::Rule rule;
  while (Parsable()) {
    // A ";" drops the text before it, because the next ParsePrelude overwrites Prelude: "a;b{x:1}"
    // gives the selector "b" alone.
    if (Peek().IsChar(';')) {
      Shift();
      continue;
    }
    if (Peek().IsChar('{')) {
      if (rule.Prelude.empty()) return Unexpected('{', Peek());
      rule.Declarations = TRY(ParseDeclarationBlock());
      break;
    }
    rule.Prelude = TRY(ParsePrelude());
  }
  TRY(CheckTokenizerError());
  // Input that ends before a "{" still gives a rule, with selectors but no declarations.
  rule.Selectors = SplitSelectors(rule.Prelude);
  return rule;
}

base::Result<std::string> Parser::ParsePrelude() {
  std::string out;
  while (Parsable() && !Peek().IsChar(';') && !Peek().IsChar('{')) out += Shift().text;
  TRY(CheckTokenizerError());
  return std::string(Trim(out));
}

base::Result<std::vector<css::Declaration>> Parser::ParseDeclarationBlock() {
  std::vector<css::Declaration> decls;
  // The brace is optional so that rule bodies and bare lists, such as a style attribute's text,
  // share this method.
  if (Peek().IsChar('{')) Shift();
  while (Parsable()) {
    if (Ignorable()) {
      Shift();
      continue;
    }
    if (Peek().IsChar('}')) {
      Shift();
      break;
    }
    decls.push_back(TRY(ParseDeclaration()));
  }
  TRY(CheckTokenizerError());
  return decls;
}

base::Result<css::Declaration> Parser::ParseDeclaration() {
  css::Declaration decl;
  bool has_property = false;
  std::string buf;
  while (Parsable()) {
    // t refers to next_, so it must not be read once Shift has run.
    const Token& t = Peek();
    if (t.IsChar(':')) {
      decl.Property = std::string(Trim(buf));
      has_property = true;
      buf.clear();
      Shift();
      continue;
    }
    if (t.IsChar(';') || t.IsChar('}')) {
      // Also reached by an empty declaration: in "color:red;;" the second ";" finds no property
      // and fails.
      if (!has_property) return Unexpected(';', t);
      decl.Important = StripImportant(buf);
      decl.Value = std::string(Trim(buf));
      // A "}" is left in place for ParseDeclarationBlock, which needs it to end the block.
      if (t.IsChar(';')) Shift();
      TRY(CheckTokenizerError());
      return decl;
    }
    buf += Shift().text;
  }
  // Value is filled only at a ";" or "}": "color:red" at the end of input yields the property with
  // an empty value. This is why terminateInlineDeclarations appends ";" to style attributes.
  TRY(CheckTokenizerError());
  return decl;
}

}  // namespace varlo::parser
