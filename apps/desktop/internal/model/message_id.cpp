#include "internal/model/message_id.h"

#include "internal/base/text.h"

namespace varlo::model {
namespace {

// What an input longer than any header line could be is not read at all.
constexpr size_t kMaxInputBytes = 4 * kMaxMessageIDBytes;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// RFC 5322 atext.
bool IsAtext(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

bool IsDotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '.') {
      if (s[i + 1] == '.') return false;
    } else if (!IsAtext(s[i])) {
      return false;
    }
  }
  return true;
}

// `id` without comments and without white space outside quoted strings;
// quoted strings are copied with their quotes and escapes.
std::string StripCFWS(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  int depth = 0;
  bool quoted = false;
  for (size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    if (depth > 0) {
      if (c == '\\') {
        ++i;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        --depth;
      }
      continue;
    }
    if (quoted) {
      out.push_back(c);
      if (c == '\\' && i + 1 < id.size()) {
        out.push_back(id[++i]);
      } else if (c == '"') {
        quoted = false;
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
      out.push_back(c);
    } else if (c == '(') {
      depth = 1;
    } else if (!IsSpace(c)) {
      out.push_back(c);
    }
  }
  return out;
}

// The text between the angle brackets: leading "<" dropped, cut at the
// first ">" outside a quoted string.
std::string_view Unbracket(std::string_view s) {
  while (!s.empty() && s.front() == '<') s.remove_prefix(1);
  bool quoted = false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (quoted && s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      quoted = !quoted;
    } else if (!quoted && s[i] == '>') {
      return s.substr(0, i);
    }
  }
  return s;
}

// A quoted local part that needs no quotes, written without them.
std::string Unquote(std::string_view s) {
  if (!s.starts_with('"')) return std::string(s);
  std::string inner;
  size_t i = 1;
  for (; i < s.size() && s[i] != '"'; ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    inner.push_back(s[i]);
  }
  if (i >= s.size() || !IsDotAtom(inner)) return std::string(s);
  return inner + std::string(s.substr(i + 1));
}

}  // namespace

std::string NormalizeMessageID(std::string_view id) {
  if (id.size() > kMaxInputBytes) return "";
  std::string out = Unquote(Unbracket(StripCFWS(id)));
  if (out.size() > kMaxMessageIDBytes) return "";
  return out;
}

bool SameMessageID(std::string_view a, std::string_view b) {
  std::string na = NormalizeMessageID(a);
  return !na.empty() && base::EqualFoldAscii(na, NormalizeMessageID(b));
}

}  // namespace varlo::model
