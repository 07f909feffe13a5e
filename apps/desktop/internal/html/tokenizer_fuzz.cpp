// Fuzzes the tokenizer on arbitrary bytes, alone and in the mode a tree
// builder drives (content states switched, CDATA sections read).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/html/entities.h"
#include "internal/html/tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (bool tree_mode : {false, true}) {
    varlo::html::Tokenizer t(in);
    t.set_tree_builder_mode(tree_mode);
    t.set_cdata_allowed(tree_mode);
    size_t consumed = 0;
    size_t n = 0;
    while (t.Next()) {
      // Tokens come in source order and never overlap.
      const char* start = t.raw().data();
      if (start < in.data() + consumed || start + t.raw().size() > in.data() + in.size())
        std::abort();
      consumed = static_cast<size_t>(start - in.data()) + t.raw().size();
      if (tree_mode && t.type() == varlo::html::TokenType::kStartTag && (++n % 3) == 0) {
        t.SwitchTo(static_cast<varlo::html::Tokenizer::Mode>(n % 5), t.name());
      }
    }
  }
  (void)varlo::html::UnescapeString(in);
  return 0;
}
