/*
 * Checks the inline image pass end to end, from HTML strings to rewritten HTML, and its helpers
 * one by one. Small pictures are made at run time with libvips, and PNGs that have a readable
 * header but no usable pixels are put together chunk by chunk, so limits and decode failures can
 * be reached without large files. Results are judged by exact bytes where the output is
 * predictable, and otherwise by reading the header of the image found in the rewritten src.
 * Failures are checked through the typed error's stage and, where the pass names the cause itself,
 * by identity.
 */
#include "internal/service/compose/inline_image.h"

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <cstdint>

#include "internal/base/base64.h"
#include "internal/service/compose/inline_image_codec.h"

namespace varlo::service {
namespace {

// A w by h image with a gradient, written by libvips; `orientation` > 0
// stores that EXIF orientation in a JPEG.
std::string Image(const char* format, int w, int h, int orientation = 0) {
  EXPECT_EQ(vips_init("varlo-test"), 0);
  VipsImage* xyz = nullptr;
  VipsImage* img = nullptr;
  // vips_xyz sets each pixel to its own coordinates, and the cast to 8 bits clips what lies above
  // 255, so the gradient runs only over the first 256 columns and rows.
  EXPECT_EQ(vips_xyz(&xyz, w, h, nullptr), 0);
  EXPECT_EQ(vips_cast(xyz, &img, VIPS_FORMAT_UCHAR, nullptr), 0);
  g_object_unref(xyz);
  if (orientation > 0) vips_image_set_int(img, "orientation", orientation);
  void* buf = nullptr;
  size_t len = 0;
  int rc = std::string_view(format) == "png" ? vips_pngsave_buffer(img, &buf, &len, nullptr)
                                             : vips_jpegsave_buffer(img, &buf, &len, nullptr);
  EXPECT_EQ(rc, 0);
  g_object_unref(img);
  // The saver allocates the buffer, so its bytes are copied out before g_free releases it.
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

std::string DataURI(const char* type, const std::string& bytes) {
  return "data:image/" + std::string(type) + ";base64," + base::EncodeBase64(bytes);
}

// The CRC-32 that PNG puts after each chunk, computed bit by bit without a table.
uint32_t Crc32(std::string_view s) {
  uint32_t c = 0xFFFFFFFF;
  for (unsigned char b : s) {
    c ^= b;
    // 0 - (c & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // mixed in only for a set bit, without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320 & (0 - (c & 1)));
  }
  return ~c;
}

std::string Chunk(std::string_view type, std::string_view data) {
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  std::string body = std::string(type) + std::string(data);
  // PNG's chunk layout: a big-endian length that counts the data alone, then type and data, then a
  // CRC over type and data but not the length.
  return be32(static_cast<uint32_t>(data.size())) + body + be32(Crc32(body));
}

// A PNG whose header claims w by h but whose pixel data is a few bytes of
// nothing: readable up to its header, never decodable.
std::string HeaderOnlyPNG(uint32_t w, uint32_t h) {
  std::string ihdr;
  // Width, then height, as four bytes each with the highest first: 20,000 becomes 00 00 4E 20.
  for (uint32_t v : {w, h}) {
    for (int shift = 24; shift >= 0; shift -= 8) ihdr += static_cast<char>(v >> shift);
  }
  // Bit depth 8, colour type 2 (RGB), then compression, filter and interlace methods 0. The length
  // is passed explicitly because the literal contains NUL bytes, at which the string would
  // otherwise end.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + Chunk("IHDR", ihdr) + Chunk("IDAT", "xx") +
         Chunk("IEND", "");
}

inlineImageHeader HeaderOf(std::string_view uri) {
  std::string bytes = base::DecodeBase64(uri.substr(uri.find(',') + 1)).value();
  return readInlineImageHeader(bytes).value();
}

// The value of attribute `key` in the first tag of `html`.
std::string Attr(const std::string& html, const std::string& key) {
  // The leading space keeps "src" from matching inside "data-src". The offset of key length plus 3
  // skips that space, the equals sign and the opening quote.
  size_t at = html.find(" " + key + "=\"");
  if (at == std::string::npos) return "<none>";
  at += key.size() + 3;
  return html.substr(at, html.find('"', at) - at);
}

// Each case fails a different condition for being eligible, or places the tag where it is only
// text, and must come back identical, odd quoting and letter case included.
TEST(InlineImages, HTMLWithoutEligibleImagesComesBackByteForByte) {
  // A real, decodable picture, so the cases that use it are passed over because of their width or
  // their surroundings and not because the image is bad.
  std::string png = DataURI("png", Image("png", 40, 20));
  const std::vector<std::string> cases = {
      "",
      "<p>Hello&nbsp;<b>world</b> &amp; more</p><!-- c --><br/>",
      "<!DOCTYPE html><HTML><Body CLASS=x>text\r\n<IMG SRC='cid:logo' WIDTH=300></body>",
      "<img src=\"https://example.com/a.png\" style=\"width:300px\">",
      "<img src=\"" + png + "\">",                                    // no width
      "<img src=\"" + png + "\" style=\"width:50%\" width=\"300\">",  // style wins, refused
      "<img src=\"" + png + "\" width=\"0.4\">",
      "<img src=\"" + png + "\" width=\"auto\">",
      "<img style=\"width: 10px\">",  // no src
      "<img src=\"data:image/jpg;base64,AAAA\" width=10>",
      "<img src=\"data:image/gif;base64,AAAA\" width=10>",
      "<img src=\"data:image/png;charset=utf-8;base64,AAAA\" width=10>",
      "<img src=\"data:image/png\" width=10>",
      "<script>var s = '<img src=\"" + png + "\" width=10>';</script>",
      "<textarea><img src=\"" + png + "\" width=10></textarea>",
      "a </> b <p class=\"unterminated",
  };
  for (const std::string& html : cases) {
    // Shortened so that a failure message does not carry a whole base64 payload.
    SCOPED_TRACE(html.substr(0, 120));
    preparedInlineImages r = prepareInlineImages(html);
    ASSERT_FALSE(r.error);
    EXPECT_EQ(r.html, html);
    EXPECT_EQ(r.eligible, 0);
    EXPECT_EQ(r.transformed, 0);
  }
}

TEST(InlineImages, AWiderImageIsReencodedAtItsWidthAndTheRestIsUntouched) {
  // The neighbours hold things a full rewrite would alter: an entity, a commented-out img, and an
  // upper-case IMG with a width whose src is not a data URI.
  std::string before = "<div style=\"a:b\">x &lt; y<!--<img>--></div>\n<p>";
  std::string after = "</p><IMG SRC=\"cid:keep\" width=\"9\">";
  std::string png = DataURI("png", Image("png", 1200, 800));
  std::string html = before + "<img alt=\"x\" src=\"" + png +
                     "\" height=\"800\" style=\"border: 0; WIDTH: 300px; height:800px\">" + after;
  preparedInlineImages r = prepareInlineImages(html);
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.eligible, 1);
  EXPECT_EQ(r.transformed, 1);
  // The new PNG's bytes cannot be predicted, so the text is pinned on both sides of them. The tag
  // had no width attribute, so one is appended after style, while the height attribute disappears.
  ASSERT_TRUE(r.html.starts_with(before + "<img alt=\"x\" src=\"data:image/png;base64,"));
  ASSERT_TRUE(r.html.ends_with(
      "\" style=\"border: 0; width: 300px; height: auto;\" width=\"300\">" + after));
  EXPECT_EQ(Attr(r.html, "height"), "<none>");
  inlineImageHeader h = HeaderOf(Attr(r.html, "src"));
  EXPECT_EQ(h.format, inlineImageFormat::kPNG);
  EXPECT_EQ(h.width, 300);
  // 800 * 300 / 1200 = 200.
  EXPECT_EQ(h.height, 200);
}

TEST(InlineImages, ANarrowerImageKeepsItsPixelsAndGetsTheNormalForm) {
  std::string png = DataURI("png", Image("png", 1200, 800));
  // Upper-case keys are found; the rewritten tag is self-closing still,
  // keeps its order, appends what it lacked and writes keys in lower case.
  std::string html = "<IMG ALT=\"a &amp; 'b'\" SRC=\"" + png + "\" WIDTH=\"1500px\"/>";
  // The image is 1200 wide and the target 1500, so nothing is scaled up: the expected tag contains
  // the very same data URI.
  preparedInlineImages r = prepareInlineImages(html);
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.eligible, 1);
  EXPECT_EQ(r.transformed, 0);
  EXPECT_EQ(r.html, "<img alt=\"a &amp; &#39;b&#39;\" src=\"" + png +
                        "\" width=\"1500\" style=\"width: 1500px; height: auto;\"/>");
}

TEST(InlineImages, JPEGsAreReencodedWithoutTheirMetadata) {
  // Orientation 6 marks a picture to be shown turned by a quarter. The output is expected to be
  // 200 by 150, from the stored 800 by 600, so the turn is neither applied nor carried over.
  std::string jpeg = Image("jpeg", 800, 600, 6);
  std::string html = "<img src=\"" + DataURI("jpeg", jpeg) +
                     "\" style=\"width:200px !important\">"
                     "<img src=\"" +
                     DataURI("jpeg", jpeg) + "\" width=\"100.5\">";
  preparedInlineImages r = prepareInlineImages(html);
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.eligible, 2);
  EXPECT_EQ(r.transformed, 2);
  // Searching from position 1 passes the first tag, which starts at 0. Its neighbour's width of
  // 100.5 rounds to 101.
  std::string second = r.html.substr(r.html.find("<img", 1));
  EXPECT_EQ(Attr(second, "width"), "101");
  inlineImageHeader h = HeaderOf(Attr(r.html, "src"));
  EXPECT_EQ(h.format, inlineImageFormat::kJPEG);
  EXPECT_EQ(h.width, 200);
  EXPECT_EQ(h.height, 150);

  auto orientation = [](const std::string& bytes) {
    VipsImage* img = nullptr;
    EXPECT_EQ(vips_jpegload_buffer(const_cast<char*>(bytes.data()), bytes.size(), &img, nullptr),
              0);
    int value = 0;
    bool has = vips_image_get_typeof(img, "orientation") != 0 &&
               vips_image_get_int(img, "orientation", &value) == 0;
    g_object_unref(img);
    return has ? value : 0;
  };
  // Proves that the source really carries the tag; without this, finding no orientation in the
  // output would show nothing.
  ASSERT_EQ(orientation(jpeg), 6);
  std::string src = Attr(r.html, "src");
  EXPECT_EQ(orientation(base::DecodeBase64(src.substr(src.find(',') + 1)).value()), 0);
}

TEST(InlineImages, AOnePixelHighImageKeepsAtLeastOneRow) {
  // The scaled height is 1 * 10 / 1000 = 0.01, which rounds to 0 and has to be raised to 1.
  std::string html = "<img src=\"" + DataURI("png", Image("png", 1000, 1)) + "\" width=\"10\">";
  preparedInlineImages r = prepareInlineImages(html);
  ASSERT_FALSE(r.error);
  inlineImageHeader h = HeaderOf(Attr(r.html, "src"));
  EXPECT_EQ(h.width, 10);
  EXPECT_EQ(h.height, 1);
}

// A good image comes before the bad one in each case, so the counts show how far the pass got: two
// eligible tags, one of them transformed, and no HTML despite the first success.
TEST(InlineImages, EveryFailureStopsThePassWithItsStage) {
  std::string png = Image("png", 64, 48);
  std::string jpeg = Image("jpeg", 64, 48);
  // Two thirds of the file keep the header readable while the pixel data breaks off, so the
  // failure comes from decoding pixels.
  std::string truncated = png.substr(0, png.size() * 2 / 3);
  std::string truncated_jpeg = jpeg.substr(0, jpeg.size() * 2 / 3);
  struct Case {
    std::string name, src, width, stage;
    // Null where the cause comes from the base64 decoder or the codec; then only the stage is
    // checked.
    const base::Error* cause;
  };
  // 20,000 exceeds the side limit of 16,384. 8,000 by 6,000 respects it but makes 48,000,000
  // pixels, over the 40,000,000 allowed. The capitals case carries JPEG bytes under a PNG prefix:
  // a mismatch error can arise only if the prefix was recognised, as an unsupported one would be
  // passed over without error.
  const std::vector<Case> cases = {
      {"not base64", "data:image/png;base64,iVBOR*w0K", "10", "decode", nullptr},
      {"not an image", DataURI("png", "just some text, no picture"), "10", "decode", nullptr},
      {"jpeg labelled png", DataURI("png", jpeg), "10", "validation", &errInlineImageInvalid},
      {"too wide", DataURI("png", HeaderOnlyPNG(20'000, 10)), "10", "validation",
       &errInlineImageInvalid},
      {"too many pixels", DataURI("png", HeaderOnlyPNG(8'000, 6'000)), "10", "validation",
       &errInlineImageInvalid},
      {"broken pixels", DataURI("png", truncated), "10", "decode", nullptr},
      {"broken jpeg pixels", DataURI("jpeg", truncated_jpeg), "10", "decode", nullptr},
      {"header only", DataURI("png", HeaderOnlyPNG(100, 100)), "10", "decode", nullptr},
      {"prefix in capitals", "DATA:IMAGE/PNG;BASE64," + base::EncodeBase64(jpeg), "10",
       "validation", &errInlineImageInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string html = "<p>a</p><img src=\"" + DataURI("png", png) + "\" width=\"10\"><img src=\"" +
                       c.src + "\" width=\"" + c.width + "\">";
    preparedInlineImages r = prepareInlineImages(html);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.html, "");
    EXPECT_EQ(r.eligible, 2);
    EXPECT_EQ(r.transformed, 1);
    EXPECT_EQ(r.error->text(), "inline image preparation failed");
    const auto* e = base::As<inlineImagePreparationError>(*r.error);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stage, c.stage);
    if (c.cause != nullptr) EXPECT_TRUE(base::Is(*r.error, *c.cause));
  }
}

TEST(InlineImages, ABrokenImageThatNeedsNoResizingIsNeverDecoded) {
  // The target equals the header's width, so the image is not wider than its target. The same
  // picture at width 10 fails to decode in the test of failures above.
  std::string html =
      "<img src=\"" + DataURI("png", HeaderOnlyPNG(100, 100)) + "\" style=\"width: 100px\">";
  preparedInlineImages r = prepareInlineImages(html);
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.eligible, 1);
  EXPECT_EQ(r.transformed, 0);
}

TEST(InlineImages, OversizedPayloadsAreRefusedBeforeDecoding) {
  // Just over the encoded limit; and just under it but decoding to one byte
  // more than the decoded limit.
  std::string over(kInlineImageEncodedPayloadLimit + 1, 'A');
  // The limit plus one is 33,554,433 bytes, exactly 11,184,811 groups of three, which encode to
  // 44,739,244 characters. That is two below the encoded limit, so only the check on the decoded
  // length can refuse it.
  std::string decodes_over = base::EncodeBase64(std::string(kInlineImageByteLimit + 1, '\0'));
  ASSERT_LE(decodes_over.size(), kInlineImageEncodedPayloadLimit);
  for (const std::string* payload : {&over, &decodes_over}) {
    // Goes straight to the token function, so these very large strings need not pass through the
    // HTML tokenizer.
    inlineImageToken token{"img", {{"src", "data:image/png;base64," + *payload}, {"width", "5"}}};
    base::Result<inlineImageTokenResult> r = prepareInlineImageToken(token);
    ASSERT_FALSE(r);
    const auto* e = base::As<inlineImagePreparationError>(r.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stage, "validation");
    EXPECT_TRUE(base::Is(r.error(), payload == &over ? errInlineImageEncodedTooLarge
                                                     : errInlineImageDecodedTooLarge));
  }
}

TEST(InlineImages, PixelWidths) {
  struct Case {
    std::string text;
    std::optional<int> want;
  };
  // "0.4" is a readable width of 0, unlike the nullopt cases; refusing it is left to the caller.
  // "99999999999px" is a valid number that does not fit an int.
  const std::vector<Case> cases = {
      {"300", 300},
      {" 300PX ", 300},
      {"300.5px", 301},
      {"0.4", 0},
      {"300 !important", 300},
      {"300px!IMPORTANT", 300},
      {"50%", std::nullopt},
      {"auto", std::nullopt},
      {"2em", std::nullopt},
      {"1e3", std::nullopt},
      {"-5px", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"1.2.3", std::nullopt},
      {"99999999999px", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseInlinePixelWidth(c.text), c.want) << c.text;
  }
}

TEST(InlineImages, TheTargetWidthComesFromTheStyleFirst) {
  using Attrs = std::vector<html::Attribute>;
  struct Case {
    Attrs attrs;
    std::optional<int> want;
  };
  // A percentage in the style blocks the attribute instead of falling back to it, the later of two
  // widths wins, and max-width is not taken for width. Keys match in any case.
  const std::vector<Case> cases = {
      {{{"width", "120"}}, 120},
      {{{"style", "border:0"}, {"width", "120"}}, 120},
      {{{"style", "width: 50%"}, {"width", "120"}}, std::nullopt},
      {{{"style", "width: 10px; Width: 20px"}}, 20},
      {{{"STYLE", "max-width: 5px; width: 30px"}, {"WIDTH", "1"}}, 30},
      {{{"alt", "x"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(inlineImageTargetWidth(c.attrs), c.want);
  }
}

TEST(InlineImages, StyleDeclarationsSplitOutsideQuotesAndParentheses) {
  // Empty pieces vanish, but a stray ")" is kept as a piece of its own and does not stop the
  // semicolon after it from splitting.
  EXPECT_EQ(splitStyleDeclarations(
                " a: b ;; background: url(data:image/png;base64,xx) ; content: \"x;\\\"y;\"; "
                "font-family: 'a;b'; ) ; c: d "),
            (std::vector<std::string>{"a: b", "background: url(data:image/png;base64,xx)",
                                      "content: \"x;\\\"y;\"", "font-family: 'a;b'", ")", "c: d"}));
  // A comment is one token, and one left open runs to the end.
  EXPECT_EQ(splitStyleDeclarations("a: b /* ; */; c: d; e: f /* ; g: h"),
            (std::vector<std::string>{"a: b /* ; */", "c: d", "e: f /* ; g: h"}));
  // "odd" has no colon and so no name, and survives; the old width and height go wherever they
  // stood, and the new pair is put at the end.
  EXPECT_EQ(inlineImageStyle({{"style", "border: 0; WIDTH: 640px; height:480px; odd"}}, 320),
            "border: 0; odd; width: 320px; height: auto;");
  EXPECT_EQ(inlineImageStyle({{"alt", ""}}, 320), "width: 320px; height: auto;");
}

// The inverse pass, for drafts taken from the server: only an img tag's own
// src is a link to a part; the bytes around a replaced tag stay as written.
TEST(InlineImages, ContentIDLinksOfImgTagsAreReplacedAndNothingElse) {
  auto resolve = [](std::string_view reference) -> std::optional<std::string> {
    // Knows the reference in both spellings because the pass hands it over undecoded: %3C and %3E
    // arrive as written.
    if (reference == "a@x" || reference == "%3Ca@x%3E") return "data:image/png;base64,QQ==";
    return std::nullopt;
  };
  struct Case {
    std::string html;
    std::string want;
    std::vector<std::string> references;
  };
  const std::vector<Case> cases = {
      {"<p>x &amp; y</p><img src=\"cid:a@x\" alt=\"A &amp; B\">\r\n<br>",
       "<p>x &amp; y</p><img src=\"data:image/png;base64,QQ==\" alt=\"A &amp; B\">\r\n<br>",
       {"a@x"}},
      // Case, white space, unquoted values and the self-closing form.
      {"<IMG Alt=1 SRC=' CID:%3Ca@x%3E '/>",
       "<img alt=\"1\" src=\"data:image/png;base64,QQ==\"/>",
       {"%3Ca@x%3E"}},
      // A link to nothing the caller knows, and links that are not an img's
      // src, stay as they were.
      {"<img src=\"cid:other@x\"><img data-src=\"cid:a@x\"><a href=\"cid:a@x\">a</a>",
       "<img src=\"cid:other@x\"><img data-src=\"cid:a@x\"><a href=\"cid:a@x\">a</a>",
       {"other@x"}},
      {"<!-- <img src=\"cid:a@x\"> --><script>'<img src=\"cid:a@x\">'</script>"
       "<textarea><img src=\"cid:a@x\"></textarea>",
       "<!-- <img src=\"cid:a@x\"> --><script>'<img src=\"cid:a@x\">'</script>"
       "<textarea><img src=\"cid:a@x\"></textarea>",
       {}},
      // The first src counts, as in a browser; a tag cut off by the end is
      // no tag.
      {"<img src=\"cid:a@x\" src=\"b.png\"><img src=\"cid:a@x\"",
       "<img src=\"data:image/png;base64,QQ==\"><img src=\"cid:a@x\"",
       {"a@x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(replaceImageContentIDs(c.html, resolve), c.want);
    // Listing does not depend on what can be resolved, so other@x is expected here although its
    // tag stays unchanged.
    EXPECT_EQ(imageContentIDReferences(c.html), c.references);
  }
}

}  // namespace
}  // namespace varlo::service
