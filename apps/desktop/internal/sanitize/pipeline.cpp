#include "internal/sanitize/pipeline.h"

#include <exception>
#include <memory>
#include <span>

#include "internal/base/text.h"
#include "internal/cssinline/inliner/stylesheets.h"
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
  std::string_view t = base::TrimUnicodeSpace(value);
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

// One attribute a normalising step rewrites, and how.
struct Rewrite {
  std::string_view attr;
  std::string (*normalize)(std::string_view value);
};
constexpr Rewrite kStyleRewrites[] = {{"style", NormalizeStyle}};
constexpr Rewrite kURLRewrites[] = {{"src", NormalizeURL}, {"href", NormalizeURL}};
constexpr Rewrite kAllRewrites[] = {
    {"style", NormalizeStyle}, {"src", NormalizeURL}, {"href", NormalizeURL}};

bool IsRawContentTag(std::string_view n) {
  return n == "script" || n == "style" || n == "xmp" || n == "iframe" || n == "noembed" ||
         n == "noframes" || n == "noscript" || n == "plaintext" || n == "title" || n == "textarea";
}

bool AnyChanges(std::span<const html::Attribute> attrs, std::span<const Rewrite> rewrites) {
  for (const html::Attribute& a : attrs) {
    for (const Rewrite& r : rewrites) {
      if (a.name == r.attr && r.normalize(a.value) != a.value) return true;
    }
  }
  return false;
}

// One tokenizer pass for MayChange. The content of raw-text and RCDATA
// elements is read as the tree builder's tokenizer reads it in body, head
// and table modes; once svg, math, select or frameset has appeared (foreign
// content and insertion modes that ignore such tags or read them
// otherwise), any raw-text element answers yes. noscript is the exception:
// a tree builder without scripting (ours) reads its content as markup, one
// with scripting as raw text. With `noscript_markup` the pass reads it as
// markup, going on with a fresh tokenizer right after the start tag;
// otherwise as raw text, and *saw_noscript tells whether one was met.
bool ScanForChanges(std::string_view input, std::span<const Rewrite> rewrites, bool noscript_markup,
                    bool* saw_noscript) {
  bool unusual_mode = false;
  std::string_view rest = input;
  while (true) {
    html::Tokenizer t(rest);
    std::string_view restart;
    while (t.Next()) {
      if (t.type() != html::TokenType::kStartTag && t.type() != html::TokenType::kSelfClosingTag)
        continue;
      if (AnyChanges(t.attributes(), rewrites)) return true;
      std::string_view name = t.name();
      if (IsRawContentTag(name)) {
        if (unusual_mode) return true;
        if (name == "noscript") {
          *saw_noscript = true;
          if (noscript_markup) {
            size_t after = static_cast<size_t>(t.raw().data() - rest.data()) + t.raw().size();
            restart = rest.substr(after);
            break;
          }
        }
      } else if (name == "svg" || name == "math" || name == "select" || name == "frameset") {
        unusual_mode = true;
      }
    }
    if (restart.data() == nullptr) return false;
    rest = restart;
  }
}

// Decides with the tokenizer alone whether any attribute of `rewrites` would
// change in the parsed document; answers yes whenever the tree builder
// could read markup differently (see ScanForChanges). A noscript element
// is read both ways, so the answer holds whichever way a tree builder reads
// it.
bool MayChange(std::string_view input, std::span<const Rewrite> rewrites) {
  bool saw_noscript = false;
  if (ScanForChanges(input, rewrites, false, &saw_noscript)) return true;
  return saw_noscript && ScanForChanges(input, rewrites, true, &saw_noscript);
}

// Rewrites the attributes of every element under `root` in document order;
// tells whether any value changed.
bool RewriteAttributesIn(html::Node* root, std::span<const Rewrite> rewrites) {
  bool changed = false;
  for (html::Node* n = html::NextInTree(root, root); n != nullptr; n = html::NextInTree(n, root)) {
    if (!n->IsElement()) continue;
    for (const Rewrite& r : rewrites) {
      const std::string* v = n->GetAttribute(r.attr);
      if (v == nullptr) continue;
      std::string nv = r.normalize(*v);
      if (nv != *v) {
        n->SetAttribute(r.attr, nv);
        changed = true;
      }
    }
  }
  return changed;
}

// Parses `input`, rewrites the attributes and serialises the document when
// anything changed.
std::string RewriteAttributes(std::string_view input, std::span<const Rewrite> rewrites) {
  auto doc = html::Parse(input);
  if (!doc) return std::string(input);
  html::Node* root = (*doc)->root();
  if (!RewriteAttributesIn(root, rewrites)) return std::string(input);
  return html::Serialize(root);
}

// InlineStyleSheets, NormalizeInlineStyles and NormalizeURLs in one: one
// parse and one serialisation at most. Inlining changes the document
// whenever it succeeds, so a styled body is always serialised; when it
// fails, its part-way changed tree is dropped and the body is normalised
// as if it had no style element (the one case that parses twice).
std::string PrepareForSanitizer(std::string_view html) {
  if (inliner::HasStyleElement(html)) {
    auto doc = html::Parse(html);
    if (!doc) return std::string(html);
    if (inliner::InlineStyleSheetsIn(**doc)) {
      html::Node* root = (*doc)->root();
      RewriteAttributesIn(root, kAllRewrites);
      return html::Serialize(root);
    }
  }
  if (!MayChange(html, kAllRewrites)) return std::string(html);
  return RewriteAttributes(html, kAllRewrites);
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
    if (!MayChange(html, kStyleRewrites)) return std::string(html);
    return RewriteAttributes(html, kStyleRewrites);
  } catch (const std::exception&) {
    return std::string(html);
  }
}

std::string normalizeInlineStylesParsed(std::string_view html) {
  if (html.empty()) return std::string(html);
  return RewriteAttributes(html, kStyleRewrites);
}

std::string normalizeURLsParsed(std::string_view html) {
  if (html.empty()) return std::string(html);
  return RewriteAttributes(html, kURLRewrites);
}

std::string NormalizeURLs(std::string_view html) {
  if (html.empty()) return std::string(html);
  try {
    if (!MayChange(html, kURLRewrites)) return std::string(html);
    return RewriteAttributes(html, kURLRewrites);
  } catch (const std::exception&) {
    return std::string(html);
  }
}

std::string ForStorage(std::string_view html) {
  if (IsBlank(html)) return std::string(html);
  std::string prepared;
  try {
    prepared = PrepareForSanitizer(html);
  } catch (const std::exception&) {
    prepared = std::string(html);
  }
  return HTML(prepared);
}

std::string prepareForSanitizer(std::string_view html) { return PrepareForSanitizer(html); }

}  // namespace varlo::sanitize
