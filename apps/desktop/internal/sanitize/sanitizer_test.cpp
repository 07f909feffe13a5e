/*
 * Checks the sanitiser from outside: whole fragments go through HTML, single style values through
 * SanitizeStyle, and the white-space helpers are called directly. Rows with an exact expected
 * output run through RunCases, which also sanitises each result again and expects no change.
 * Inputs that carry script are held to a property instead: their output is parsed into a tree,
 * which is searched for elements, event attributes and addresses that could run. One further test
 * uses very deep, wide and long input. The tests share no mutable state, so they can run in any
 * order.
 */
#include "internal/sanitize/sanitizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/text.h"
#include "internal/html/dom.h"
#include "internal/sanitize/pipeline.h"
#include "internal/sanitize/policy.h"

namespace varlo::sanitize {
namespace {

// One table row: in is sanitised and want is the exact output. The name is printed when a check
// fails, so it should state the rule that the row pins down.
struct Case {
  const char* name;
  std::string in;
  std::string want;
};

// Sanitises each row twice: the first pass must give want, and the second must leave that result
// as it is. The second pass starts from the real output rather than from want, so stability is
// still checked when the first comparison fails. Neither expectation stops the loop, so one run
// reports all failing rows.
void RunCases(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    std::string got = HTML(c.in);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(HTML(got), got) << c.name << ": not stable when sanitised again";
  }
}

// A value that does not parse costs the whole attribute, as the doubled semicolon shows, while a
// value that parses loses its declarations one by one. In the position and top row both are
// refused, nothing is left, and the style attribute goes too. Surviving declarations keep their
// letter case and escapes; only the important marker is cut from them.
TEST(HTMLTest, StyleAttributes) {
  RunCases({
      {"two semicolons in a row remove the whole attribute",
       R"~(<p style="color: red;; font-size: 12px">x</p>)~", "<p>x</p>"},
      {"important loses its marker", R"~(<p style="color: red !important">x</p>)~",
       R"~(<p style="color: red">x</p>)~"},
      {"prefixed and mixed-case declarations keep their spelling",
       R"~(<p style="Font-Weight: BOLD; -webkit-font-weight: bold; mso-line-height-rule: exactly">x</p>)~",
       R"~(<p style="Font-Weight: BOLD; -webkit-font-weight: bold">x</p>)~"},
      {"javascript inside url() drops the background",
       R"~(<div style="background: url('javascript:alert(1)'); color: blue">x</div>)~",
       R"~(<div style="color: blue">x</div>)~"},
      {"colour and cid url() survive", R"~(<td style="background: #fff url(cid:logo@x)">x</td>)~",
       R"~(<td style="background: #fff url(cid:logo@x)">x</td>)~"},
      {"svg data image is dropped",
       R"~(<div style="background-image: url(data:image/svg+xml;base64,PHN2Zz4=)">x</div>)~",
       "<div>x</div>"},
      {"png data image survives",
       R"~(<div style="background-image: url(data:image/png;base64,AAAA)">x</div>)~",
       R"~(<div style="background-image: url(data:image/png;base64,AAAA)">x</div>)~"},
      {"no declaration survives: attribute removed",
       R"~(<span style="position: fixed; top: 0">x</span>)~", "<span>x</span>"},
      {"expression() and escapes",
       R"~(<p style="width: expression(alert(1)); color: \72 ed">x</p>)~",
       R"~(<p style="color: \72 ed">x</p>)~"},
      {"width keywords and units",
       R"~(<table style="width: 100%; max-width: Fit-Content; min-width: 10vw">)~",
       R"~(<table style="width: 100%; max-width: Fit-Content; min-width: 10vw">)~"},
  });
}

// In these rows a link keeps its tags as long as one attribute is left: a refused href leaves bare
// text, but a title alone is enough. An href that passes adds nofollow after the words already in
// rel, so help becomes help nofollow. The address is also rewritten: outer spaces go, the scheme
// is lowered, and ä becomes its UTF-8 bytes C3 A4 as percent escapes.
TEST(HTMLTest, Links) {
  RunCases({
      {"href with a space inside is refused and the link loses its tags",
       R"~(<a href="http://x.example/a b">link</a>)~", "link"},
      {"javascript href loses the href and the tags",
       R"~(<a href="javascript:alert(1)">click</a>)~", "click"},
      {"http link gets nofollow", R"~(<a href="http://x.example/">x</a>)~",
       R"~(<a href="http://x.example/" rel="nofollow">x</a>)~"},
      {"mailto and relative links",
       R"~(<a href="mailto:a@b.example">m</a><a href="/p?q=1#f">r</a>)~",
       R"~(<a href="mailto:a@b.example" rel="nofollow">m</a><a href="/p?q=1#f" rel="nofollow">r</a>)~"},
      {"area keeps its rel and adds nofollow", R"~(<area href="http://x.example/" rel="help">)~",
       R"~(<area href="http://x.example/" rel="help nofollow">)~"},
      {"a without href but with a title keeps its tags", R"~(<a title="t">x</a>)~",
       R"~(<a title="t">x</a>)~"},
      {"written form of the address", R"~(<a href=" HTTP://x.example/ä ">x</a>)~",
       R"~(<a href="http://x.example/%C3%A4" rel="nofollow">x</a>)~"},
      {"blockquote cite is a URL", R"~(<blockquote cite="vbscript:x">q</blockquote>)~",
       "<blockquote>q</blockquote>"},
  });
}

// An embedded image must be base64 that decodes, with no query or fragment after it; the dollar
// sign in one row breaks the decoding. Line breaks inside the data are removed instead of refused,
// because mail often wraps long lines. An img left without attributes is dropped, which is why the
// refused rows expect empty output or an empty paragraph.
TEST(HTMLTest, Images) {
  RunCases({
      {"img whose only attribute was a refused src is removed",
       R"~(<p><img src="javascript:x"></p>)~", "<p></p>"},
      {"png data image that decodes", R"~(<img src="data:image/png;base64,iVBORw0KGgo=">)~",
       R"~(<img src="data:image/png;base64,iVBORw0KGgo=">)~"},
      {"data image that does not decode", R"~(<img src="data:image/png;base64,iVBOR$w0KGgo=">)~",
       ""},
      {"data image with a fragment", R"~(<img src="data:image/png;base64,iVBORw0KGgo=#x">)~", ""},
      {"data image with a query", R"~(<img src="data:image/png;base64,iVBORw0KGgo=?x">)~", ""},
      {"line breaks inside base64 are removed",
       "<img src=\"data:image/png;base64,iVBO\r\nRw0KGgo=\">",
       R"~(<img src="data:image/png;base64,iVBORw0KGgo=">)~"},
      {"width in pixels passes the global rule, element rule not needed",
       R"~(<img src="a.png" width="120px" height="50%" alt="x">)~",
       R"~(<img src="a.png" width="120px" height="50%" alt="x">)~"},
      {"cid image", R"~(<img src="cid:part1@x">)~", R"~(<img src="cid:part1@x">)~"},
  });
}

// Pins down which elements lose their tags, which lose their content as well, and how the rest is
// written. Unclosed elements stay unclosed in the expected text, because the sanitiser does not
// balance tags. Quotes stay plain in text but are escaped in attribute values, where a raw one
// would end the value.
TEST(HTMLTest, ElementsAndDocuments) {
  // The decoded carriage return has to be written as a numeric reference: HTML parsing turns a raw
  // one into a line feed, so the text would change when it is read again.
  RunCases({
      {"whitespace only comes back unchanged", " \n\t ", " \n\t "},
      {"empty", "", ""},
      {"document keeps body with passing attributes",
       "<!DOCTYPE html><html><head><meta "
       "charset=utf-8><title>Hello</title><style>p{}</style></head>"
       R"~(<body background="https://x.example/bg.png" bgcolor="#ffffff" style="margin: 0" onload="x()">)~"
       "<p>Hi</p></body></html>",
       R"~(<body background="https://x.example/bg.png" bgcolor="#ffffff" style="margin: 0"><p>Hi</p></body>)~"},
      {"unknown elements lose tags but keep text",
       "<custom-el>a</custom-el><form><input value=x>b</form>", "ab"},
      {"content of dropped elements goes with them",
       "<iframe>i</iframe><noscript>n</noscript><script>s</script><title>t</title>x", "x"},
      {"object and frameset lose their tags and keep their fallback content",
       R"~(<object data="a.swf"><param name="a" value="b"><p>fallback</p></object>after)~",
       "<p>fallback</p>after"},
      {"an unclosed object keeps the rest", "<p>before</p><object><p>never closed</p>",
       "<p>before</p><p>never closed</p>"},
      {"an unclosed frameset keeps the rest", "<frameset><frame src=x><p>after</p>",
       "<p>after</p>"},
      {"comments dropped, text escaped", "a<!-- <b>x</b> -->&lt;b&gt; &amp; \"q\"",
       "a&lt;b&gt; &amp; \"q\""},
      {"font needs attributes", R"~(<font>a</font><font color="red" face="Arial">b</font>)~",
       R"~(a<font color="red" face="Arial">b</font>)~"},
      {"end tag follows its start tag", "<a>x<a href=\"/y\">y</a></a>",
       R"~(x<a href="/y" rel="nofollow">y</a>)~"},
      {"td attributes",
       R"~(<td colspan="2" nowrap scope="col" align="CENTER" valign="top" width="50%">x</td>)~",
       R"~(<td colspan="2" nowrap="" scope="col" align="CENTER" valign="top" width="50%">x</td>)~"},
      {"a decoded carriage return stays one", "a&#13;b<p title=\"x&#13;y\">",
       "a&#13;b<p title=\"x&#13;y\">"},
      {"attribute values are escaped", R"~(<a href="/p?q=&quot;b&quot;&amp;<c>">x</a>)~",
       R"~(<a href="/p?q=&#34;b&#34;&amp;&lt;c&gt;" rel="nofollow">x</a>)~"},
      {"value rules check the whole value",
       R"~(<td scope="rowx" nowrap="wrap" lang="en <b>" id="a b">x</td>)~", "<td>x</td>"},
      {"whole values that pass",
       R"~(<th scope="ColGroup" nowrap="NOWRAP" lang="en-US" id="m.1"><span lang="X-NONE">)~",
       R"~(<th scope="ColGroup" nowrap="NOWRAP" lang="en-US" id="m.1"><span lang="X-NONE">)~"},
  });
}

// Parses the output the way a browser would and looks for anything that
// could run: script-capable elements, event handlers, script URLs.
void ExpectNothingScriptable(const std::string& out, std::string_view from) {
  // Judging the parsed tree rather than the text lets an escaped tag pass as ordinary text, while
  // a real element with the same name fails.
  auto doc = html::Parse(out);
  // Guards the dereference below. ASSERT leaves this helper only, so the caller goes on with its
  // next vector; it also requires the helper to return void.
  ASSERT_TRUE(doc.has_value()) << from;
  html::Node* root = (*doc)->root();
  for (html::Node* n = html::NextInTree(root, root); n != nullptr; n = html::NextInTree(n, root)) {
    if (!n->IsElement()) continue;
    // Parsing rules differ inside SVG and MathML, where for instance the content of style is read
    // as markup. No element of either namespace may therefore survive, whatever its name.
    EXPECT_NE(n->ns(), html::Namespace::kSvg) << from << " -> " << out;
    EXPECT_NE(n->ns(), html::Namespace::kMathMl) << from << " -> " << out;
    for (const char* bad :
         {"script", "style", "iframe", "object", "embed", "form", "meta", "base", "link"}) {
      EXPECT_NE(n->name(), bad) << from << " -> " << out;
    }
    for (const html::Attribute& a : n->attributes()) {
      // The searches below are case-sensitive, so names and values are lowered first; otherwise a
      // mixed-case scheme would go unnoticed.
      std::string name = base::ToLowerAscii(a.name);
      std::string value = base::ToLowerAscii(a.value);
      EXPECT_FALSE(name.starts_with("on")) << from << " -> " << out;
      // These words are searched for anywhere in the value of any attribute, so a new vector must
      // not leave one in harmless text such as a title. The entry is data:text rather than data:
      // because embedded images are allowed.
      for (const char* bad :
           {"javascript:", "vbscript:", "expression(", "data:text", "binding", "behavior"}) {
        EXPECT_EQ(value.find(bad), std::string::npos) << from << " -> " << out;
      }
    }
  }
}

// Leaves the exact output open: each vector must only pass ExpectNothingScriptable and come
// through a second pass unchanged. A policy may thus move from dropping an attribute to dropping
// its element without an edit here.
TEST(HTMLTest, InjectionVectorsLeaveNothingScriptable) {
  // Raw literals pass quotes and backslashes through as written. The vector with a leading control
  // character has to be an ordinary literal, since a raw one would not decode the escape; the j
  // that follows is no hexadecimal digit and so ends it.
  const char* vectors[] = {
      R"~(<img src=x onerror=alert(1)>)~",
      R"~(<body onload=alert(1)>)~",
      R"~(<a href="jav&#x09;ascript:alert(1)">x</a>)~",
      R"~(<a href="jav&#x0A;ascript:alert(1)">x</a>)~",
      R"~(<a href="&#106;&#97;&#118;&#97;&#115;&#99;&#114;&#105;&#112;&#116;&#58;alert(1)">x</a>)~",
      R"~(<a href="  javascript:alert(1)">x</a>)~",
      R"~(<a href="JaVaScRiPt:alert(1)">x</a>)~",
      R"~(<a href="javascript&colon;alert(1)">x</a>)~",
      "<a href=\"\x01javascript:alert(1)\">x</a>",
      R"~(<a href="vbscript:msgbox(1)">x</a>)~",
      R"~(<a href="data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==">x</a>)~",
      R"~(<img src="data:image/svg+xml;base64,PHN2Zz48L3N2Zz4=">)~",
      R"~(<svg><script>alert(1)</script></svg>)~",
      R"~(<svg onload=alert(1)><a xlink:href="javascript:alert(1)"><text>x</text></a></svg>)~",
      R"~(<svg><style><img src=x onerror=alert(1)></style></svg>)~",
      R"~(<math><mtext><table><mglyph><style><!--</style><img title="--&gt;&lt;img src=1 onerror=alert(1)&gt;">)~",
      R"~(<math><maction actiontype="statusline" xlink:href="javascript:alert(1)">x</maction></math>)~",
      R"~(<noscript><p title="</noscript><img src=x onerror=alert(1)>">)~",
      R"~(<div style="width: expression(alert(1))">x</div>)~",
      R"~(<div style="background: url(javascript:alert(1))">x</div>)~",
      R"~(<div style="background: u\72l(javascript:alert(1))">x</div>)~",
      R"~(<div style="behavior: url(x.htc); -moz-binding: url(x.xml#y)">x</div>)~",
      R"~(<script>alert(1)</script>)~",
      R"~(<script src=//evil.example/x.js></script>)~",
      R"~(<scr<script>ipt>alert(1)</script>)~",
      R"~(<style>@import 'http://evil.example/x.css';</style>)~",
      R"~(<img src="x" onerror="alert(1)")~",
      R"~(<img """><script>alert(1)</script>">)~",
      R"~(<!--<img src=x onerror=alert(1)>)~",
      R"~(<!-- --!><img src=x onerror=alert(1)> -->)~",
      R"~(<iframe src="javascript:alert(1)"></iframe>)~",
      R"~(<object data="javascript:alert(1)"></object>)~",
      R"~(<embed src="javascript:alert(1)">)~",
      R"~(<form action="javascript:alert(1)"><button formaction="javascript:alert(1)">x</button></form>)~",
      R"~(<meta http-equiv="refresh" content="0;url=javascript:alert(1)">)~",
      R"~(<base href="javascript:alert(1)//">)~",
      R"~(<table background="javascript:alert(1)"><td background="javascript:alert(1)">x</td></table>)~",
      R"~(<a href="http://x.example/" onclick="alert(1)" onmouseover=alert(1)>x</a>)~",
      R"~(<p/onclick=alert(1)>x</p>)~",
      R"~(<xmp><img src=x onerror=alert(1)></xmp>)~",
      R"~(<textarea><script>alert(1)</script></textarea>)~",
      R"~(<title><img src=x onerror=alert(1)></title>)~",
      R"~(<a href="http://x.example/"><p><a href="javascript:alert(1)">x</a></p></a>)~",
      R"~(<table><tr><td>a</td></tr><img src=x onerror=alert(1)></table>)~",
  };
  for (const char* v : vectors) {
    std::string out = HTML(v);
    ExpectNothingScriptable(out, v);
    EXPECT_EQ(HTML(out), out) << v;
  }
}

// Nesting this deep could exhaust the stack of a sanitiser that recursed once per level. No time
// limit is asserted, so work that grows too fast with the input shows up only as a slow run.
TEST(HTMLTest, DeepNestingManyAttributesBigBodies) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<div><a>";
  deep += "x";
  std::string out = HTML(deep);
  // Each div start tag is kept at 5 bytes, and each a is dropped because it has no attributes.
  // With the final x that makes 100000 * 5 + 1 = 500001 bytes, and no end tags are added.
  EXPECT_EQ(out.size(), 100000u * 5 + 1);

  std::string attrs = "<p";
  // The data names differ on each turn and are refused, while title repeats 100000 times and must
  // be written once. The repeats share one value, so this does not show which of them is kept.
  for (int i = 0; i < 100000; ++i) attrs += " data-a" + std::to_string(i) + "=\"v\" title=\"t\"";
  attrs += ">x</p>";
  EXPECT_EQ(HTML(attrs), R"~(<p title="t">x</p>)~");

  std::string big;
  // The shift binds tighter than the comparison, so the loop runs until big holds at least 2097152
  // bytes.
  while (big.size() < 2u << 20)
    big += R"~(<tr><td style="color: red; padding: 4px">cell &amp; text</td></tr>)~";
  out = HTML(big);
  // The rows are already in the form the sanitiser writes, down to the escaped ampersand and the
  // spacing of the style, so nothing may be added or lost. Comparing sizes also keeps a failure
  // from printing megabytes of text.
  EXPECT_EQ(out.size(), big.size());
}

// Declarations that reach an address, read as a browser reads them: escapes
// decoded with the one white-space character absorbed after a hexadecimal
// escape, case folded, resource-loading functions other than url().
TEST(SanitizeStyleTest, HostileDeclarations) {
  // Hides the three-field Case of the file inside this test. The RunCases call at the end still
  // builds the outer type, which its parameter asks for.
  struct Case {
    std::string value;
    std::string want;
  };
  std::vector<Case> cases;
  // Hexadecimal 72 is r and 73 is s, so the first value reads as url("javascript:alert(1)"). The
  // white space also ends the escape: without it the c of cript, itself a hexadecimal digit, would
  // join the number. A carriage return with its line feed counts as one character and must be
  // absorbed whole.
  for (std::string ws : {" ", "\t", "\n", "\r", "\r\n", "\f"}) {
    cases.push_back(
        {"background-image: u\\72" + ws + "l(\"java\\73" + ws + "cript:alert(1)\")", ""});
    cases.push_back({"background-image: u\\72" + ws + "l(\"ftp://evil.example/a.png\")", ""});
    // The same escape before an allowed address is read as url() and kept.
    // (Unquoted, the address's colon would end the property name for the
    // declaration parser, which drops the declaration.)
    std::string ok = "background-image: u\\72" + ws + "l(\"https://x.example/a.png\")";
    // Input and expected text are the same because the escape is decoded for the check alone and
    // written back as it came.
    cases.push_back({ok, ok});
  }
  // Hexadecimal 55 is U, 66 is f and 61 is a, so those rows spell url, ftp and image-set. A
  // backslash before a letter that is no hexadecimal digit stands for that letter, which turns
  // u\rl into url. The IMAGE-SET row is refused despite its https address, so the function itself
  // is the reason. In the color rows, 110000 is one past 10FFFF, the last code point.
  const Case fixed[] = {
      // Nested: the escape decodes to a backslash, which starts no escape.
      {R"~(background: u\5c 72l("ftp://evil.example/a.png"))~", ""},
      {R"~(color: \5c 72 ed)~", ""},
      {R"~(background: \55 RL("ftp://evil.example/a.png"))~", ""},
      {R"~(BACKGROUND-IMAGE: URL(ftp://evil.example/a.png))~", ""},
      {R"~(background: Url("JavaScript:alert(1)"))~", ""},
      {R"~(background: url(\66tp://evil.example/a.png))~", ""},
      {R"~(background: u\rl("ftp://evil.example/a.png"))~", ""},
      {R"~(background-image: image-set("ftp://evil.example/b.png" 1x))~", ""},
      {R"~(background-image: -webkit-image-set("file:///etc/passwd" 1x))~", ""},
      {R"~(background-image: IMAGE-SET("https://x.example/b.png" 1x))~", ""},
      {R"~(background-image: im\61ge-set("ftp://evil.example/b.png" 1x))~", ""},
      {R"~(background: cross-fade(url(https://x.example/a.png), url(https://x.example/b.png), 50%))~",
       ""},
      {R"~(background: element(#x))~", ""},
      {R"~(background: image("ftp://evil.example/a.png"))~", ""},
      {R"~(background: paint(worklet))~", ""},
      {R"~(background: src("ftp://evil.example/a.png"))~", ""},
      {R"~(background: ur/**/l("ftp://evil.example/a.png"))~", ""},
      {R"~(background: url(/**/ftp://evil.example/a.png))~", ""},
      {R"~(background: url(https://x.example/a.png)/**/)~", ""},
      {R"~(color: red/**/)~", ""},
      {R"~(color: red\)~", ""},
      {R"~(color: \0 red)~", ""},
      {R"~(color: \110000)~", ""},
      // Escapes that spell ordinary values still pass, written as they came.
      {R"~(color: \72 ed)~", R"~(color: \72 ed)~"},
      {"color: \\72\r\ned", "color: \\72\r\ned"},
      {R"~(font-family: "\5FAE\8F6F\96C5\9ED1", sans-serif)~",
       R"~(font-family: "\5FAE\8F6F\96C5\9ED1", sans-serif)~"},
      {R"~(background: linear-gradient(to right, rgba(0,0,0,.5) 0%, #fff 100%), url('cid:a@b'))~",
       R"~(background: linear-gradient(to right, rgba(0,0,0,.5) 0%, #fff 100%), url('cid:a@b'))~"},
  };
  cases.insert(cases.end(), std::begin(fixed), std::end(fixed));
  for (const Case& c : cases) {
    // Calls the style filter directly, so the values are not read as HTML first and need no
    // attribute quoting or character references.
    EXPECT_EQ(SanitizeStyle(DisplayPolicy(), c.value), c.want) << c.value;
  }
  // The escape and line feed from mail as the tokenizer hands it over.
  RunCases(
      {{"escaped url() with a line feed",
        "<div style=\"background-image: u\\72\nl(&quot;java\\73\ncript:alert(1)&quot;)\">x</div>",
        "<div>x</div>"}});
}

// The same declaration passes one policy and fails the other, so the refusal comes from the
// policy's rules and not from the parser. Trailing white space is not part of the value written.
TEST(SanitizeStyleTest, SnippetPolicyKeepsNoStyles) {
  EXPECT_EQ(SanitizeStyle(SnippetPolicy(), "color: red"), "");
  EXPECT_EQ(SanitizeStyle(DisplayPolicy(), "color: red  "), "color: red");
  EXPECT_EQ(SanitizeStyle(DisplayPolicy(), "color: \\0 red"), "");
}

TEST(TextTest, Fields) {
  EXPECT_EQ(JoinFields("  a \n\t b\u00a0c  "), "a b c");
  EXPECT_TRUE(IsBlank(" \u2003\r\n"));
  EXPECT_FALSE(IsBlank(" x "));
}

}  // namespace
}  // namespace varlo::sanitize
