/*
 * Writes a DOM tree back out as HTML text. AppendOpen writes what precedes a node's children and
 * tells the caller whether children and an end tag follow; SerializeChildrenOf uses that answer to
 * walk the tree through its parent and sibling links, without recursion. SerializeSubtree adds the
 * top node itself when asked. The plain string escaping at the end is separate and uses a
 * different set of characters from the one for nodes.
 */
#include "internal/html/serialize.h"

#include "internal/base/text.h"

namespace varlo::html {

namespace {

// The namespace counts: a style element inside SVG has its text escaped like any other. Text
// without a parent is escaped too.
bool IsRawTextParent(const Node* parent) {
  return parent != nullptr && parent->IsElement() && parent->ns() == Namespace::kHtml &&
         base::IsOneOf(parent->name(),
                       {"style", "script", "xmp", "iframe", "noembed", "noframes", "plaintext"});
}

// Copies the unescaped stretch from start in one go whenever a replacement is due. For the text
// "a<b", i=1 appends "a" and "&lt;" and sets start to 2, and the last append adds "b". Attribute
// values escape the double quote instead of < and >.
template <bool kAttribute>
void AppendEscaped(std::string& out, std::string_view s) {
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char* rep = nullptr;
    size_t skip = 1;
    switch (s[i]) {
      case '&':
        rep = "&amp;";
        break;
      case '"':
        if (kAttribute) rep = "&quot;";
        break;
      case '<':
        if (!kAttribute) rep = "&lt;";
        break;
      case '>':
        if (!kAttribute) rep = "&gt;";
        break;
      // A no-break space is the two bytes C2 A0 in UTF-8. C2 also begins other characters, so the
      // second byte must be checked; skip then moves past both.
      case '\xC2':
        if (i + 1 < s.size() && s[i + 1] == '\xA0') {
          rep = "&nbsp;";
          skip = 2;
        }
        break;
      default:
        break;
    }
    if (rep == nullptr) continue;
    out.append(s.data() + start, i - start);
    out.append(rep);
    i += skip - 1;
    start = i + 1;
  }
  out.append(s.data() + start, s.size() - start);
}

void AppendStartTag(std::string& out, const Node* n) {
  out += '<';
  out += n->name();
  for (const Attribute& a : n->attributes()) {
    out += ' ';
    out += a.name;
    out += "=\"";
    AppendEscaped<true>(out, a.value);
    out += '"';
  }
  out += '>';
  if (n->ns() == Namespace::kHtml && base::IsOneOf(n->name(), {"pre", "textarea", "listing"})) {
    const Node* c = n->first_child();
    // The line feed is added to the one in the text: "\nx" in a pre comes out as the tag, two line
    // feeds and x.
    if (c && c->type() == NodeType::kText && !c->data().empty() && c->data()[0] == '\n') {
      out += '\n';
    }
  }
}

// A void element's children, if a tree has them, are not written, because AppendOpen then returns
// false.
bool SerializesAsVoid(const Node* n) {
  return n->ns() == Namespace::kHtml && IsVoidElement(n->name());
}

void AppendEndTag(std::string& out, const Node* n) {
  out += "</";
  out += n->name();
  out += '>';
}

// Writes everything of `n` that comes before its children; returns whether
// the children and an end tag follow.
bool AppendOpen(std::string& out, const Node* n) {
  switch (n->type()) {
    case NodeType::kElement:
      AppendStartTag(out, n);
      return !SerializesAsVoid(n);
    case NodeType::kText:
      if (IsRawTextParent(n->parent())) {
        out += n->data();
      } else {
        AppendEscaped<false>(out, n->data());
      }
      return false;
    case NodeType::kComment:
      out += "<!--";
      out += n->data();
      out += "-->";
      return false;
    case NodeType::kDoctype:
      // Only the name is written; public and system identifiers are not part of the output.
      out += "<!DOCTYPE ";
      out += n->name();
      out += '>';
      return false;
    // Returns true without writing a tag, which is why callers test IsElement before adding an end
    // tag.
    case NodeType::kDocument:
      return true;
  }
  return false;
}

// Each round writes the opening of n and then goes down, sideways or up. An element with children
// gets its end tag while climbing, one without gets it at once.
void SerializeChildrenOf(std::string& out, const Node* top) {
  const Node* n = top->first_child();
  while (n != nullptr) {
    bool open = AppendOpen(out, n);
    if (open && n->first_child()) {
      n = n->first_child();
      continue;
    }
    if (open && n->IsElement()) AppendEndTag(out, n);
    // Climb until a next sibling exists, closing the elements left behind.
    while (n->next_sibling() == nullptr) {
      n = n->parent();
      // Tested before the end tag is written, since the one for top belongs to SerializeSubtree.
      if (n == top || n == nullptr) return;
      if (n->IsElement()) AppendEndTag(out, n);
    }
    n = n->next_sibling();
  }
}

void SerializeSubtree(std::string& out, const Node* top, bool include_top) {
  if (!include_top) {
    SerializeChildrenOf(out, top);
    return;
  }
  if (!AppendOpen(out, top)) return;
  SerializeChildrenOf(out, top);
  if (top->IsElement()) AppendEndTag(out, top);
}

}  // namespace

bool IsVoidElement(std::string_view name) {
  return base::IsOneOf(
      name, {"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "img",
             "input", "keygen", "link", "meta", "param", "source", "track", "wbr"});
}

// Not idempotent: "&amp;" given as input becomes "&amp;amp;". Unlike AppendEscaped it escapes both
// kinds of quote and leaves no-break spaces alone.
void AppendEscapedString(std::string& out, std::string_view s) {
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    std::string_view rep;
    switch (s[i]) {
      case '&':
        rep = "&amp;";
        break;
      case '\'':
        rep = "&#39;";
        break;
      case '<':
        rep = "&lt;";
        break;
      case '>':
        rep = "&gt;";
        break;
      case '"':
        rep = "&#34;";
        break;
      default:
        continue;
    }
    out.append(s.data() + start, i - start);
    out.append(rep);
    start = i + 1;
  }
  out.append(s.data() + start, s.size() - start);
}

std::string EscapeString(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendEscapedString(out, s);
  return out;
}

void SerializeTo(std::string& out, const Node* node) { SerializeSubtree(out, node, false); }

std::string Serialize(const Node* node) {
  std::string out;
  SerializeTo(out, node);
  return out;
}

std::string OuterHtml(const Node* node) {
  std::string out;
  SerializeSubtree(out, node, true);
  return out;
}

}  // namespace varlo::html
