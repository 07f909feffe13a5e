/*
 * Reduces a selector to one lookup name in two passes: the first finds where the last compound
 * starts, the second picks from it an id before a class before a type name. Both track quotes and
 * bracket depth, so the name in ":not(.x)" is not taken. Where the text cannot be read with
 * certainty the key is empty, which costs a full match but loses none.
 */
#include "internal/cssinline/inliner/subjectkey.h"

namespace varlo::inliner {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || static_cast<unsigned char>(c) >= 0x80;
}

size_t NameEnd(std::string_view s, size_t i) {
  while (i < s.size() && IsNameChar(s[i])) ++i;
  return i;
}

}  // namespace

SubjectKey SubjectKeyOf(std::string_view sel) {
  // An escaped name would be cut short: ".a\:b" would give class "a" and wrongly exclude elements
  // of class "a:b".
  if (sel.find('\\') != std::string_view::npos || sel.find("/*") != std::string_view::npos) {
    return {};
  }
  while (!sel.empty() && IsSpace(sel.back())) sel.remove_suffix(1);

  // Find where the last compound starts: after the last combinator outside
  // brackets, parentheses and strings.
  int depth = 0;
  char quote = 0;
  size_t start = 0;
  for (size_t i = 0; i < sel.size(); ++i) {
    const char c = sel[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '(' || c == '[') {
      ++depth;
    } else if (c == ')' || c == ']') {
      --depth;
    } else if (depth == 0) {
      // Only a bar outside brackets is a namespace; the one in "[lang|=en]" sits at depth 1 and
      // does no harm.
      if (c == ',' || c == '|') return {};
      // For "h1 ~ p" start moves to 3, 4 and then 5, where "p" begins.
      if (IsSpace(c) || c == '>' || c == '+' || c == '~') start = i + 1;
    }
  }
  if (depth != 0 || quote != 0) return {};

  const std::string_view compound = sel.substr(start);
  SubjectKey type, cls;
  if (!compound.empty() && IsNameChar(compound[0]) && compound[0] != '-') {
    type = {SubjectKey::Kind::kType, LowerAscii(compound.substr(0, NameEnd(compound, 0)))};
  }
  depth = 0;
  for (size_t i = 0; i < compound.size(); ++i) {
    const char c = compound[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '(' || c == '[') {
      ++depth;
    } else if (c == ')' || c == ']') {
      --depth;
    } else if (depth == 0 && (c == '#' || c == '.')) {
      size_t end = NameEnd(compound, i + 1);
      if (end == i + 1) return {};
      std::string name = LowerAscii(compound.substr(i + 1, end - i - 1));
      // An id wins at once, even after a class; of several classes the first is kept.
      if (c == '#') return {SubjectKey::Kind::kId, std::move(name)};
      if (cls.kind == SubjectKey::Kind::kNone) cls = {SubjectKey::Kind::kClass, std::move(name)};
      // The loop's own increment then lands on the first character after the name.
      i = end - 1;
    }
  }
  if (cls.kind != SubjectKey::Kind::kNone) return cls;
  return type;
}

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace varlo::inliner
