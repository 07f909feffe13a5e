// Fuzzes the tokenizer and the parse budget's stack model on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/html/complexity.h"
#include "internal/html/entities.h"
#include "internal/html/tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  varlo::html::Tokenizer t(in);
  size_t consumed = 0;
  while (t.Next()) {
    // Tokens come in source order and never overlap.
    const char* start = t.raw().data();
    if (start < in.data() + consumed || start + t.raw().size() > in.data() + in.size())
      std::abort();
    consumed = static_cast<size_t>(start - in.data()) + t.raw().size();
  }
  varlo::html::WithinParseBudget(in, 1 << 16);
  (void)varlo::html::UnescapeString(in);
  return 0;
}
