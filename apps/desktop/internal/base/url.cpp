/*
 * Splits a URL text into its parts, writes the parts back as text and resolves one URL against
 * another. ParseURL cuts off the fragment, then the scheme, the query and the authority, and what
 * is left is the path; the host, user info, path and fragment are percent-decoded, while the query
 * stays as written. Decoding can lose the original spelling, so raw_path and raw_fragment keep it
 * whenever escaping the decoded text would not give it back. URL::String and URL::ResolveReference
 * work from the escaped forms, which keeps an escaped slash apart from a real one.
 */
#include "internal/base/url.h"

#include "internal/base/text.h"

namespace varlo::base {
namespace {

// The part of the URL a byte stands in. The same byte can be plain text in one part and a
// separator in another, so escaping and decoding both depend on it.
enum class Mode { kPath, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

// RFC 3986's sub-delims, with the ':' and brackets an IP-literal host holds.
bool IsSubDelimOrHostMark(unsigned char c) {
  return c != 0 && std::string_view("!$&'()*+,;=:[]").find(static_cast<char>(c)) !=
                       std::string_view::npos;
}

// Decides for one byte whether it must be written as %XX in the given part. Anything not let
// through falls to the final return, so control bytes, spaces, '%' and every non-ASCII byte are
// escaped in all modes. Unescape and ValidEncoded use the same table to judge input, so a change
// here also changes which addresses are accepted.
bool ShouldEscape(unsigned char c, Mode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  if ((mode == Mode::kHost || mode == Mode::kZone) &&
      (IsSubDelimOrHostMark(c) || c == '<' || c == '>' || c == '"')) {
    return false;
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Mode::kPath:
          // Inside a path only '?' would end the path early; '/' is left alone because it
          // separates segments.
          return c == '?';
        case Mode::kUserPassword:
          // These four would move the points where ParseAuthority and ParseURL split the text.
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent:
          return true;
        case Mode::kFragment:
          return false;
        default:
          // For hosts and zones the marks they may hold have already returned, so what arrives
          // here, '/', '?' and '@', goes on to be escaped.
          break;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

// Decodes %XX and copies other bytes, giving nothing at all when an escape is malformed or the
// part may not hold the byte. "%41" is 4 * 16 + 1 = 65, the letter A.
std::optional<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c == '%') {
      // Two digits must follow the '%'. For "%4" the index is 0 and the size 2, so the test holds
      // and the text is refused before reading past its end.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexDigitValue(s[i + 1]);
      int lo = HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      int v = hi * 16 + lo;
      // In a host only %25 (the zone separator) and escapes of non-ASCII
      // bytes may appear.
      if (mode == Mode::kHost && hi < 8 && s.substr(i, 3) != "%25") return std::nullopt;
      // A zone may escape more than a host, but an ASCII byte only if a host could also hold it
      // bare: "%41" passes and "%20" does not.
      if (mode == Mode::kZone && v < 0x80 && s.substr(i, 3) != "%25" &&
          ShouldEscape(v, Mode::kHost)) {
        return std::nullopt;
      }
      out.push_back(static_cast<char>(v));
      i += 3;
      continue;
    }
    // Unescaped ASCII that would need escaping, such as a space, is refused in a host; bytes from
    // 0x80 up pass through.
    if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && ShouldEscape(c, mode)) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>(c));
    ++i;
  }
  return out;
}

// Works byte by byte, so a two-byte UTF-8 letter becomes two escapes. The digits are upper case,
// so a path written with "%c3" differs from this output and SetPath keeps its raw form.
std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (ShouldEscape(c, mode)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Tells whether a raw form may be written out as it stands. It is looser than ShouldEscape,
// letting through sub-delimiters, brackets and '@'. A '%' passes without a look at its digits, so
// callers must also run Unescape.
bool ValidEncoded(std::string_view s, Mode mode) {
  for (unsigned char c : s) {
    if (IsSubDelimOrHostMark(c) || c == '@' || c == '%') continue;
    if (ShouldEscape(c, mode)) return false;
  }
  return true;
}

// Takes the text from the colon on. Nothing and a lone ":" both pass; the digits are not limited
// in number or value.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Checks and decodes a host with its port, which stays part of the result. In "[fe80::1%25en0]:80"
// the zone starts at "%25", so the text is decoded in three pieces under different rules and
// joined to "[fe80::1%en0]:80". Escape later turns that '%' back into "%25".
std::optional<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!ValidOptionalPort(host.substr(close + 1))) return std::nullopt;
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), Mode::kHost);
      auto h2 = Unescape(host.substr(zone, close - zone), Mode::kZone);
      auto h3 = Unescape(host.substr(close), Mode::kHost);
      if (!h1 || !h2 || !h3) return std::nullopt;
      return *h1 + *h2 + *h3;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(colon))) return std::nullopt;
  }
  return Unescape(host, Mode::kHost);
}

// Runs on the still escaped text, hence '%' is allowed. '@' is too, because the authority is split
// at its last '@' and earlier ones belong to the user info.
bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Fills in the host before the user info is checked, so after false the URL is half filled and
// must be dropped, as ParseURL does.
bool ParseAuthority(std::string_view authority, URL& u) {
  size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return false;
  u.host = std::move(*host);
  if (at == std::string_view::npos) return true;
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return false;
  u.has_user = true;
  // The first colon splits, so "u:a:b" has the password "a:b". "u:" sets has_password with an
  // empty password, which lets String write the colon again.
  size_t colon = userinfo.find(':');
  auto name = Unescape(userinfo.substr(0, colon), Mode::kUserPassword);
  if (!name) return false;
  u.username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto pass = Unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
    if (!pass) return false;
    u.has_password = true;
    u.password = std::move(*pass);
  }
  return true;
}

bool SetPath(std::string_view p, URL& u) {
  auto path = Unescape(p, Mode::kPath);
  if (!path) return false;
  u.path = std::move(*path);
  // "/a%2Fb" decodes to "/a/b", which escapes to "/a/b" and not to the input, so the input is
  // kept. When the two agree raw_path is left untouched, not cleared.
  if (Escape(u.path, Mode::kPath) != p) u.raw_path = std::string(p);
  return true;
}

// Prefers the raw spelling, but only while it still decodes to path; if path was changed
// afterwards, the stale raw form is ignored and path is escaped afresh.
std::string EscapedPath(const URL& u) {
  if (!u.raw_path.empty() && ValidEncoded(u.raw_path, Mode::kPath)) {
    auto p = Unescape(u.raw_path, Mode::kPath);
    if (p && *p == u.path) return u.raw_path;
  }
  // Escaping would turn the lone '*' into "%2A".
  if (u.path == "*") return "*";
  return Escape(u.path, Mode::kPath);
}

std::string EscapedFragment(const URL& u) {
  if (!u.raw_fragment.empty() && ValidEncoded(u.raw_fragment, Mode::kFragment)) {
    auto f = Unescape(u.raw_fragment, Mode::kFragment);
    if (f && *f == u.fragment) return u.raw_fragment;
  }
  return Escape(u.fragment, Mode::kFragment);
}

bool HasControlByte(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Splits off "scheme:"; false when the address starts with ":".
bool GetScheme(std::string_view raw, std::string_view& scheme, std::string_view& rest) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme cannot start with a digit or mark; the text is then treated as having none.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return false;
      scheme = raw.substr(0, i);
      rest = raw.substr(i + 1);
      return true;
    }
    break;
  }
  scheme = {};
  rest = raw;
  return true;
}

}  // namespace

std::optional<URL> ParseURL(std::string_view raw) {
  std::string_view frag;
  bool has_frag = false;
  // The fragment goes first, so a '?' or ':' after the '#' is never taken for a query or scheme.
  if (size_t hash = raw.find('#'); hash != std::string_view::npos) {
    frag = raw.substr(hash + 1);
    raw = raw.substr(0, hash);
    has_frag = true;
  }
  if (HasControlByte(raw) || HasControlByte(frag)) return std::nullopt;
  URL u;
  if (raw == "*") {
    u.path = "*";
  } else {
    std::string_view scheme, rest;
    if (!GetScheme(raw, scheme, rest)) return std::nullopt;
    u.scheme = ToLowerAscii(scheme);
    size_t q = rest.find('?');
    // A '?' with nothing after it leaves raw_query empty, so a flag records it and String can
    // write it back.
    if (q != std::string_view::npos && q == rest.size() - 1) {
      u.force_query = true;
      rest = rest.substr(0, q);
    } else if (q != std::string_view::npos) {
      u.raw_query = std::string(rest.substr(q + 1));
      rest = rest.substr(0, q);
    }
    bool done = false;
    if (rest.empty() || rest[0] != '/') {
      if (!u.scheme.empty()) {
        // With a scheme but no slash, as in "mailto:a@b", the rest is kept undecoded and has no
        // host or path.
        u.opaque = std::string(rest);
        done = true;
      } else if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
        // "a_b:c" ends up here: '_' stops the scheme scan, yet the colon in the first segment
        // would make the text ambiguous.
        return std::nullopt;
      }
    }
    if (!done) {
      if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
        std::string_view authority = rest.substr(2);
        rest = {};
        if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
          rest = authority.substr(slash);
          authority = authority.substr(0, slash);
        }
        if (!ParseAuthority(authority, u)) return std::nullopt;
      } else if (!u.scheme.empty() && !rest.empty() && rest[0] == '/') {
        u.omit_host = true;
      }
      if (!SetPath(rest, u)) return std::nullopt;
    }
  }
  // An empty fragment is not recorded, so a trailing '#' does not survive a round trip.
  if (has_frag && !frag.empty()) {
    auto f = Unescape(frag, Mode::kFragment);
    if (!f) return std::nullopt;
    u.fragment = std::move(*f);
    if (Escape(u.fragment, Mode::kFragment) != frag) u.raw_fragment = std::string(frag);
  }
  return u;
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || has_user) {
      if (!(omit_host && host.empty() && !has_user)) {
        // A scheme with no host, user or path gets no slashes.
        if (!host.empty() || !path.empty() || has_user) out += "//";
        if (has_user) {
          out += Escape(username, Mode::kUserPassword);
          if (has_password) {
            out += ':';
            out += Escape(password, Mode::kUserPassword);
          }
          out += '@';
        }
        if (!host.empty()) out += Escape(host, Mode::kHost);
      }
    }
    std::string p = EscapedPath(*this);
    // Without this slash a relative path would run into the host name.
    if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
    // A first segment with a colon would read as a scheme.
    if (out.empty() && p.substr(0, p.find('/')).find(':') != std::string::npos) out += "./";
    out += p;
  }
  if (force_query || !raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  if (!fragment.empty()) {
    out += '#';
    out += EscapedFragment(*this);
  }
  return out;
}

namespace {

// The merged and dot-segment-free path of RFC 3986 section 5.2, on escaped
// paths.
std::string ResolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    // A relative reference replaces what follows the base's last slash.
    size_t slash = base.rfind('/');
    full = std::string(slash == std::string_view::npos ? "" : base.substr(0, slash + 1));
    full += ref;
  } else {
    full = ref;
  }
  if (full.empty()) return "";
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  // For "/a/b/../d" dst grows to "//a/b", ".." cuts it to "//a", and "d" gives "//a/d"; the
  // doubled slash is removed at the end. elem lives outside the loop because the last segment is
  // looked at again there.
  for (bool found = true; found;) {
    size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      size_t index = std::string_view(dst).substr(1).rfind('/');
      if (index == std::string_view::npos) {
        // Nothing is left to remove, so extra ".." segments stay at the root: "/../a" gives "/a".
        dst = "/";
        first = true;
      } else {
        dst.resize(index + 1);
      }
    } else {
      if (!first) dst += '/';
      dst += elem;
      first = false;
    }
  }
  // A final dot segment names a directory, so "/a/b/.." becomes "/a/" with its slash.
  if (elem == "." || elem == "..") dst += '/';
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

void DropAuthorityAndPath(URL& u) {
  u.has_user = u.has_password = false;
  u.username.clear();
  u.password.clear();
  u.host.clear();
  u.path.clear();
  u.raw_path.clear();
}

// Clears first because SetPath does not clear an old raw_path. The escaped text must therefore not
// point into the same URL's path fields.
void ResetPath(URL& u, std::string_view escaped) {
  u.path.clear();
  u.raw_path.clear();
  SetPath(escaped, u);
}

}  // namespace

// Drops the port but keeps the brackets: "[::1]:80" gives "[::1]".
std::string URL::Hostname() const {
  std::string_view h = host;
  if (h.starts_with('[')) {
    size_t close = h.find(']');
    return std::string(close == std::string_view::npos ? h : h.substr(0, close + 1));
  }
  return std::string(h.substr(0, h.rfind(':')));
}

URL URL::ResolveReference(const URL& ref) const {
  // Starting from a copy of the reference means its query and fragment win unless replaced below.
  URL url = ref;
  if (ref.scheme.empty()) url.scheme = scheme;
  if (!ref.scheme.empty() || !ref.host.empty() || ref.has_user) {
    // A reference with its own scheme or authority takes no path from the base; the call only
    // removes its dot segments.
    ResetPath(url, ResolvePath(EscapedPath(ref), ""));
    return url;
  }
  if (!ref.opaque.empty()) {
    DropAuthorityAndPath(url);
    return url;
  }
  // An empty reference or a bare "#x" keeps the base's query, while a lone "?" replaces it with an
  // empty one.
  if (ref.path.empty() && !ref.force_query && ref.raw_query.empty()) {
    url.raw_query = raw_query;
    if (ref.fragment.empty()) {
      url.fragment = fragment;
      url.raw_fragment = raw_fragment;
    }
  }
  if (ref.path.empty() && !opaque.empty()) {
    url.opaque = opaque;
    DropAuthorityAndPath(url);
    return url;
  }
  url.host = host;
  url.has_user = has_user;
  url.username = username;
  url.has_password = has_password;
  url.password = password;
  ResetPath(url, ResolvePath(EscapedPath(*this), EscapedPath(ref)));
  return url;
}

}  // namespace varlo::base
