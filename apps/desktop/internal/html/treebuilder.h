// The WHATWG tree construction stage, driving our tokenizer and building a
// Document directly.
//
// Usage:
//   auto doc = html::BuildTree(text);                       // a whole document
//   auto frag = html::BuildFragmentTree(text, "td");        // innerHTML of a td
//
// Scripting is off (noscript content is markup). Nothing recurses, and the
// work per token is bounded by the limits below, so every input parses in
// time linear in its size; an input past a limit fails with ErrTooComplex
// (wrapped with the limit it hit) instead of parsing partly.
//
// Template contents are the template element's children. A fragment's
// nodes become children of the document node (is_fragment() is true).
//
// Thread-safety: pure functions; every call builds its own Document.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "internal/base/error.h"
#include "internal/html/dom.h"

namespace varlo::html {

// Elements open at once (the depth of the tree being built). WebKit and
// Blink stop nesting at 512 when they render, so deeper mail shows no more.
inline constexpr size_t kMaxOpenElements = 1024;
// Attributes on one element.
inline constexpr size_t kMaxAttributes = 1024;
// Nodes per input byte (plus a fixed allowance): input that keeps
// re-opening many formatting elements for every paragraph makes far more
// nodes than it has bytes.
inline constexpr size_t kMaxNodesPerByte = 2;
inline constexpr size_t kMaxNodesBase = size_t{1} << 16;

base::Result<std::unique_ptr<Document>> BuildTree(std::string_view html);

// Parses `html` as the content of an element named `context` (lower case;
// SVG names in their camel case) in namespace `ns`.
base::Result<std::unique_ptr<Document>> BuildFragmentTree(std::string_view html,
                                                          std::string_view context,
                                                          Namespace ns = Namespace::kHtml);

}  // namespace varlo::html
