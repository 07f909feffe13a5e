// Fuzz target: the CSS tokenizer and parser on arbitrary bytes.
//
// Beyond not crashing, the tokens must cover the input exactly (their texts
// concatenate to it), and every parsed sheet must print.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/cssinline/parser/parser.h"
#include "internal/cssinline/parser/tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  varlo::parser::Tokenizer tokenizer(in);
  std::string joined;
  for (;;) {
    varlo::parser::Token t = tokenizer.Next();
    joined += t.text;
    if (t.kind == varlo::parser::TokenKind::kEOF || t.kind == varlo::parser::TokenKind::kError) {
      break;
    }
    if (t.text.empty()) std::abort();  // no progress
  }
  if (joined != in) std::abort();

  if (auto sheet = varlo::parser::Parse(in)) {
    std::string printed = sheet->String();
    (void)varlo::parser::Parse(printed);
  }
  if (auto decls = varlo::parser::ParseDeclarations(in)) {
    for (const auto& d : *decls) (void)d.String();
  }
  return 0;
}
