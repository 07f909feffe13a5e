// Inline images at send: a draft's pasted images stay in its HTML as data:
// URIs at the size they were inserted, while the composer records the width
// the user chose. Before the draft leaves, `prepareInlineImages` re-encodes
// every PNG or JPEG data-URI image that is wider than its chosen width at
// that width, and rewrites its tag's src, width, height and style into one
// form. Every byte outside the rewritten img tags stays as it was.
//
// Outside sizes are bounded before memory is spent on them: the payload's
// length before it is decoded, the decoded length before the header is read,
// and the header's sides and area before any pixel is decoded. An image no
// wider than its target is never decoded.
//
// Thread-safety: pure functions; any number may run at once.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/html/dom.h"

namespace varlo::service {

inline constexpr size_t kInlineImageByteLimit = 33'554'432;
inline constexpr size_t kInlineImageEncodedPayloadLimit = 44'739'246;
inline constexpr int kInlineImageSideLimit = 16'384;
inline constexpr long long kInlineImageAreaLimit = 40'000'000;
inline constexpr int kInlineImageJPEGQuality = 85;

// Where preparation failed: "html", "decode", "validation", "scale",
// "encode" (Send adds "persist" and "unknown" for its own log lines).
using inlineImagePreparationStage = std::string;

// The payload of every failure of the pass; the error that carries it reads
// "inline image preparation failed" and wraps `err`.
struct inlineImagePreparationError {
  inlineImagePreparationStage stage;
  base::Error err;
};

inline constexpr std::string_view kInlineImagePreparationFailed = "inline image preparation failed";

// The causes the pass names itself (compared by identity).
inline const base::Error errInlineImageEncodedTooLarge =
    base::Error::New("encoded image exceeds size limit");
inline const base::Error errInlineImageDecodedTooLarge =
    base::Error::New("decoded image exceeds size limit");
inline const base::Error errInlineImageInvalid =
    base::Error::New("image format or dimensions are invalid");
inline const base::Error errInlineImageScalerFailed = base::Error::New("image scaler failed");

// An img tag: its name and its attributes in order (keys lower case, values
// with character references resolved).
struct inlineImageToken {
  std::string name;
  std::vector<html::Attribute> attributes;
};

struct preparedInlineImages {
  std::string html;     // empty on failure
  int eligible = 0;     // tags normalised (a failing image counts)
  int transformed = 0;  // of those, the ones re-encoded smaller
  std::optional<base::Error> error;
};

// The pass over a draft's HTML. Never fails on HTML without images, with
// unsupported images or with images that declare no width.
preparedInlineImages prepareInlineImages(std::string_view html);

// A draft taken from a server message refers to its pictures as "cid:"
// links to parts of that message, which the draft does not keep; these two
// find those links and put the pictures back into the HTML.

// The text after "cid:" of every img tag whose src is such a link (white
// space around the src ignored, the scheme in any case), in document order,
// repeats included. Raw text (script, style) and comments hold no tags.
std::vector<std::string> imageContentIDReferences(std::string_view html);

// The HTML with the src of every such img tag replaced by what `resolve`
// answers for its reference (the text after "cid:"). A tag it answers
// nullopt for and every byte outside the replaced tags stay as they were.
std::string replaceImageContentIDs(
    std::string_view html,
    const std::function<std::optional<std::string>(std::string_view reference)>& resolve);

struct inlineImageTokenResult {
  bool eligible = false;
  bool transformed = false;
};

// One img tag; rewrites its attributes in place when it is eligible.
base::Result<inlineImageTokenResult> prepareInlineImageToken(inlineImageToken& token);

struct inlineImageDataURI {
  std::string_view type;  // "png" or "jpeg"
  std::string_view payload;
};

// The type and base64 payload of a PNG or JPEG data URI; nullopt for every
// other src.
std::optional<inlineImageDataURI> supportedInlineImageDataURI(std::string_view src);

// The width an img tag asks for: the style's width declaration when it has
// one (even an unreadable one), else the width attribute.
std::optional<int> inlineImageTargetWidth(const std::vector<html::Attribute>& attributes);

// A CSS or attribute width in whole pixels ("300", "300.5px", "300px
// !important"); nullopt for percentages, auto, other units and exponents.
std::optional<int> parseInlinePixelWidth(std::string_view text);

// The value of the last declaration of `property` in a style attribute.
std::optional<std::string> styleProperty(std::string_view style, std::string_view property);

// The declarations of a style attribute as the CSS tokenizer reads them,
// cut at the semicolons outside strings, url(), comments and parentheses,
// trimmed, empty ones dropped.
std::vector<std::string> splitStyleDeclarations(std::string_view style);

// The tag's style without width and height, then "width: <w>px; height:
// auto;".
std::string inlineImageStyle(const std::vector<html::Attribute>& attributes, int width);

// Replaces the key and value of the first attribute whose key matches `key`
// without regard to case, or appends one.
void setTokenAttribute(std::vector<html::Attribute>& attributes, std::string_view key,
                       std::string value);
// Drops every attribute whose key matches `key` without regard to case.
void removeTokenAttribute(std::vector<html::Attribute>& attributes, std::string_view key);

}  // namespace varlo::service
