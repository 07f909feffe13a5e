/*
 * Validates and serialises the field a search is limited to, and turns a from/to query into a
 * value and free words and back. JoinFieldQuery puts quotes around the value so that
 * SplitFieldQuery can find its end even when it contains spaces. Both trim Unicode white space
 * from the ends of the pieces and leave inner blanks alone.
 */
#include "internal/model/search.h"

#include <algorithm>

#include "internal/base/text.h"
#include "internal/base/utf8.h"
#include "internal/model/json_support_impl.h"

namespace varlo::model {
namespace {

// The byte offset of the first white-space rune at or after `from`, or npos.
size_t FindSpace(std::string_view s, size_t from = 0) {
  for (size_t i = from; i < s.size();) {
    size_t width = 0;
    // Decoding whole runes finds multi-byte spaces such as U+3000, and the offset returned is that
    // of their first byte.
    char32_t r = base::DecodeUtf8(s, i, &width);
    if (base::IsUnicodeSpace(r)) return i;
    i += width;
  }
  return std::string_view::npos;
}

template <class J>
void WriteJSON(J& j, const SearchField& v) {
  j = v.value;
}

}  // namespace

bool SearchField::Valid() const {
  return value == kSearchFieldAll || value == kSearchFieldFrom || value == kSearchFieldTo ||
         value == kSearchFieldSubject || value == kSearchFieldBody;
}

void to_json(nlohmann::json& j, const SearchField& v) { WriteJSON(j, v); }
void to_json(nlohmann::ordered_json& j, const SearchField& v) { WriteJSON(j, v); }
void from_json(const nlohmann::json& j, SearchField& v) {
  // A JSON null leaves v as it was.
  if (!j.is_null()) j.get_to(v.value);
}
void from_json(const nlohmann::ordered_json& j, SearchField& v) {
  if (!j.is_null()) j.get_to(v.value);
}

std::pair<std::string, std::string> SplitFieldQuery(const SearchField& field,
                                                    std::string_view query) {
  std::string_view q = base::TrimUnicodeSpace(query);
  if (field != kSearchFieldFrom && field != kSearchFieldTo) return {std::string(q), ""};
  if (q.starts_with('"')) {
    size_t close = q.find('"', 1);
    if (close == std::string_view::npos)
      return {std::string(base::TrimUnicodeSpace(q.substr(1))), ""};
    // For "Ann Lee" budget, quotes included, the closing quote is at offset 8: the value is the 7
    // bytes from 1, and the rest is taken from 9.
    return {std::string(base::TrimUnicodeSpace(q.substr(1, close - 1))),
            std::string(base::TrimUnicodeSpace(q.substr(close + 1)))};
  }
  size_t space = FindSpace(q);
  if (space == std::string_view::npos) return {std::string(q), ""};
  // The rest still begins with the space that was found; trimming removes it whatever its width in
  // bytes.
  return {std::string(q.substr(0, space)), std::string(base::TrimUnicodeSpace(q.substr(space)))};
}

std::string JoinFieldQuery(std::string_view value, std::string_view rest) {
  std::string unquoted(value);
  // A quote inside the value would end it early when the text is split again.
  std::erase(unquoted, '"');
  std::string_view v = base::TrimUnicodeSpace(unquoted);
  std::string_view r = base::TrimUnicodeSpace(rest);
  if (v.empty()) return std::string(r);
  std::string out = "\"";
  out.append(v);
  out += '"';
  if (!r.empty()) {
    out += ' ';
    out.append(r);
  }
  return out;
}

}  // namespace varlo::model
