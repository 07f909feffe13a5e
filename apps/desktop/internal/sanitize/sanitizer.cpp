#include "internal/sanitize/sanitizer.h"

#include <re2/re2.h>

#include <exception>
#include <unordered_map>
#include <vector>

#include "internal/base/text.h"
#include "internal/base/utf8.h"
#include "internal/cssinline/parser/parser.h"
#include "internal/html/serialize.h"
#include "internal/html/tokenizer.h"
#include "internal/sanitize/url.h"

namespace varlo::sanitize {
namespace {

// Elements dropped together with everything inside them. The first group
// switches the tokenizer to raw or RCDATA content even when written
// self-closing, so their content follows whatever the tag looked like.
bool SkipsContentEvenSelfClosing(std::string_view n) {
  return n == "script" || n == "style" || n == "title" || n == "iframe" || n == "noembed" ||
         n == "noframes" || n == "noscript";
}
// object and frameset are not here: a browser shows an object's fallback
// content when it cannot load the object (and nothing here keeps the
// object), and a frameset in a mail body is ignored with its content shown;
// dropping either to its end tag lost the rest of a message that never
// closed it.
bool SkipsContent(std::string_view n) { return SkipsContentEvenSelfClosing(n) || n == "nostyle"; }

// Escapes s for text content or, with kAttribute, for a double-quoted
// attribute value.
template <bool kAttribute>
void AppendEscaped(std::string& out, std::string_view s) {
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char* rep;
    switch (s[i]) {
      case '&':
        rep = "&amp;";
        break;
      case '<':
        rep = "&lt;";
        break;
      case '>':
        rep = "&gt;";
        break;
      case '"':
        if (!kAttribute) continue;
        rep = "&#34;";
        break;
      // A raw carriage return would read back as a line feed.
      case '\r':
        rep = "&#13;";
        break;
      default:
        continue;
    }
    out.append(s.data() + start, i - start);
    out += rep;
    start = i + 1;
  }
  out.append(s.data() + start, s.size() - start);
}

bool Accepts(const AttrRule& rule, std::string_view value) {
  return rule.pattern == nullptr ||
         RE2::PartialMatch(re2::StringPiece(value.data(), value.size()), *rule.pattern);
}

bool IsURLAttr(std::string_view element, std::string_view attr) {
  if (attr == "href") return element == "a" || element == "area";
  if (attr == "cite")
    return element == "blockquote" || element == "del" || element == "ins" || element == "q";
  if (attr == "src") return element == "img";
  return false;
}

struct KeptAttr {
  std::string_view name;
  std::string value;
};

// The attributes of one allowed start tag that the policy keeps, in order,
// with URL values rewritten and rel="nofollow" added where required.
void FilterAttributes(const Policy& p, std::string_view element, const ElementRules& rules,
                      std::span<const html::Attribute> attrs, std::vector<KeptAttr>& kept) {
  kept.clear();
  for (const html::Attribute& a : attrs) {
    if (a.name == "style") {
      if (p.styles.empty() || !p.global_attrs.contains(std::string_view("style"))) continue;
      std::string v = SanitizeStyle(p, a.value);
      if (!v.empty()) kept.push_back({a.name, std::move(v)});
      continue;
    }
    bool keep = false;
    if (auto it = rules.attrs.find(a.name); it != rules.attrs.end())
      keep = Accepts(it->second, a.value);
    if (!keep) {
      if (auto it = p.global_attrs.find(a.name); it != p.global_attrs.end())
        keep = Accepts(it->second, a.value);
    }
    if (!keep) continue;
    if (IsURLAttr(element, a.name)) {
      auto u = ValidURL(a.value);
      if (!u) continue;
      kept.push_back({a.name, std::move(*u)});
      continue;
    }
    kept.push_back({a.name, a.value});
  }
  if (p.require_nofollow && (element == "a" || element == "area")) {
    bool has_href = false;
    KeptAttr* rel = nullptr;
    for (KeptAttr& k : kept) {
      if (k.name == "href") has_href = true;
      if (k.name == "rel") rel = &k;
    }
    if (has_href) {
      if (rel == nullptr) {
        kept.push_back({"rel", "nofollow"});
      } else if (rel->value.find("nofollow") == std::string::npos) {
        rel->value += " nofollow";
      }
    }
  }
}

class Run {
 public:
  Run(const Policy& p, std::string& out) : p_(p), out_(out) {}

  void Go(std::string_view in) {
    html::Tokenizer t(in);
    while (t.Next()) {
      switch (t.type()) {
        case html::TokenType::kDoctype:
        case html::TokenType::kComment:
          break;
        case html::TokenType::kText:
          if (skip_ == 0) AppendEscaped<false>(out_, t.data());
          break;
        case html::TokenType::kStartTag:
        case html::TokenType::kSelfClosingTag:
          StartTag(t);
          break;
        case html::TokenType::kEndTag:
          EndTag(t.name());
          break;
      }
    }
  }

 private:
  void Space() {
    if (p_.add_spaces) out_.push_back(' ');
  }

  void StartTag(const html::Tokenizer& t) {
    std::string_view name = t.name();
    bool self_closing = t.type() == html::TokenType::kSelfClosingTag;
    if (SkipsContentEvenSelfClosing(name) || (!self_closing && SkipsContent(name))) {
      ++skip_;
      Space();
      return;
    }
    if (skip_ > 0) return;
    const ElementRules* rules = p_.Element(name);
    if (rules == nullptr) {
      Space();
      return;
    }
    bool is_void = html::IsVoidElement(name);
    FilterAttributes(p_, name, *rules, t.attributes(), kept_);
    if (kept_.empty() && rules->needs_attrs) {
      if (!self_closing && !is_void) Open(*rules).push_back(false);
      Space();
      return;
    }
    out_.push_back('<');
    out_.append(name);
    for (const KeptAttr& k : kept_) {
      out_.push_back(' ');
      out_.append(k.name);
      out_.append("=\"");
      AppendEscaped<true>(out_, k.value);
      out_.push_back('"');
    }
    out_.append(self_closing ? "/>" : ">");
    if (!self_closing && !is_void) Open(*rules).push_back(true);
  }

  void EndTag(std::string_view name) {
    if (SkipsContent(name)) {
      if (skip_ > 0) --skip_;
      Space();
      return;
    }
    if (skip_ > 0) return;
    const ElementRules* rules = p_.Element(name);
    if (rules == nullptr || html::IsVoidElement(name)) {
      Space();
      return;
    }
    std::vector<bool>& open = Open(*rules);
    if (!open.empty()) {
      bool written = open.back();
      open.pop_back();
      if (!written) {
        Space();
        return;
      }
    }
    out_.append("</");
    out_.append(name);
    out_.push_back('>');
  }

  std::vector<bool>& Open(const ElementRules& rules) {
    if (open_.size() <= rules.index) open_.resize(rules.index + 1);
    return open_[rules.index];
  }

  const Policy& p_;
  std::string& out_;
  int64_t skip_ = 0;
  // Per element name, whether each still open start tag was written, so
  // that an end tag goes the same way as its start tag.
  std::vector<std::vector<bool>> open_;
  std::vector<KeptAttr> kept_;
};

// Whether an escaped character decodes to something that reads the same
// way unescaped: a letter, a digit, "-", "_" or a non-ASCII character. Any
// other character (a quote, a parenthesis, a colon, white space) would end a
// token where the browser, which keeps it inside the token, does not.
bool IsIdentSafe(char32_t cp) {
  return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') ||
         cp == '-' || cp == '_' || cp >= 0x80;
}

bool IsCSSNewline(char c) { return c == '\n' || c == '\r' || c == '\f'; }

// Decodes the escapes of a declaration value as a browser's CSS tokenizer
// does (up to six hexadecimal digits, then one white-space character
// absorbed: space, tab, line feed, carriage return with or without its line
// feed, or form feed; any other escaped character stands for itself) and
// lower-cases the result, so the checks see the value as the browser will
// read it. False, refusing the declaration, for an escape that names no
// character (zero, a surrogate, past U+10FFFF), a backslash before a line
// break or at the end, or an escaped character the checks could read
// differently from the browser (see IsIdentSafe).
bool DecodeCSSEscapes(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    char c = in[i];
    if (c != '\\') {
      out.push_back(base::ToLowerAscii(c));
      ++i;
      continue;
    }
    size_t j = i + 1;
    if (j == in.size() || IsCSSNewline(in[j])) return false;
    char32_t cp = 0;
    if (base::HexDigitValue(in[j]) >= 0) {
      size_t digits = 0;
      while (j < in.size() && digits < 6 && base::HexDigitValue(in[j]) >= 0) {
        cp = cp * 16 + static_cast<char32_t>(base::HexDigitValue(in[j]));
        ++j;
        ++digits;
      }
      if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
      if (j < in.size() && base::IsHtmlSpace(in[j])) {
        if (in[j] == '\r' && j + 1 < in.size() && in[j + 1] == '\n') ++j;
        ++j;
      }
    } else {
      size_t width = 0;
      cp = base::DecodeUtf8(in, j, &width);
      j += width;
    }
    if (!IsIdentSafe(cp)) return false;
    if (cp < 0x80) {
      out.push_back(base::ToLowerAscii(static_cast<char>(cp)));
    } else {
      base::AppendUtf8(out, cp);
    }
    i = j;
  }
  return true;
}

constexpr std::string_view kVendorPrefixes[] = {"-webkit-", "-moz-",  "-ms-",  "-o-",     "mso-",
                                                "-xv-",     "-atsc-", "-wap-", "-khtml-", "prince-",
                                                "-ah-",     "-hp-",   "-ro-",  "-rim-",   "-tc-"};

}  // namespace

std::string JoinFields(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending = false;
  for (size_t i = 0; i < s.size();) {
    size_t w;
    char32_t r = base::DecodeUtf8(s, i, &w);
    if (base::IsUnicodeSpace(r)) {
      pending = !out.empty();
    } else {
      if (pending) out.push_back(' ');
      pending = false;
      out.append(s.substr(i, w));
    }
    i += w;
  }
  return out;
}

// Stops at the first character that is not white space: a body is almost
// never blank, and decoding all of it would cost as much as sanitising it.
bool IsBlank(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t width = 0;
    if (!base::IsUnicodeSpace(base::DecodeUtf8(s, i, &width))) return false;
    i += width;
  }
  return true;
}

std::string SanitizeStyle(const Policy& p, std::string_view value) {
  std::string v(value);
  while (!v.empty() && v.back() == ' ') v.pop_back();
  if (!v.empty() && v.back() != ';') v.push_back(';');
  auto decls = parser::ParseDeclarations(v);
  if (!decls) return "";
  std::string out, prop, val;
  for (const css::Declaration& d : *decls) {
    prop.clear();
    for (char c : d.Property) prop.push_back(base::ToLowerAscii(c));
    std::string_view stripped = prop;
    for (std::string_view prefix : kVendorPrefixes) {
      if (stripped.starts_with(prefix)) stripped.remove_prefix(prefix.size());
    }
    auto it = p.styles.find(stripped);
    if (it == p.styles.end()) continue;
    if (!DecodeCSSEscapes(d.Value, val)) continue;
    if (!it->second(val)) continue;
    if (!out.empty()) out += "; ";
    out += d.Property;
    out += ": ";
    out += d.Value;
  }
  return out;
}

bool SanitizeTo(const Policy& policy, std::string_view html, std::string& out) {
  try {
    out.reserve(out.size() + html.size());
    Run(policy, out).Go(html);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::string Sanitize(const Policy& policy, std::string_view html) {
  if (IsBlank(html)) return std::string(html);
  std::string out;
  if (!SanitizeTo(policy, html, out)) return "";
  return out;
}

}  // namespace varlo::sanitize
