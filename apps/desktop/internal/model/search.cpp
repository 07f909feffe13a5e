#include "internal/model/search.h"

#include <algorithm>

#include "internal/base/utf8.h"
#include "internal/model/json_support_impl.h"

namespace varlo::model {
namespace {

// Go's unicode.IsSpace: the Latin-1 spaces plus the White_Space property.
bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The byte offset of the first white-space rune at or after `from`, or npos.
size_t FindSpace(std::string_view s, size_t from = 0) {
  for (size_t i = from; i < s.size();) {
    size_t width = 0;
    char32_t r = base::DecodeUtf8(s, i, &width);
    if (IsSpace(r)) return i;
    i += width;
  }
  return std::string_view::npos;
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t width = 0;
    if (!IsSpace(base::DecodeUtf8(s, start, &width))) break;
    start += width;
  }
  // The end of the last rune that is not white space.
  size_t end = start;
  for (size_t i = start; i < s.size();) {
    size_t width = 0;
    char32_t r = base::DecodeUtf8(s, i, &width);
    i += width;
    if (!IsSpace(r)) end = i;
  }
  return s.substr(start, end - start);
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
  if (!j.is_null()) j.get_to(v.value);
}
void from_json(const nlohmann::ordered_json& j, SearchField& v) {
  if (!j.is_null()) j.get_to(v.value);
}

std::pair<std::string, std::string> SplitFieldQuery(const SearchField& field,
                                                    std::string_view query) {
  std::string_view q = TrimSpace(query);
  if (field != kSearchFieldFrom && field != kSearchFieldTo) return {std::string(q), ""};
  if (q.starts_with('"')) {
    size_t close = q.find('"', 1);
    if (close == std::string_view::npos) return {std::string(TrimSpace(q.substr(1))), ""};
    return {std::string(TrimSpace(q.substr(1, close - 1))),
            std::string(TrimSpace(q.substr(close + 1)))};
  }
  size_t space = FindSpace(q);
  if (space == std::string_view::npos) return {std::string(q), ""};
  return {std::string(q.substr(0, space)), std::string(TrimSpace(q.substr(space)))};
}

std::string JoinFieldQuery(std::string_view value, std::string_view rest) {
  std::string unquoted(value);
  std::erase(unquoted, '"');
  std::string_view v = TrimSpace(unquoted);
  std::string_view r = TrimSpace(rest);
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
