// The style-sheet parser: reads style sheets and declaration lists into the
// model of package css, keeping preludes and values as written and checking
// only the block structure.
//
// Errors are values with the texts "Unexpected } character: %s",
// "Unexpected { character: %s", "Unexpected ; character: %s",
// "Tokenizer error: %s" and "Nesting too deep: %s", each followed by the
// offending token's description. Rule-embedding blocks nest at most
// kMaxEmbedLevel deep, which bounds the recursion of the parser and of every
// walk over the model it builds.
//
// Thread-safety: a Parser belongs to one task; the free functions may run in
// several tasks at once.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/cssinline/css/stylesheet.h"
#include "internal/cssinline/parser/tokenizer.h"

namespace varlo::parser {

inline constexpr int kMaxEmbedLevel = 64;

// Parses a whole style sheet.
base::Result<css::Stylesheet> Parse(std::string_view text);

// Parses a declaration list, with or without the surrounding braces.
base::Result<std::vector<css::Declaration>> ParseDeclarations(std::string_view text);

class Parser {
 public:
  explicit Parser(std::string_view text) : tokenizer_(text) {}

  base::Result<css::Stylesheet> ParseStylesheet();
  base::Result<std::vector<css::Declaration>> ParseDeclarationList();

 private:
  const Token& Peek();
  Token Shift();
  bool Parsable();
  bool Ignorable();
  base::Status CheckTokenizerError();

  base::Result<std::vector<css::Rule>> ParseRules(bool top_level);
  base::Result<css::Rule> ParseRule();
  base::Result<css::Rule> ParseAtRule();
  base::Result<css::Rule> ParseQualifiedRule();
  base::Result<std::string> ParsePrelude();
  base::Result<std::vector<css::Declaration>> ParseDeclarationBlock();
  base::Result<css::Declaration> ParseDeclaration();

  Tokenizer tokenizer_;
  std::optional<Token> next_;
  int embed_level_ = 0;
};

}  // namespace varlo::parser
