/*
 * Normalises the img tags of a draft's HTML in one forward pass: bytes outside a rewritten tag are
 * copied from the input, and an eligible tag is written again from its parsed attributes. For each
 * img tag the target width is settled first, then the data URI is recognised, decoded and checked,
 * and only an image wider than its target goes through the codec's decode, resize and encode. The
 * first failing image ends the pass with a staged error and no HTML. A second pair of functions
 * walks img tags for "cid:" sources, listing them or replacing them through a callback. No state
 * is kept between calls.
 */
#include "internal/service/compose/inline_image.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <span>
#include <utility>

#include "internal/base/base64.h"
#include "internal/base/text.h"
#include "internal/cssinline/parser/tokenizer.h"
#include "internal/html/serialize.h"
#include "internal/html/tokenizer.h"
#include "internal/service/compose/inline_image_codec.h"

namespace varlo::service {

namespace {

// Wraps the cause twice under one text: directly, so a caller can test for it by identity, and
// inside a typed payload, so a caller can read the stage.
base::Error preparationError(std::string_view stage, const base::Error& cause) {
  std::string text(kInlineImagePreparationFailed);
  return base::Error::Wrap(
      text,
      {cause, base::Error::Typed(text, inlineImagePreparationError{std::string(stage), cause})});
}

// The pointer is into the vector, so it must not be used after an attribute is added or removed.
const html::Attribute* firstAttribute(const std::vector<html::Attribute>& attributes,
                                      std::string_view key) {
  for (const html::Attribute& a : attributes) {
    if (base::EqualFoldAscii(a.name, key)) return &a;
  }
  return nullptr;
}

// The name of a declaration (before its first colon, trimmed); nullopt when
// it has no colon.
std::optional<std::string_view> declarationName(std::string_view declaration) {
  size_t colon = declaration.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return base::TrimUnicodeSpace(declaration.substr(0, colon));
}

// Standard base64 as mail editors write it into data URIs: line breaks in
// the payload are ignored, anything else outside the alphabet is an error.
base::Result<std::string> decodePayload(std::string_view payload) {
  // A payload without line breaks is decoded straight from the view; only one that has them pays
  // for a second buffer.
  if (payload.find_first_of("\r\n") == std::string_view::npos) {
    return base::DecodeBase64(payload);
  }
  std::string joined;
  joined.reserve(payload.size());
  for (char c : payload) {
    if (c != '\r' && c != '\n') joined += c;
  }
  return base::DecodeBase64(joined);
}

// Writes the tag from its parsed form, so quoting is normalised: each value goes out in double
// quotes and is escaped again, because the token holds it with character references resolved.
// Alt=1 comes out as alt="1".
void appendTag(std::string& out, const inlineImageToken& token, bool self_closing) {
  out += '<';
  out += token.name;
  for (const html::Attribute& a : token.attributes) {
    out += ' ';
    out += a.name;
    out += "=\"";
    html::AppendEscapedString(out, a.value);
    out += '"';
  }
  out += self_closing ? "/>" : ">";
}

// The reference after "cid:" of an img tag's src, if it is such a link.
std::optional<std::string_view> contentIDReference(std::span<const html::Attribute> attributes) {
  for (const html::Attribute& a : attributes) {
    if (!base::EqualFoldAscii(a.name, "src")) continue;
    // The result is a view into the attribute's value, so a caller must copy it before that value
    // changes or goes away.
    std::string_view value = base::TrimAsciiSpace(a.value);
    // Leaves the loop instead of trying a later src: the first src decides, and if it is no cid:
    // link the tag has no reference.
    if (value.size() < 4 || !base::EqualFoldAscii(value.substr(0, 4), "cid:")) break;
    return value.substr(4);
  }
  return std::nullopt;
}

// Calls `visit` with the tokenizer standing on each img start tag.
template <class Visit>
void forEachImageTag(html::Tokenizer& tokenizer, Visit&& visit) {
  while (tokenizer.Next()) {
    bool tag = tokenizer.type() == html::TokenType::kStartTag ||
               tokenizer.type() == html::TokenType::kSelfClosingTag;
    if (tag && base::EqualFoldAscii(tokenizer.name(), "img")) visit(tokenizer);
  }
}

}  // namespace

std::optional<int> parseInlinePixelWidth(std::string_view text) {
  // Suffixes are peeled from the end inwards, so the order matters: "300PX !important" is lowered,
  // loses "!important", then "px", and leaves "300".
  std::string lowered = base::ToLowerAscii(base::TrimUnicodeSpace(text));
  std::string_view rest = lowered;
  if (rest.ends_with("!important")) {
    rest.remove_suffix(10);
    rest = base::TrimUnicodeSpace(rest);
  }
  if (rest.ends_with("px")) {
    rest.remove_suffix(2);
    rest = base::TrimUnicodeSpace(rest);
  }
  // from_chars would also take a minus sign, an exponent or "inf"; limiting the characters first
  // is what refuses "-5" and "1e3".
  if (rest.empty() || rest.find_first_not_of("0123456789.") != std::string_view::npos) {
    return std::nullopt;
  }
  double value = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  // The end check catches input that is only partly a number: "1.2.3" parses as 1.2 and stops at
  // the second dot. A lone "." already fails in from_chars.
  if (ec != std::errc() || end != rest.data() + rest.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  double rounded = std::round(value);
  // Compared as a double before the cast, since converting a value outside int's range is
  // undefined. Halves round up here: 300.5 gives 301, while 0.4 gives 0, which is a valid result
  // that the caller must refuse itself.
  if (rounded > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(rounded);
}

std::vector<std::string> splitStyleDeclarations(std::string_view style) {
  std::vector<std::string> out;
  auto cut = [&](size_t from, size_t to) {
    std::string_view piece = base::TrimUnicodeSpace(style.substr(from, to - from));
    if (!piece.empty()) out.emplace_back(piece);
  };
  // Strings, url() and comments are single tokens, so only a semicolon
  // outside them and outside parentheses ends a declaration.
  parser::Tokenizer tokens(style);
  // Nesting depth of parentheses. A function token already includes its opening parenthesis, so it
  // counts like a bare "(".
  int depth = 0;
  size_t start = 0;
  for (parser::Token t = tokens.Next();; t = tokens.Next()) {
    if (t.kind == parser::TokenKind::kEOF || t.kind == parser::TokenKind::kError) break;
    if (t.kind == parser::TokenKind::kFunction || t.IsChar('(')) {
      ++depth;
    } else if (t.IsChar(')')) {
      // A stray ")" must not take the depth below zero, or no later semicolon would be seen at
      // depth 0 and the rest of the style would stay one piece.
      if (depth > 0) --depth;
    } else if (t.IsChar(';') && depth == 0) {
      // The offset comes from pointer arithmetic, which relies on a token's text being a view into
      // `style` and not a copy.
      size_t at = static_cast<size_t>(t.text.data() - style.data());
      cut(start, at);
      start = at + 1;
    }
  }
  // The last declaration needs no semicolon. When the tokenizer stops on an error, everything from
  // the last cut onwards is also kept here as one piece.
  if (start < style.size()) cut(start, style.size());
  return out;
}

std::optional<std::string> styleProperty(std::string_view style, std::string_view property) {
  std::optional<std::string> found;
  for (const std::string& declaration : splitStyleDeclarations(style)) {
    std::optional<std::string_view> name = declarationName(declaration);
    // The whole name is compared, so max-width does not answer for width. The loop goes on after a
    // match, so with "width: 10px; Width: 20px" the result is "20px".
    if (!name || !base::EqualFoldAscii(*name, property)) continue;
    std::string_view value = std::string_view(declaration).substr(declaration.find(':') + 1);
    found = std::string(base::TrimUnicodeSpace(value));
  }
  return found;
}

std::optional<int> inlineImageTargetWidth(const std::vector<html::Attribute>& attributes) {
  if (const html::Attribute* style = firstAttribute(attributes, "style")) {
    if (std::optional<std::string> width = styleProperty(style->value, "width")) {
      // Returned even when it is nullopt: with style "width: 50%" and width="120" the attribute is
      // not consulted and the tag has no target.
      return parseInlinePixelWidth(*width);
    }
  }
  if (const html::Attribute* width = firstAttribute(attributes, "width")) {
    return parseInlinePixelWidth(width->value);
  }
  return std::nullopt;
}

// The text before the first comma must equal one of the two prefixes apart from case, so image/jpg
// or an added charset parameter is not supported. The payload is a view into `src` and lives no
// longer than it does.
std::optional<inlineImageDataURI> supportedInlineImageDataURI(std::string_view src) {
  size_t comma = src.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string prefix = base::ToLowerAscii(src.substr(0, comma));
  std::string_view payload = src.substr(comma + 1);
  if (prefix == "data:image/png;base64") return inlineImageDataURI{"png", payload};
  if (prefix == "data:image/jpeg;base64") return inlineImageDataURI{"jpeg", payload};
  return std::nullopt;
}

std::string inlineImageStyle(const std::vector<html::Attribute>& attributes, int width) {
  std::string out;
  if (const html::Attribute* style = firstAttribute(attributes, "style")) {
    for (const std::string& declaration : splitStyleDeclarations(style->value)) {
      std::optional<std::string_view> name = declarationName(declaration);
      // Only width and height are dropped; a piece without a colon has no name to compare and is
      // carried over as it stands.
      if (name && (base::EqualFoldAscii(*name, "width") || base::EqualFoldAscii(*name, "height"))) {
        continue;
      }
      out += declaration;
      out += "; ";
    }
  }
  out += "width: " + std::to_string(width) + "px; height: auto;";
  return out;
}

void setTokenAttribute(std::vector<html::Attribute>& attributes, std::string_view key,
                       std::string value) {
  for (html::Attribute& a : attributes) {
    if (base::EqualFoldAscii(a.name, key)) {
      // The key is rewritten as well as the value, so WIDTH becomes width, but the attribute keeps
      // its place in the tag. The changed list is what the tag is later written from.
      a.name = std::string(key);
      a.value = std::move(value);
      return;
    }
  }
  attributes.push_back(html::Attribute{std::string(key), std::move(value)});
}

void removeTokenAttribute(std::vector<html::Attribute>& attributes, std::string_view key) {
  std::erase_if(attributes,
                [&](const html::Attribute& a) { return base::EqualFoldAscii(a.name, key); });
}

base::Result<inlineImageTokenResult> prepareInlineImageToken(inlineImageToken& token) {
  std::optional<int> target = inlineImageTargetWidth(token.attributes);
  // Tested before the src is looked at, so a tag without a usable width is passed over even if its
  // image is broken. A width of "0.4" rounds to 0 and ends here too.
  if (!target || *target <= 0) return inlineImageTokenResult{};
  const html::Attribute* src_attr = firstAttribute(token.attributes, "src");
  if (src_attr == nullptr) return inlineImageTokenResult{};
  std::optional<inlineImageDataURI> uri = supportedInlineImageDataURI(src_attr->value);
  if (!uri) return inlineImageTokenResult{};

  // Counts the payload as written, line breaks included, so the limit holds before any copy or
  // decoding is made.
  if (uri->payload.size() > kInlineImageEncodedPayloadLimit) {
    return preparationError("validation", errInlineImageEncodedTooLarge);
  }
  base::Result<std::string> bytes = decodePayload(uri->payload);
  if (!bytes) return preparationError("decode", bytes.error());
  if (bytes->size() > kInlineImageByteLimit) {
    return preparationError("validation", errInlineImageDecodedTooLarge);
  }
  base::Result<inlineImageHeader> header = readInlineImageHeader(*bytes);
  if (!header) return preparationError("decode", header.error());
  // The format found in the bytes must match the type the URI claims, so a JPEG labelled png is
  // refused. Sides within their limit can still exceed the area: 8000 by 6000 is 48,000,000 pixels
  // against a limit of 40,000,000.
  if (inlineImageFormatName(header->format) != uri->type || header->width < 1 ||
      header->width > kInlineImageSideLimit || header->height < 1 ||
      header->height > kInlineImageSideLimit ||
      static_cast<long long>(header->width) * header->height > kInlineImageAreaLimit) {
    return preparationError("validation", errInlineImageInvalid);
  }

  // Copied because the attribute list is changed below, which can invalidate `src_attr` and the
  // payload view. An image no wider than its target keeps this text as its src.
  std::string src = src_attr->value;
  bool transformed = false;
  if (*target < header->width) {
    base::Result<inlineImagePixels> pixels = decodeInlineImage(*bytes, header->format);
    if (!pixels) return preparationError("decode", pixels.error());
    // Keeps the aspect ratio: 1200 by 800 at width 300 gives 800 * 300 / 1200 = 200. A 1000 by 1
    // image at width 10 would round to 0 rows, which the next line raises to 1.
    double scaled = std::round(static_cast<double>(header->height) * *target / header->width);
    int height = std::max(1, static_cast<int>(scaled));
    base::Result<inlineImagePixels> resized = resizeInlineImage(*pixels, *target, height);
    if (!resized) {
      return preparationError("scale",
                              base::Error::Wrap(errInlineImageScalerFailed.text(),
                                                {errInlineImageScalerFailed, resized.error()}));
    }
    base::Result<std::string> encoded = encodeInlineImage(*resized, header->format);
    if (!encoded) return preparationError("encode", encoded.error());
    if (encoded->size() > kInlineImageByteLimit) {
      return preparationError("encode", errInlineImageEncodedTooLarge);
    }
    src = "data:image/" + std::string(uri->type) + ";base64," + base::EncodeBase64(*encoded);
    transformed = true;
  }

  setTokenAttribute(token.attributes, "src", std::move(src));
  setTokenAttribute(token.attributes, "width", std::to_string(*target));
  // The height attribute goes because the style written next sets height: auto, letting the height
  // follow the width.
  removeTokenAttribute(token.attributes, "height");
  setTokenAttribute(token.attributes, "style", inlineImageStyle(token.attributes, *target));
  return inlineImageTokenResult{.eligible = true, .transformed = transformed};
}

// Keeps `copied` as the end of the input already dealt with; every token moves it forward, whether
// its bytes were copied or its tag was rewritten.
preparedInlineImages prepareInlineImages(std::string_view input) {
  preparedInlineImages result;
  std::string out;
  out.reserve(input.size());
  // Bytes the tokenizer yields no token for (a tag cut off by the end, "</>")
  // are copied from the input too, so nothing outside a rewritten tag moves.
  size_t copied = 0;
  html::Tokenizer tokenizer(input);
  while (tokenizer.Next()) {
    std::string_view raw = tokenizer.raw();
    // The tokenizer's raw text is a view into `input`, which is what makes this offset valid.
    size_t start = static_cast<size_t>(raw.data() - input.data());
    if (start > copied) out.append(input.substr(copied, start - copied));
    copied = start + raw.size();
    bool tag = tokenizer.type() == html::TokenType::kStartTag ||
               tokenizer.type() == html::TokenType::kSelfClosingTag;
    if (!tag || !base::EqualFoldAscii(tokenizer.name(), "img")) {
      out.append(raw);
      continue;
    }
    inlineImageToken token{std::string(tokenizer.name()),
                           {tokenizer.attributes().begin(), tokenizer.attributes().end()}};
    base::Result<inlineImageTokenResult> one = prepareInlineImageToken(token);
    if (!one) {
      // The failing image counts as eligible but not as transformed. `out` is dropped, so
      // result.html stays empty and no half-rewritten draft gets out.
      ++result.eligible;
      result.error = one.error();
      return result;
    }
    if (!one->eligible) {
      // An ineligible tag goes out as its raw bytes, not through appendTag, which would change its
      // quoting and the case of its keys.
      out.append(raw);
      continue;
    }
    ++result.eligible;
    if (one->transformed) ++result.transformed;
    appendTag(out, token, tokenizer.type() == html::TokenType::kSelfClosingTag);
  }
  if (copied < input.size()) out.append(input.substr(copied));
  result.html = std::move(out);
  return result;
}

std::vector<std::string> imageContentIDReferences(std::string_view html) {
  std::vector<std::string> out;
  html::Tokenizer tokenizer(html);
  // A reference is copied as it stands, without percent-decoding, before the tokenizer moves on.
  forEachImageTag(tokenizer, [&](const html::Tokenizer& t) {
    if (std::optional<std::string_view> reference = contentIDReference(t.attributes())) {
      out.emplace_back(*reference);
    }
  });
  return out;
}

std::string replaceImageContentIDs(
    std::string_view input,
    const std::function<std::optional<std::string>(std::string_view reference)>& resolve) {
  std::string out;
  out.reserve(input.size());
  // As in prepareInlineImages: only the replaced tags are written anew.
  size_t copied = 0;
  html::Tokenizer tokenizer(input);
  forEachImageTag(tokenizer, [&](const html::Tokenizer& t) {
    std::optional<std::string_view> reference = contentIDReference(t.attributes());
    if (!reference) return;
    std::optional<std::string> src = resolve(*reference);
    // Returning without touching `copied` leaves the tag inside the next stretch taken from the
    // input, so it comes out exactly as written.
    if (!src) return;
    inlineImageToken token{std::string(t.name()), {t.attributes().begin(), t.attributes().end()}};
    size_t start = static_cast<size_t>(t.raw().data() - input.data());
    out.append(input.substr(copied, start - copied));
    copied = start + t.raw().size();
    setTokenAttribute(token.attributes, "src", std::move(*src));
    appendTag(out, token, t.type() == html::TokenType::kSelfClosingTag);
  });
  // Copies the rest after the last replaced tag, or the whole input when no tag was replaced.
  out.append(input.substr(copied));
  return out;
}

}  // namespace varlo::service
