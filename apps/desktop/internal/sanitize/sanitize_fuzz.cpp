// Runs the tokenizer-driven sanitiser and the pipeline over arbitrary input.
// Any crash, hang or sanitizer report is a bug; so is display output that
// changes when sanitised again, or a normalisation that skips its parse and
// differs from the one that parses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/sanitize/pipeline.h"
#include "internal/sanitize/snippet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string once = varlo::sanitize::HTML(in);
  if (varlo::sanitize::HTML(once) != once) std::abort();
  (void)varlo::sanitize::Snippet(in, in);
  (void)varlo::sanitize::Snippet("", in);
  if (size < 4096) {
    std::string s = varlo::sanitize::NormalizeURLs(varlo::sanitize::NormalizeInlineStyles(in));
    (void)varlo::sanitize::HTML(s);
    // Skipping the parse where the tokenizer shows nothing changes must not
    // change the result.
    if (varlo::sanitize::NormalizeInlineStyles(in) !=
            varlo::sanitize::normalizeInlineStylesParsed(in) ||
        varlo::sanitize::NormalizeURLs(in) != varlo::sanitize::normalizeURLsParsed(in)) {
      std::abort();
    }
  }
  return 0;
}
