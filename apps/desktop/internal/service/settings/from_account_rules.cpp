// The from-account rule methods of Settings and the pattern rules they
// enforce.
#include <string>

#include "internal/base/text.h"
#include "internal/repo/text.h"
#include "internal/service/settings/settings.h"

namespace varlo::service {

const base::Error errInvalidFromPattern =
    base::Error::New("enter an email address or a domain, such as name@example.com or example.com");

// Splits the domain at its dots and needs at least two labels. "example.com" has two and passes,
// "localhost" has one and fails, and "a..com" or "example.com." fails on an empty label.
bool validDomain(std::string_view domain) {
  int labels = 0;
  size_t start = 0;
  while (true) {
    size_t dot = domain.find('.', start);
    std::string_view label =
        domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The empty check must come first, because front() and back() are undefined on an empty view.
    if (label.empty() || label.find('@') != std::string_view::npos || label.front() == '-' ||
        label.back() == '-') {
      return false;
    }
    ++labels;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return labels >= 2;
}

// Trims, lowercases and drops one leading '@', so " @Example.COM " becomes "example.com" and equal
// rules share one stored form.
base::Result<std::string> normalizeFromAccountPattern(std::string_view text) {
  std::string pattern = repo::ToLower(base::TrimUnicodeSpace(text));
  if (pattern.starts_with('@')) pattern.erase(0, 1);
  if (pattern.find_first_of(" \t\r\n<>,;\"") != std::string::npos) return errInvalidFromPattern;
  size_t at = pattern.find('@');
  if (at == std::string::npos) {
    if (validDomain(pattern)) return pattern;
    return errInvalidFromPattern;
  }
  if (at > 0 && validDomain(std::string_view(pattern).substr(at + 1))) return pattern;
  return errInvalidFromPattern;
}

base::Result<std::vector<model::FromAccountRule>> Settings::ListFromAccountRules() {
  return fromAccountRules_.List(ctx());
}

// Returns the rule in its stored form, which may differ from the text given.
base::Result<model::FromAccountRule> Settings::SetFromAccountRule(std::string_view pattern,
                                                                  std::string_view account_id) {
  std::string normalized = TRY(normalizeFromAccountPattern(pattern));
  std::string account(base::TrimUnicodeSpace(account_id));
  if (account.empty()) return base::Error::New("select an account");
  TRY(fromAccountRules_.Set(ctx(), normalized, account));
  return model::FromAccountRule{normalized, account};
}

// Blank input succeeds without touching the store. The pattern is not validated here.
base::Status Settings::RemoveFromAccountRule(std::string_view pattern) {
  std::string normalized = repo::ToLower(base::TrimUnicodeSpace(pattern));
  if (normalized.empty()) return base::Ok();
  return fromAccountRules_.Remove(ctx(), normalized);
}

}  // namespace varlo::service
