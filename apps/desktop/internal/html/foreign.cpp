/*
 * Restores the mixed-case spelling of SVG and MathML names that arrive in lower case, and
 * recognises the foreign attributes that carry a namespace. The SVG functions share one lookup,
 * Find, over two constant tables, and they rewrite names in place only on a hit. Names without an
 * entry pass through unchanged, so running an adjustment twice gives the same result as running it
 * once.
 */
#include "internal/html/foreign.h"

#include "internal/base/text.h"

namespace varlo::html {

namespace {

// One spelling pair: `lower` is the search key and must be entirely lower case, or a lower-cased
// name could not match it. `name` must not be empty, because Find uses an empty view to report a
// miss.
struct Rename {
  std::string_view lower;
  std::string_view name;
};

constexpr Rename kSvgTags[] = {
    {"altglyph", "altGlyph"},
    {"altglyphdef", "altGlyphDef"},
    {"altglyphitem", "altGlyphItem"},
    {"animatecolor", "animateColor"},
    {"animatemotion", "animateMotion"},
    {"animatetransform", "animateTransform"},
    {"clippath", "clipPath"},
    {"feblend", "feBlend"},
    {"fecolormatrix", "feColorMatrix"},
    {"fecomponenttransfer", "feComponentTransfer"},
    {"fecomposite", "feComposite"},
    {"feconvolvematrix", "feConvolveMatrix"},
    {"fediffuselighting", "feDiffuseLighting"},
    {"fedisplacementmap", "feDisplacementMap"},
    {"fedistantlight", "feDistantLight"},
    {"fedropshadow", "feDropShadow"},
    {"feflood", "feFlood"},
    {"fefunca", "feFuncA"},
    {"fefuncb", "feFuncB"},
    {"fefuncg", "feFuncG"},
    {"fefuncr", "feFuncR"},
    {"fegaussianblur", "feGaussianBlur"},
    {"feimage", "feImage"},
    {"femerge", "feMerge"},
    {"femergenode", "feMergeNode"},
    {"femorphology", "feMorphology"},
    {"feoffset", "feOffset"},
    {"fepointlight", "fePointLight"},
    {"fespecularlighting", "feSpecularLighting"},
    {"fespotlight", "feSpotLight"},
    {"fetile", "feTile"},
    {"feturbulence", "feTurbulence"},
    {"foreignobject", "foreignObject"},
    {"glyphref", "glyphRef"},
    {"lineargradient", "linearGradient"},
    {"radialgradient", "radialGradient"},
    {"textpath", "textPath"},
};

// Kept apart from the tag table because a name may need adjusting in one role only: "viewbox" is
// listed here and "foreignobject" only among the tags, while "glyphref" is in both.
constexpr Rename kSvgAttributes[] = {
    {"attributename", "attributeName"},
    {"attributetype", "attributeType"},
    {"basefrequency", "baseFrequency"},
    {"baseprofile", "baseProfile"},
    {"calcmode", "calcMode"},
    {"clippathunits", "clipPathUnits"},
    {"diffuseconstant", "diffuseConstant"},
    {"edgemode", "edgeMode"},
    {"filterunits", "filterUnits"},
    {"glyphref", "glyphRef"},
    {"gradienttransform", "gradientTransform"},
    {"gradientunits", "gradientUnits"},
    {"kernelmatrix", "kernelMatrix"},
    {"kernelunitlength", "kernelUnitLength"},
    {"keypoints", "keyPoints"},
    {"keysplines", "keySplines"},
    {"keytimes", "keyTimes"},
    {"lengthadjust", "lengthAdjust"},
    {"limitingconeangle", "limitingConeAngle"},
    {"markerheight", "markerHeight"},
    {"markerunits", "markerUnits"},
    {"markerwidth", "markerWidth"},
    {"maskcontentunits", "maskContentUnits"},
    {"maskunits", "maskUnits"},
    {"numoctaves", "numOctaves"},
    {"pathlength", "pathLength"},
    {"patterncontentunits", "patternContentUnits"},
    {"patterntransform", "patternTransform"},
    {"patternunits", "patternUnits"},
    {"pointsatx", "pointsAtX"},
    {"pointsaty", "pointsAtY"},
    {"pointsatz", "pointsAtZ"},
    {"preservealpha", "preserveAlpha"},
    {"preserveaspectratio", "preserveAspectRatio"},
    {"primitiveunits", "primitiveUnits"},
    {"refx", "refX"},
    {"refy", "refY"},
    {"repeatcount", "repeatCount"},
    {"repeatdur", "repeatDur"},
    {"requiredextensions", "requiredExtensions"},
    {"requiredfeatures", "requiredFeatures"},
    {"specularconstant", "specularConstant"},
    {"specularexponent", "specularExponent"},
    {"spreadmethod", "spreadMethod"},
    {"startoffset", "startOffset"},
    {"stddeviation", "stdDeviation"},
    {"stitchtiles", "stitchTiles"},
    {"surfacescale", "surfaceScale"},
    {"systemlanguage", "systemLanguage"},
    {"tablevalues", "tableValues"},
    {"targetx", "targetX"},
    {"targety", "targetY"},
    {"textlength", "textLength"},
    {"viewbox", "viewBox"},
    {"viewtarget", "viewTarget"},
    {"xchannelselector", "xChannelSelector"},
    {"ychannelselector", "yChannelSelector"},
    {"zoomandpan", "zoomAndPan"},
};

// Scans linearly with an exact, case-sensitive comparison, so the order of a table does not affect
// the result. The returned view points into a string literal and stays valid after the call; an
// empty view means that no entry matched.
template <size_t N>
std::string_view Find(const Rename (&table)[N], std::string_view lower) {
  for (const Rename& r : table) {
    if (r.lower == lower) return r.name;
  }
  return {};
}

}  // namespace

// Expects a lower-cased name: "clippath" becomes "clipPath", but "CLIPPATH" would find no entry
// and stay as it is.
void AdjustSvgTagName(std::string& name) {
  if (std::string_view n = Find(kSvgTags, name); !n.empty()) name.assign(n);
}

// Changes only the names; values and the order of the attributes stay as they were. Prefixed names
// such as "xlink:href" have no entry and are left alone.
void AdjustSvgAttributes(std::vector<Attribute>& attrs) {
  for (Attribute& a : attrs) {
    if (std::string_view n = Find(kSvgAttributes, a.name); !n.empty()) a.name.assign(n);
  }
}

// A single name needs adjusting here, so a direct comparison takes the place of a table.
void AdjustMathMlAttributes(std::vector<Attribute>& attrs) {
  for (Attribute& a : attrs) {
    if (a.name == "definitionurl") a.name = "definitionURL";
  }
}

// Looks at the name alone, so the caller must check that the element is foreign, as DumpTree does.
// The match is exact: "xlink:href" qualifies, while an unlisted name with the same prefix, such as
// "xlink:foo", does not. "xmlns" is the one entry without a colon, which code that splits off the
// prefix has to allow for.
bool IsNamespacedForeignAttribute(std::string_view name) {
  return base::IsOneOf(
      name, {"xlink:actuate", "xlink:arcrole", "xlink:href", "xlink:role", "xlink:show",
             "xlink:title", "xlink:type", "xml:lang", "xml:space", "xmlns", "xmlns:xlink"});
}

}  // namespace varlo::html
