#include "internal/sanitize/pipeline.h"

#include <exception>
#include <memory>

#include "cssinline/inliner/stylesheets.h"
#include "internal/base/text.h"
#include "internal/html/dom.h"
#include "internal/html/serialize.h"
#include "internal/html/tokenizer.h"
#include "internal/sanitize/policy.h"
#include "internal/sanitize/sanitizer.h"

namespace varlo::sanitize {
namespace {

std::string NormalizeStyle(std::string_view value) { return JoinFields(value); }

// The value NormalizeURLs stores for an src or href value.
std::string NormalizeURL(std::string_view value) {
  std::string_view t = TrimSpace(value);
  if (t.size() >= 5) {
    std::string_view head = t.substr(0, 5);
    bool data = base::EqualFoldAscii(head.substr(0, 4), "data") && head[4] == ':';
    if (data) return std::string(value);
  }
  std::string out;
  out.reserve(t.size());
  for (char c : t) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == ' ') {
      out += "%20";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool IsRawContentTag(std::string_view n) {
  return n == "script" || n == "style" || n == "xmp" || n == "iframe" || n == "noembed" ||
         n == "noframes" || n == "noscript" || n == "plaintext" || n == "title" || n == "textarea";
}

// Decides with the tokenizer alone whether any attribute named `a` or `b`
// (b may be empty) of the parsed document would change under `normalize`.
// Answers yes whenever the tree builder could see markup that the tokenizer
// reads as raw text: raw-text elements other than style, title and script
// (whose escaped and double-escaped states the tokenizer follows as the
// tree builder's tokenizer does), and any raw-text element after svg, math,
// select or frameset (foreign content and insertion modes that ignore such
// tags).
template <class Normalize>
bool MayChange(std::string_view input, std::string_view a, std::string_view b,
               Normalize normalize) {
  html::Tokenizer t(input);
  bool unusual_mode = false;
  while (t.Next()) {
    if (t.type() != html::TokenType::kStartTag && t.type() != html::TokenType::kSelfClosingTag)
      continue;
    std::string_view name = t.name();
    if (IsRawContentTag(name)) {
      if (unusual_mode || (name != "style" && name != "title" && name != "script")) return true;
    } else if (name == "svg" || name == "math" || name == "select" || name == "frameset") {
      unusual_mode = true;
    }
    for (const html::Attribute& attr : t.attributes()) {
      if ((attr.name == a || (!b.empty() && attr.name == b)) && normalize(attr.value) != attr.value)
        return true;
    }
  }
  return false;
}

// Parses `input`, rewrites the named attributes of every element in
// document order, and serialises the document when anything changed.
template <class Normalize>
std::string RewriteAttributes(std::string_view input, std::initializer_list<std::string_view> names,
                              Normalize normalize) {
  auto doc = html::Parse(input);
  if (!doc) return std::string(input);
  html::Node* root = (*doc)->root();
  bool changed = false;
  for (std::string_view attr : names) {
    for (html::Node* n = html::NextInTree(root, root); n != nullptr;
         n = html::NextInTree(n, root)) {
      if (!n->IsElement()) continue;
      const std::string* v = n->GetAttribute(attr);
      if (v == nullptr) continue;
      std::string nv = normalize(*v);
      if (nv != *v) {
        n->SetAttribute(attr, nv);
        changed = true;
      }
    }
  }
  if (!changed) return std::string(input);
  return html::Serialize(root);
}

}  // namespace

std::string HTML(std::string_view html) {
  if (IsBlank(html)) return std::string(html);
  std::string out;
  if (!SanitizeTo(DisplayPolicy(), html, out)) return "";
  return out;
}

std::string InlineStyleSheets(std::string_view html) {
  try {
    return inliner::InlineStyleSheets(html);
  } catch (const std::exception&) {
    return std::string(html);
  }
}

std::string NormalizeInlineStyles(std::string_view html) {
  if (html.empty()) return std::string(html);
  try {
    if (!MayChange(html, "style", "", NormalizeStyle)) return std::string(html);
    return RewriteAttributes(html, {"style"}, NormalizeStyle);
  } catch (const std::exception&) {
    return std::string(html);
  }
}

std::string normalizeInlineStylesParsed(std::string_view html) {
  if (html.empty()) return std::string(html);
  return RewriteAttributes(html, {"style"}, NormalizeStyle);
}

std::string normalizeURLsParsed(std::string_view html) {
  if (html.empty()) return std::string(html);
  return RewriteAttributes(html, {"src", "href"}, NormalizeURL);
}

std::string NormalizeURLs(std::string_view html) {
  if (html.empty()) return std::string(html);
  try {
    if (!MayChange(html, "src", "href", NormalizeURL)) return std::string(html);
    return RewriteAttributes(html, {"src", "href"}, NormalizeURL);
  } catch (const std::exception&) {
    return std::string(html);
  }
}

}  // namespace varlo::sanitize
