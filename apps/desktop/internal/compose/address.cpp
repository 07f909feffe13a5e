#include "internal/compose/address.h"

#include <string_view>

#include "internal/base/utf8.h"
#include "internal/compose/encoding.h"

namespace varlo::compose {
namespace {

// A quoted name on a folded line of 78 of its own, after a blank and before
// the blank that precedes the address.
constexpr size_t kMaxQuotedName = 78 - 1;

// RFC 5322 atext, with UTF-8 beyond ASCII allowed as RFC 6532 does.
bool IsAtext(char32_t r) {
  if (r >= 0x80) return true;
  if (r <= ' ' || r >= 0x7F) return false;
  static constexpr std::string_view kSpecials = "()<>[]:;@\\,.\"";
  return kSpecials.find(static_cast<char>(r)) == std::string_view::npos;
}

bool IsDotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (size_t i = 0; i < s.size();) {
    size_t width = 1;
    char32_t r = base::DecodeUtf8(s, i, &width);
    if (r == '.') {
      if (s[i + 1] == '.') return false;
    } else if (!IsAtext(r)) {
      return false;
    }
    i += width;
  }
  return true;
}

}  // namespace

std::string FormatAddress(const model::Address& address) {
  std::string_view email = address.Email;
  size_t at = email.rfind('@');
  std::string_view local = at == std::string_view::npos ? email : email.substr(0, at);
  std::string_view domain =
      at == std::string_view::npos ? std::string_view() : email.substr(at + 1);
  std::string mailbox = "<";
  mailbox += IsDotAtom(local) ? std::string(local) : QuoteString(local);
  mailbox += '@';
  mailbox += domain;
  mailbox += '>';
  std::string name = CleanHeaderText(address.Name);
  if (name.empty()) return mailbox;
  if (!NeedsEncoding(name)) {
    std::string quoted = QuoteString(name);
    // A quoted string has no place to fold; one too long for a line goes out
    // as encoded words, which fold between them.
    if (quoted.size() <= kMaxQuotedName) return quoted + " " + mailbox;
  }
  if (name.find_first_of("\"#$%&'(),.:;<>@[]^`{|}~") != std::string::npos) {
    return EncodeWordsB(name) + " " + mailbox;
  }
  return EncodePhraseQ(name) + " " + mailbox;
}

std::string FormatAddressList(const std::vector<model::Address>& addresses) {
  std::string out;
  for (const auto& a : addresses) {
    if (!out.empty()) out += ", ";
    out += FormatAddress(a);
  }
  return out;
}

bool UsableAddress(const model::Address& address) {
  std::string_view email = address.Email;
  size_t at = email.rfind('@');
  if (at == std::string_view::npos || !base::IsValidUtf8(email)) return false;
  std::string_view local = email.substr(0, at), domain = email.substr(at + 1);
  if (local.empty() || domain.empty()) return false;
  if (!IsDotAtom(local)) {
    // Quoted: anything but control characters survives the quoting.
    for (unsigned char c : local) {
      if ((c < ' ' && c != '\t') || c == 0x7F) return false;
    }
  }
  if (domain.front() == '[') {
    if (domain.size() < 2 || domain.back() != ']') return false;
    for (unsigned char c : domain.substr(1, domain.size() - 2)) {
      if (c < '!' || c > '~' || c == '[' || c == ']' || c == '\\') return false;
    }
    return true;
  }
  return IsDotAtom(domain);
}

}  // namespace varlo::compose
