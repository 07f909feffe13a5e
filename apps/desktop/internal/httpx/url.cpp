/*
 * Turns text and parameter lists into URL text and back, and resolves addresses into the parts a
 * request needs. Escaping runs through one byte-wise encoder whose query and path forms differ
 * only in how a space is written; WithQuery reaches it through EncodeParams. ParseQuery goes the
 * other way, splitting before it decodes. ParseURL leaves the grammar to base::ParseURL and adds
 * its own demands for a scheme and a host.
 */
#include "internal/httpx/url.h"

#include "internal/base/text.h"
#include "internal/base/url.h"

namespace varlo::httpx {
namespace {

bool Unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string Escape(std::string_view s, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (Unreserved(c)) {
      out.push_back(c);
    } else if (c == ' ' && space_as_plus) {
      out.push_back('+');
    } else {
      // char may be signed, so without the cast a byte such as 0xC3 could turn negative and index
      // outside kHex. With it, 0xC3 gives "%C3".
      auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

// Stops at the first bad escape and leaves the text decoded so far in *out, so callers must
// discard it on false.
bool Unescape(std::string_view s, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out->push_back(' ');
    } else if (s[i] == '%') {
      // Both digits must lie inside the text: for "%4", i is 0 and the size 2, so it is refused
      // before s[2] is read.
      if (i + 2 >= s.size()) return false;
      int hi = base::HexDigitValue(s[i + 1]);
      int lo = base::HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out->push_back(s[i]);
    }
  }
  return true;
}

}  // namespace

std::string QueryEscape(std::string_view s) { return Escape(s, true); }

std::string PathEscape(std::string_view s) { return Escape(s, false); }

std::string EncodeParams(const Params& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(k);
    out.push_back('=');
    out += QueryEscape(v);
  }
  return out;
}

std::string WithQuery(std::string_view base, const Params& params) {
  std::string out(base);
  if (params.empty()) return out;
  out.push_back(base.find('?') == std::string_view::npos ? '?' : '&');
  out += EncodeParams(params);
  return out;
}

std::optional<std::string> ParamValue(const Params& params, std::string_view key) {
  for (const auto& [k, v] : params) {
    if (k == key) return v;
  }
  return std::nullopt;
}

Params ParseQuery(std::string_view query) {
  if (size_t q = query.find('?'); q != std::string_view::npos) query.remove_prefix(q + 1);
  if (size_t h = query.find('#'); h != std::string_view::npos) query = query.substr(0, h);
  Params out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    // Splitting precedes decoding, so an escaped "%26" or "%3D" stays inside its key or value.
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string key;
    std::string value;
    // Without "=", eq is npos and the whole part becomes the key: "flag" yields {"flag", ""}.
    if (!Unescape(part.substr(0, eq), &key)) continue;
    if (eq != std::string_view::npos && !Unescape(part.substr(eq + 1), &value)) continue;
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

std::optional<ParsedURL> ParseURL(std::string_view ref, std::string_view base) {
  // An address that names its scheme must give its host after exactly two
  // slashes: "http:///x" and "http:/x" name no host.
  auto names_host = [](std::string_view text, const base::URL& u) {
    // A relative reference passes here and has to gain its host from the base.
    if (u.scheme.empty()) return true;
    std::string_view rest = text.substr(text.find(':') + 1);
    return rest.starts_with("//") && rest.size() > 2 && rest[2] != '/' && rest[2] != '\\';
  };
  auto target = base::ParseURL(ref);
  // The raw text is checked before resolution, so "http:x" is refused even when a base could lend
  // it a host.
  if (!target || !names_host(ref, *target)) return std::nullopt;
  if (!base.empty()) {
    auto from = base::ParseURL(base);
    if (!from || !names_host(base, *from)) return std::nullopt;
    target = from->ResolveReference(*target);
  }
  // Given no base, "/relative" arrives here without a scheme and is refused.
  if (target->scheme.empty() || target->host.empty() || !target->opaque.empty()) {
    return std::nullopt;
  }
  std::string host = target->Hostname();
  if (host.empty()) return std::nullopt;
  return ParsedURL{target->String(), target->scheme, std::move(host)};
}

}  // namespace varlo::httpx
