/*
 * Lower-cases UTF-8 text in one pass, changing ASCII letters directly and sending every other code
 * point through ICU.
 */
#include "internal/repo/text.h"

#include <unicode/uchar.h>

#include "internal/base/utf8.h"

namespace varlo::repo {

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
      ++i;
      continue;
    }
    // The decoder reports how many bytes it used, and the index advances by that.
    size_t width = 0;
    char32_t r = base::DecodeUtf8(s, i, &width);
    i += width;
    base::AppendUtf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))));
  }
  return out;
}

}  // namespace varlo::repo
