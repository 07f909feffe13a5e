#include "internal/sanitize/pipeline.h"

#include <gtest/gtest.h>

#include <string>

namespace varlo::sanitize {
namespace {

constexpr std::string_view kDoc = "<html><head></head><body>";
constexpr std::string_view kEnd = "</body></html>";

std::string Body(std::string_view inner) {
  return std::string(kDoc) + std::string(inner) + std::string(kEnd);
}

TEST(NormalizeInlineStylesTest, CollapsesOrKeepsInput) {
  EXPECT_EQ(NormalizeInlineStyles("<p style=\"  color:\n red;\t\tmargin: 0  \">x</p>"),
            Body(R"(<p style="color: red; margin: 0">x</p>)"));
  // Nothing to change: the very input comes back, not a re-serialised one.
  const std::string clean = "<P STYLE='color: red'>x<br/></P>";
  EXPECT_EQ(NormalizeInlineStyles(clean), clean);
  for (std::string_view blank : {"", " \n\t "}) {
    EXPECT_EQ(NormalizeInlineStyles(blank), blank);
    EXPECT_EQ(NormalizeURLs(blank), blank);
    EXPECT_EQ(InlineStyleSheets(blank), blank);
    EXPECT_EQ(HTML(blank), blank);
  }
}

TEST(NormalizeURLsTest, SpacesAndLineBreaks) {
  EXPECT_EQ(NormalizeURLs("<a href=\" http://x.example/a b\tc\n\">l</a><img src=\"a\r\nb.png\">"),
            Body(R"(<a href="http://x.example/a%20bc">l</a><img src="ab.png">)"));
  const std::string data = "<img src=\" data:image/png;base64,AA\nAA \">";
  EXPECT_EQ(NormalizeURLs(data), data);
}

TEST(PipelineTest, LinkWithSpaceSurvivesOnlyThroughNormalizeURLs) {
  const std::string in = R"(<a href="http://x.example/a b">link</a>)";
  EXPECT_EQ(HTML(NormalizeURLs(in)),
            R"(<body><a href="http://x.example/a%20b" rel="nofollow">link</a></body>)");
  EXPECT_EQ(HTML(in), "link");
}

TEST(PipelineTest, FourStepsOnANewsletter) {
  const std::string in =
      "<html><head><title>News</title><style>\n"
      ".btn { color: #ffffff; background-color: #0055aa; padding: 8px 12px }\n"
      "@media only screen and (max-width: 600px) { .btn { padding: 2px } }\n"
      "@media screen and (min-width: 480px) { td { text-align: center } }\n"
      "a:hover { color: red }\n"
      "</style></head><body>"
      "<table><tr><td style=\"font-size:14px\n\">"
      "<a class=\"btn\" href=\" https://x.example/go now \" onclick=\"x()\">Go</a>"
      "</td></tr></table></body></html>";
  std::string out = HTML(NormalizeURLs(NormalizeInlineStyles(InlineStyleSheets(in))));
  EXPECT_EQ(
      out,
      "<body><table><tbody><tr>"
      R"(<td style="font-size: 14px; text-align: center" align="center">)"
      R"(<a href="https://x.example/go%20now")"
      R"( style="background-color: #0055aa; color: #ffffff; padding: 8px 12px" rel="nofollow">Go</a>)"
      "</td></tr></tbody></table></body>");
}

// The tokenizer pass may skip the parse only when the parse would change
// nothing; wherever the tree builder reads markup that the tokenizer reads
// as raw text, it must parse.
TEST(PipelineTest, SkippingTheParseGivesTheSameResult) {
  const char* inputs[] = {
      R"(<p style="a:b">x</p>)",
      R"(<p style="a:  b">x</p>)",
      R"(<svg><style><p style=" a "></style></svg>)",
      R"(<math><title><img src=" a b"></title></math>)",
      R"(<select><iframe></select><p style="a  b" href=" x ">x</p>)",
      R"(<frameset><style></frameset><img src=" y">)",
      R"(<noscript><p style=" c ">)",
      R"(<textarea><a href=" q"></textarea>)",
      R"(<table><style>x</style><tr><td style="a:b ">)",
      R"(<body style=" x"><body style="y">)",
      R"(<!-- <p style=" a "> -->)",
      R"(<![CDATA[<p style=" a ">]]>)",
      R"(<image src=" a.png">)",
      R"(<script><p style=" a "></script><p style="b">)",
      R"(<script><!--<script></script><p style=" a "></script>--></script>)",
      R"(<script><!-- </script><p style=" a ">)",
      R"(<script><!--<script>-->< /script><a href=" x">)",
      R"(<svg><script><p style=" a "></script></svg>)",
      R"(<SCRIPT>x</SCRIPT ><a href=" y ">)",
      // Raw-text and RCDATA content the tree builder reads as the tokenizer
      // does, and noscript, whose content a tree builder without scripting
      // reads as markup.
      R"(<iframe src="v.html"><p style=" a "></iframe><p style="b">)",
      R"(<textarea><a href=" q"></textarea><img src="a.png">)",
      R"(<noembed><a href=" q"></noembed><xmp><a href=" q"></xmp>)",
      R"(<noscript><img src="t.gif" width="1"></noscript><p style="b">)",
      R"(<noscript><p style=" a ">x</p></noscript>)",
      R"(<head><noscript><img src=" t.gif"></noscript></head>)",
      R"(<noscript><p title="</noscript>" style=" a">)",
      R"(<noscript><style></noscript><p style=" a "></style>)",
      R"(<noscript><noscript></noscript><a href=" x">)",
      R"(<noscript/><a href=" x">)",
      R"(<svg><iframe><p style=" a "></iframe></svg>)",
  };
  for (const char* in : inputs) {
    EXPECT_EQ(NormalizeInlineStyles(in), normalizeInlineStylesParsed(in)) << in;
    EXPECT_EQ(NormalizeURLs(in), normalizeURLsParsed(in)) << in;
    std::string chained = NormalizeURLs(NormalizeInlineStyles(InlineStyleSheets(in)));
    EXPECT_EQ(prepareForSanitizer(in), chained) << in;
    std::string styled = std::string("<style>p { color: red }</style>") + in;
    chained = NormalizeURLs(NormalizeInlineStyles(InlineStyleSheets(styled)));
    EXPECT_EQ(prepareForSanitizer(styled), chained) << styled;
  }
}

// The shared parse gives the stored body the chained steps give, including
// where inlining fails (a style attribute the declaration parser refuses)
// and the body is normalised without it.
TEST(PipelineTest, ForStorageEqualsTheFourSteps) {
  const char* inputs[] = {
      "",
      " \n ",
      "<p>plain</p>",
      R"(<p style="color:  red">x</p><a href=" http://x.example/a b">y</a>)",
      "<style>p { color: red }</style><p style=\"margin:0;;\">x</p><a href=\" /a b\">y</a>",
      "<html><head><style>td { padding: 4px }</style></head><body><table><tr><td>x</td></tr>"
      "</table><img src=\" https://x.example/a.png \"></body></html>",
  };
  for (const char* in : inputs) {
    EXPECT_EQ(ForStorage(in), HTML(NormalizeURLs(NormalizeInlineStyles(InlineStyleSheets(in)))))
        << in;
  }
}

TEST(PipelineTest, DeepInputKeepsTheContracts) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<div style=\" a:b\">";
  // Too deep for the tree builder's budget: the input comes back unchanged.
  EXPECT_EQ(NormalizeInlineStyles(deep), deep);
  std::string sheet = "<style>p{color:red}</style>" + deep;
  EXPECT_EQ(InlineStyleSheets(sheet), sheet);
}

// When the steps before it refuse to parse (here: a body nested too deep
// for the tree builder's budget), the display sanitiser alone must still
// refuse every unsafe value the normalised body would have lost.
TEST(PipelineTest, RefusedParseLetsNothingThrough) {
  const std::string hostile =
      "<style>p { background: url(https://evil.example/sheet.png) }</style>"
      "<div style=\"background-image: u\\72\nl(&quot;ftp://evil.example/a.png&quot;)\">a</div>"
      "<div style=\"background-image: u\\72\tl(&quot;ftp://evil.example/b.png&quot;)\">b</div>"
      "<div style=\"background: image-set(&quot;ftp://evil.example/c.png&quot; 1x)\">c</div>"
      "<div style=\"background: -webkit-image-set(&quot;https://evil.example/d.png&quot; "
      "1x)\">d</div>"
      "<a href=\"java\tscript:alert(1)\">e</a><img src=\"vbscript:\n x\">";
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<div>";
  for (const std::string& in : {hostile, hostile + deep}) {
    for (const std::string& out :
         {HTML(NormalizeURLs(NormalizeInlineStyles(InlineStyleSheets(in)))), ForStorage(in)}) {
      EXPECT_EQ(out.find("evil.example"), std::string::npos) << out.substr(0, 400);
      EXPECT_EQ(out.find("script"), std::string::npos) << out.substr(0, 400);
      EXPECT_NE(out.find("<div>a</div><div>b</div>"), std::string::npos) << out.substr(0, 400);
    }
  }
}

// Bodies the parse and the sanitiser's tokenizer once read differently
// (the parse wrapped big numeric references and dropped a NUL before an
// attribute name, which made "src" out of "\uFFFDsrc").
TEST(PipelineTest, ParseAndTokenizerReadAlike) {
  const std::string nul_src("<style>p{color:red}</style><img \0src=http://evil.example/i.png>", 63);
  const std::string refs = "<style>p{color:red}</style><p>&#x10000003C;script&#x10000003E;</p>";
  for (const std::string& in : {nul_src, refs}) {
    for (const std::string& out :
         {HTML(NormalizeURLs(NormalizeInlineStyles(InlineStyleSheets(in)))), ForStorage(in)}) {
      EXPECT_EQ(out.find("evil.example"), std::string::npos) << out;
      EXPECT_EQ(out.find("&lt;script"), std::string::npos) << out;
    }
  }
  EXPECT_EQ(ForStorage(refs), "<body><p style=\"color: red\">\uFFFDscript\uFFFD</p></body>");
}

}  // namespace
}  // namespace varlo::sanitize
