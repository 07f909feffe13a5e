// The tree dump of the html5lib tree-construction tests, for comparing
// trees with the suite's expectations and with other parsers: one line per
// node, "| " and two spaces per level, attributes sorted under their element
// (XLink, XML and XMLNS attributes of foreign elements as "xlink href"),
// template contents under a "content" line.
//
// Thread-safety: a pure function.
#pragma once

#include <string>

#include "internal/html/dom.h"

namespace varlo::html::htmltest {

// The children of `root`, dumped.
std::string DumpTree(const Node* root);

}  // namespace varlo::html::htmltest
