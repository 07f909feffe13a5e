#include "internal/html/dom.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/html/selector.h"
#include "internal/html/serialize.h"

namespace varlo::html {
namespace {

std::string RoundTrip(std::string_view in) {
  auto doc = Parse(in);
  EXPECT_TRUE(doc.has_value());
  if (!doc) return "";
  return Serialize((*doc)->root());
}

constexpr std::string_view kEmptyHead = "<html><head></head><body>";
constexpr std::string_view kEnd = "</body></html>";

std::string Body(std::string_view inner) {
  return std::string(kEmptyHead) + std::string(inner) + std::string(kEnd);
}

TEST(ParseTest, RoundTripsTrickyMarkup) {
  struct Case {
    std::string_view in;
    std::string want;
  };
  const Case cases[] = {
      // Misnested formatting is repaired by the adoption agency.
      {"<p>a<b>b</p>c", Body("<p>a<b>b</b></p><b>c</b>")},
      // Doctype and comments keep their order at the top.
      {"<!DOCTYPE html><!--x--><title>t&amp;</title>",
       "<!DOCTYPE html><!--x--><html><head><title>t&amp;</title></head><body></body></html>"},
      {"<!--a--><!doctype HTML PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\"><p>",
       "<!--a--><!DOCTYPE html>" + Body("<p></p>")},
      // The parser drops the first line feed of a pre; the serializer puts
      // one back so the text survives another round.
      {"<pre>\n\nx</pre><textarea>\nq</textarea>", Body("<pre>\n\nx</pre><textarea>q</textarea>")},
      // Raw text is written as is; RCDATA and attributes are escaped.
      {"<script>if (a<b && c>d) x()</script><style>p>a{x:1}</style>",
       "<html><head><script>if (a<b && c>d) x()</script><style>p>a{x:1}</style></head><body>"
       "</body></html>"},
      {"<p title='a\"b&amp;c&nbsp;<'>x&lt;y&nbsp;&gt;&quot;</p>",
       Body("<p title=\"a&quot;b&amp;c&nbsp;<\">x&lt;y&nbsp;&gt;\"</p>")},
      {"<table><td>x</table>", Body("<table><tbody><tr><td>x</td></tr></tbody></table>")},
      // Foreign content keeps SVG's camel case and the xlink prefix.
      {"<svg viewbox='0 0 1 1'><foreignobject><p>x</p></foreignobject><a xlink:href=#x /></svg>",
       Body("<svg viewBox=\"0 0 1 1\"><foreignObject><p>x</p></foreignObject>"
            "<a xlink:href=\"#x\"></a></svg>")},
      // Void elements, attribute without value, duplicate attribute dropped.
      {"<br><img src=a><p a=1 A=2 b>", Body("<br><img src=\"a\"><p a=\"1\" b=\"\"></p>")},
      {"<My-Tag>x</my-tag><math><mi>y</mi></math>",
       Body("<my-tag>x</my-tag><math><mi>y</mi></math>")},
      // An unterminated comment runs to the end.
      {"<p>a<!-- b <p>c", Body("<p>a<!-- b <p>c--></p>")},
      {"", "<html><head></head><body></body></html>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RoundTrip(c.in), c.want) << c.in;
    // A second round changes nothing.
    EXPECT_EQ(RoundTrip(c.want), c.want) << c.in;
  }
}

TEST(ParseTest, InputTheOldParserGotWrongOrAbortedOn) {
  struct Case {
    std::string_view in;
    std::string want;
  };
  const Case cases[] = {
      // Once aborted the program through an assertion in the parser library.
      {"<table><caption><svg><select><foreignObject><table><table>",
       Body("<table><caption><svg><select><foreignObject><table></table><table></table>"
            "</foreignObject></select></svg></caption></table>")},
      // NUL before an attribute name is U+FFFD, so there is no src.
      {std::string_view("<img \0src=http://x/i.png>", 25),
       Body("<img \xEF\xBF\xBDsrc=\"http://x/i.png\">")},
      // Numeric references past U+10FFFF are U+FFFD, never wrapped.
      {"&#x10000003C;&#11111111111;", Body("\xEF\xBF\xBD\xEF\xBF\xBD")},
      // Current select rules: markup inside select is kept.
      {"<select><div>a</div><option>b</select>",
       Body("<select><div>a</div><option>b</option></select>")},
      {"<search>x</search><p>y", Body("<search>x</search><p>y</p>")},
  };
  for (const Case& c : cases) EXPECT_EQ(RoundTrip(c.in), c.want) << c.in;
}

TEST(ParseTest, QuirksModeFollowsDoctype) {
  EXPECT_TRUE((*Parse("<p>x"))->quirks_mode());
  EXPECT_FALSE((*Parse("<!DOCTYPE html><p>x"))->quirks_mode());
}

TEST(ParseFragmentTest, ParsesAsBodyContent) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"<p>a</p>b<title>t</title>", "<p>a</p>b<title>t</title>"},
      {"<!--c--><p>x<table>y", "<!--c--><p>x</p>y<table></table>"},  // not quirks
      {"<td>x", "x"},
      {"a</body>b<!--c--></html><!--d-->", "ab<!--c--><!--d-->"},
      // head breaks out of foreign content (and is then ignored).
      {"<svg><head><title><table><table></body>",
       "<svg></svg><title>&lt;table&gt;&lt;table&gt;&lt;/body&gt;</title>"},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto doc = ParseFragment(c.in);
    ASSERT_TRUE(doc.has_value()) << c.in;
    EXPECT_TRUE((*doc)->is_fragment());
    EXPECT_EQ(Serialize((*doc)->root()), c.want) << c.in;
  }
}

TEST(NodeTest, EditsAttributesAndTree) {
  auto doc = std::move(*ParseFragment("<p b=1 a=2>one</p>"));
  Node* p = doc->root()->first_child();
  ASSERT_TRUE(p->IsHtml("p"));
  p->SetAttribute("b", "x");      // in place
  p->SetAttribute("style", "s");  // appended
  EXPECT_TRUE(p->RemoveAttribute("a"));
  EXPECT_FALSE(p->RemoveAttribute("a"));
  EXPECT_EQ(*p->GetAttribute("b"), "x");
  EXPECT_EQ(p->GetAttribute("a"), nullptr);

  Node* em = doc->CreateElement("em");
  em->SetTextContent("two");
  p->AppendChild(em);
  Node* hr = doc->CreateElement("hr");
  p->InsertBefore(hr, p->first_child());
  EXPECT_EQ(OuterHtml(p), "<p b=\"x\" style=\"s\"><hr>one<em>two</em></p>");
  EXPECT_EQ(p->TextContent(), "onetwo");

  hr->Remove();
  p->first_child()->Remove();
  doc->root()->AppendChild(doc->CreateComment("c"));
  EXPECT_EQ(Serialize(doc->root()), "<p b=\"x\" style=\"s\"><em>two</em></p><!--c-->");
  // Moving a node detaches it from its old place.
  doc->root()->InsertBefore(em, p);
  EXPECT_EQ(Serialize(doc->root()), "<em>two</em><p b=\"x\" style=\"s\"></p><!--c-->");
  p->SetTextContent("");
  EXPECT_EQ(p->first_child(), nullptr);
}

TEST(DeepTreeTest, HundredThousandLevels) {
  // Parsing stops at the open-element limit with a clear error...
  constexpr int kDepth = 100000;
  std::string in;
  for (int i = 0; i < kDepth; ++i) in += "<span>";
  in += "x";
  for (int i = 0; i < kDepth; ++i) in += "</span>";
  auto parsed = Parse(in);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_TRUE(base::Is(parsed.error(), ErrTooComplex));

  // ...while trees built through the API may be that deep: walking,
  // matching and serialising never recurse.
  Document built;
  Node* at = built.root();
  for (int i = 0; i < kDepth; ++i) {
    Node* el = built.CreateElement("span");
    at->AppendChild(el);
    at = el;
  }
  at->SetTextContent("x");
  EXPECT_EQ(Serialize(built.root()), in);
  EXPECT_EQ(built.root()->TextContent(), "x");
  EXPECT_EQ(QueryAll(built.root(), "span span").size(), size_t{kDepth - 1});
  EXPECT_EQ(QueryAll(built.root(), "div span").size(), size_t{0});
}

}  // namespace
}  // namespace varlo::html
