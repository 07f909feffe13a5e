// HTML serialisation by the WHATWG fragment serialisation algorithm.
//
// Usage:
//   std::string out = html::Serialize(doc->root());  // the document's children
//   std::string one = html::OuterHtml(element);      // the element itself
//
// Void elements get no end tag, the text of raw-text elements (script, style,
// xmp, iframe, noembed, noframes, plaintext) is written as is, other text and
// attribute values are escaped, and a pre, textarea or listing whose text
// starts with a line feed gets one more, so that parsing the output again
// gives the same tree. Iterative: any depth is fine.
//
// Thread-safety: pure functions over a tree that nobody edits meanwhile.
#pragma once

#include <string>
#include <string_view>

#include "internal/html/dom.h"

namespace varlo::html {

// The children of `node`, serialised.
std::string Serialize(const Node* node);
// Appends the serialisation of the children of `node` to `out`.
void SerializeTo(std::string& out, const Node* node);
// `node` itself and its subtree.
std::string OuterHtml(const Node* node);

// Escaping for text or attribute values alike, as mail bodies built from
// plain text need it: & ' < > " as &amp; &#39; &lt; &gt; &#34;.
void AppendEscapedString(std::string& out, std::string_view s);
std::string EscapeString(std::string_view s);

// True for the HTML elements that never have an end tag (br, img, ...).
bool IsVoidElement(std::string_view name);

}  // namespace varlo::html
