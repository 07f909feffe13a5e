/*
 * Decodes in one pass from left to right and drops the partial output as soon as an escape fails.
 */
#include "internal/base/qencoding.h"

#include "internal/base/text.h"

namespace varlo::base {

std::optional<std::string> DecodeQEncoding(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '_') {
      out.push_back(' ');
    } else if (c == '=') {
      // Both digits must lie inside the input: for "=4", i + 2 equals the size of 2, so it is
      // refused.
      if (i + 2 >= in.size()) return std::nullopt;
      int hi = HexDigitValue(in[i + 1]);
      int lo = HexDigitValue(in[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace varlo::base
