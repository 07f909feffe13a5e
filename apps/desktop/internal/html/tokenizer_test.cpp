#include "internal/html/tokenizer.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/html/entities.h"

namespace varlo::html {
namespace {

using namespace std::string_view_literals;

// T: text, R: raw text, S: start tag, /: self-closing, E: end tag,
// C: comment, D: doctype; tokens joined by "|".
std::string Tokens(std::string_view in) {
  std::string out;
  Tokenizer t(in);
  while (t.Next()) {
    if (!out.empty()) out += '|';
    switch (t.type()) {
      case TokenType::kText:
        out += t.raw_text() ? "R:" : "T:";
        out += t.data();
        break;
      case TokenType::kStartTag:
      case TokenType::kSelfClosingTag: {
        out += t.type() == TokenType::kStartTag ? "S:" : "/:";
        out += t.name();
        std::string attrs;
        for (const Attribute& a : t.attributes()) {
          attrs += attrs.empty() ? "[" : ",";
          attrs += a.name + "=" + a.value;
        }
        if (!attrs.empty()) out += attrs + "]";
        break;
      }
      case TokenType::kEndTag:
        out += "E:";
        out += t.name();
        break;
      case TokenType::kComment:
        out += "C:";
        out += t.data();
        break;
      case TokenType::kDoctype:
        out += "D:";
        out += t.name();
        break;
    }
  }
  return out;
}

// Driven by a tree builder: tags switch no content state by themselves,
// NUL stays in text, CDATA sections are text where allowed.
TEST(TokenizerTest, TreeBuilderMode) {
  Tokenizer t("<style>a<b>\0<![CDATA[x]]>"sv);
  t.set_tree_builder_mode(true);
  ASSERT_TRUE(t.Next());
  EXPECT_EQ(t.name(), "style");
  ASSERT_TRUE(t.Next());
  EXPECT_EQ(t.data(), "a");
  ASSERT_TRUE(t.Next());
  EXPECT_EQ(t.name(), "b");
  t.SwitchTo(Tokenizer::Mode::kRawText, "b");
  t.set_cdata_allowed(true);
  ASSERT_TRUE(t.Next());
  EXPECT_EQ(t.data(), "\uFFFD<![CDATA[x]]>");  // raw text: NUL is U+FFFD there
  EXPECT_FALSE(t.Next());

  Tokenizer u("a\0<![CDATA[<x>]]>"sv);
  u.set_tree_builder_mode(true);
  u.set_cdata_allowed(true);
  ASSERT_TRUE(u.Next());
  EXPECT_EQ(u.data(), "a\0"sv);
  ASSERT_TRUE(u.Next());
  EXPECT_EQ(u.type(), TokenType::kText);
  EXPECT_EQ(u.data(), "<x>");
  EXPECT_FALSE(u.Next());
}

TEST(TokenizerTest, Table) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      // Character references in text: legacy names decode before letters.
      {"a&amp;b&lt;&nbsp;&notit; &notin; &copy &copyx &amp",
       "T:a&b<\u00A0\u00ACit; \u2209 \u00A9 \u00A9x &"},
      {"&#0;&#x80;&#x110000;&#xD800;&#65&#x41;&#;&#x;&#1234567890123;&#X9f;&bogus;&",
       "T:\uFFFD\u20AC\uFFFD\uFFFDAA&#;&#x;\uFFFD\u0178&bogus;&"},
      {"&NotNestedGreaterGreater;&acE;", "T:\u2AA2\u0338\u223E\u0333"},
      // ... but not in attributes when a letter, digit or "=" follows.
      {"<a href=\"?a=1&copy=2&copy;&notit&amp=3&ampx&amp\">",
       "S:a[href=?a=1&copy=2\u00A9&notit&amp=3&ampx&]"},
      {"<P ID=1 id=2 Class='c' data-x=\"&lt;&quot;\">", "S:p[id=1,class=c,data-x=<\"]"},
      {"<br/><img src=x /><div/>", "/:br|/:img[src=x]|/:div"},
      {"<a b='1'c=2 =d e><a f=>", "S:a[b=1,c=2,=d=,e=]|S:a[f=]"},
      {"<a title=\">\" x=a>b>", "S:a[title=>,x=a]|T:b>"},
      {"</a x=1></A/>", "E:a|E:a"},
      // Raw text and RCDATA.
      {"<style>p>a{}</b></STYLE >x", "S:style|R:p>a{}</b>|E:style|T:x"},
      {"<title>a&amp;<b></title>", "S:title|T:a&<b>|E:title"},
      {"<textarea>\r\nx\ry</textarea>", "S:textarea|T:\nx\ny|E:textarea"},
      {"<xmp>a</xmpx></xmp>", "S:xmp|R:a</xmpx>|E:xmp"},
      {"<noscript><p>x</noscript>", "S:noscript|R:<p>x|E:noscript"},
      {"<plaintext></plaintext><b>", "S:plaintext|R:</plaintext><b>"},
      {"<script>", "S:script"},
      {"<script/>x", "/:script|R:x"},
      {"<style>a</style", "S:style|R:a</style"},
      {"<script>a</b>'</script'<!--</script>-->x",
       "S:script|R:a</b>'</script'<!--|E:script|T:-->x"},
      {"<script><!--<script>x</script>y--></script>z",
       "S:script|R:<!--<script>x</script>y-->|E:script|T:z"},
      {"<script><!--<script>x</script>y</script>z",
       "S:script|R:<!--<script>x</script>y|E:script|T:z"},
      // Comments, bogus comments, doctype.
      {"<!---->,<!-->,<!--->,<!-- a --!>,<!--a--->,<!--a--b-->,<!--x",
       "C:|T:,|C:|T:,|C:|T:,|C: a |T:,|C:a-|T:,|C:a--b|T:,|C:x"},
      // Cut off by the end of input: the dashes that began the end go.
      {"<!--a-", "C:a"},
      {"<!--a--", "C:a"},
      {"<!--a--!", "C:a"},
      {"<!--a---", "C:a-"},
      {"<!---", "C:"},
      {"<?xml v?><!x><![CDATA[y]]></ z>", "C:?xml v?|C:x|C:[CDATA[y]]|C: z"},
      {"<!DOCTYPE HTML PUBLIC 'x'><!doctype", "D:html|D:"},
      // Unterminated tags yield nothing; "<" that starts no markup is text.
      {"a<img src='x onerror=alert(1)>", "T:a"},
      {"a<b", "T:a"},
      {"a < b </> c <3 </", "T:a < b |T: c <3 </"},
      // NUL is dropped from text and replaced elsewhere.
      {std::string_view("a\0b<p\0 x\0=\0>", 13), "T:ab|S:p\uFFFD[x\uFFFD=\uFFFD]"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Tokens(c.in), c.want) << c.in;
}

TEST(TokenizerTest, RawIsTheSourceText) {
  Tokenizer t("<a href='&amp;'>x&amp;</a>");
  std::string joined;
  while (t.Next()) joined += t.raw();
  EXPECT_EQ(joined, "<a href='&amp;'>x&amp;</a>");
}

TEST(TokenizerTest, HugeInputsStayLinear) {
  // 200,000 distinct attributes on one tag, then 100,000 nested elements.
  std::string in = "<p";
  for (int i = 0; i < 200000; ++i) in += " a" + std::to_string(i);
  in += " a0=dup>";
  for (int i = 0; i < 100000; ++i) in += "<div>";
  Tokenizer t(in);
  ASSERT_TRUE(t.Next());
  EXPECT_EQ(t.attributes().size(), 200000u);
  size_t tags = 0;
  while (t.Next()) ++tags;
  EXPECT_EQ(tags, 100000u);
}

TEST(EntitiesTest, Unescape) {
  EXPECT_EQ(UnescapeString("x&nbsp;&AMP;&amp;&ltx &#x1F600;"), "x\u00A0&&<x \U0001F600");
  EXPECT_EQ(EntityTable().size(), 2231u);
  ASSERT_NE(FindEntity("amp;"), nullptr);
  EXPECT_EQ(FindEntity("amp;")->first, U'&');
}

}  // namespace
}  // namespace varlo::html
