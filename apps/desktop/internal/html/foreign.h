// The case adjustments of SVG and MathML names: the tokenizer lower-cases
// every name, and foreign elements and attributes get their camel case back
// ("foreignobject" is "foreignObject", "viewbox" is "viewBox").
//
// Thread-safety: pure functions over constant tables.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/html/dom.h"

namespace varlo::html {

void AdjustSvgTagName(std::string& name);
void AdjustSvgAttributes(std::vector<Attribute>& attrs);
void AdjustMathMlAttributes(std::vector<Attribute>& attrs);

// Whether `name` on a foreign element is one of the attributes that the
// tree builder puts in the XLink, XML or XMLNS namespace ("xlink:href",
// "xml:lang", "xmlns"). The DOM keeps such names with their prefix.
bool IsNamespacedForeignAttribute(std::string_view name);

}  // namespace varlo::html
