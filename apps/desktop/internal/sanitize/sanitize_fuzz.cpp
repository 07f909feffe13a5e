// Runs the tokenizer-driven sanitiser and the pipeline over arbitrary input.
// Any crash, hang or sanitizer report is a bug; so is display output that
// changes when sanitised again, or a normalisation that skips its parse and
// differs from the one that parses, or a shared parse of the first three
// steps that differs from the chained steps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/html/dom.h"
#include "internal/html/serialize.h"
#include "internal/sanitize/pipeline.h"
#include "internal/sanitize/snippet.h"

namespace {

// The input parsed and serialised again; empty when it does not parse.
std::string Reserialised(std::string_view html) {
  auto doc = varlo::html::Parse(html);
  return doc ? varlo::html::Serialize((*doc)->root()) : std::string();
}

}  // namespace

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
    // The shared parse of the first three steps must give what the chained
    // steps give wherever the chain's extra parse-serialise round trips
    // change nothing.
    std::string inlined = varlo::sanitize::InlineStyleSheets(in);
    std::string chained =
        varlo::sanitize::NormalizeURLs(varlo::sanitize::NormalizeInlineStyles(inlined));
    if (varlo::sanitize::prepareForSanitizer(in) != chained) {
      std::string base = inlined != in ? inlined : Reserialised(in);
      if (!base.empty() && Reserialised(base) == base) std::abort();
    }
  }
  return 0;
}
