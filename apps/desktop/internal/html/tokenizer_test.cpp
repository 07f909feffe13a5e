/*
 * Checks the tokenizer against small hand-written inputs and against the html5lib test files, and
 * has one short test for character references. Tokens runs a plain tokenizer and prints its tokens
 * as one compact string, which the table test compares with the expected string. TokensAsJson runs
 * it in the mode a tree builder drives and returns tokens in the shape of the html5lib files, so
 * that results compare as JSON values. Unescape first turns the files' doubly escaped strings into
 * UTF-8, and inputs it cannot express are counted as skipped.
 */
#include "internal/html/tokenizer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "internal/base/utf8.h"
#include "internal/html/entities.h"
#include "internal/html/htmltest/suite.h"

namespace varlo::html {
namespace {

using namespace std::string_view_literals;

// T: text, R: raw text, S: start tag, /: self-closing, E: end tag,
// C: comment, D: doctype; tokens joined by "|".
std::string Tokens(std::string_view in) {
  // Turns the token stream into one string, so that a failed row shows the whole stream at once.
  // The input `<a b=1>x` gives `S:a[b=1]|T:x`. Attributes appear in source order, and a tag
  // without attributes has no brackets.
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
  // The sv suffix keeps the embedded NUL and what follows it; a plain C string would end at the
  // NUL.
  Tokenizer t("<style>a<b>\0<![CDATA[x]]>"sv);
  t.set_tree_builder_mode(true);
  ASSERT_TRUE(t.Next());
  EXPECT_EQ(t.name(), "style");
  ASSERT_TRUE(t.Next());
  EXPECT_EQ(t.data(), "a");
  ASSERT_TRUE(t.Next());
  EXPECT_EQ(t.name(), "b");
  // The switch acts from the next token on, so it has to come after the Next() that returned the b
  // tag and before the one that reads its content.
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
  // The CDATA content is a text token of its own after "a\0", and `<x>` inside it stays text
  // instead of becoming a tag.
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
  // In the nested script rows, `<!--<script>` makes the first `</script>` part of the raw text.
  // With `-->` after it the next `</script>` ends the element; in the row without `-->` the second
  // `</script>` ends it all the same.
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
  // The input is streamed as the failure message because the rows have no names.
  for (const Case& c : cases) EXPECT_EQ(Tokens(c.in), c.want) << c.in;
}

TEST(TokenizerTest, RawIsTheSourceText) {
  // The pieces join to the exact input only because each byte here belongs to some token. The
  // references stay undecoded: raw() gives `&amp;` where data() gives `&`.
  Tokenizer t("<a href='&amp;'>x&amp;</a>");
  std::string joined;
  while (t.Next()) joined += t.raw();
  EXPECT_EQ(joined, "<a href='&amp;'>x&amp;</a>");
}

TEST(TokenizerTest, HugeInputsStayLinear) {
  // 200,000 distinct attributes on one tag, then 100,000 nested elements.
  std::string in = "<p";
  // The last attribute, a0=dup, repeats the first name, so the expected count stays at 200,000. A
  // duplicate check that compared each name with all earlier ones would make this tag take
  // quadratic time.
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
  // The names in the table include the semicolon where there is one, so the lookup is for "amp;"
  // and not "amp". The assertion stops the test before the next line could follow a null pointer.
  ASSERT_NE(FindEntity("amp;"), nullptr);
  EXPECT_EQ(FindEntity("amp;")->first, U'&');
}

// The html5lib tokenizer tests, with the tokenizer in the mode a tree
// builder drives (no state switches of its own, NUL kept in text).

// `s` with \uXXXX escapes decoded (tests marked doubleEscaped); false when
// it holds a lone surrogate, which UTF-8 input cannot carry.
bool Unescape(const std::string& s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape needs six characters, so the last hex digit sits at i + 5. A backslash too close
    // to the end, or not followed by u, is copied as it is.
    if (s[i] != '\\' || i + 5 >= s.size() || s[i + 1] != 'u') {
      out += s[i];
      continue;
    }
    uint32_t cp = static_cast<uint32_t>(std::stoul(s.substr(i + 2, 4), nullptr, 16));
    // Leaves i on the last hex digit; the loop's own increment then steps past the escape.
    i += 5;
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 6 < s.size() && s[i + 1] == '\\' && s[i + 2] == 'u') {
      uint32_t lo = static_cast<uint32_t>(std::stoul(s.substr(i + 3, 4), nullptr, 16));
      if (lo < 0xDC00 || lo > 0xDFFF) return false;
      // Joins a surrogate pair into one code point. For D83D and DE00 this is 0x10000 + (0x3D <<
      // 10) + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      i += 6;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      // Reached for a low surrogate that comes first, and for a high one with no second escape
      // behind it.
      return false;
    }
    base::AppendUtf8(out, cp);
  }
  return true;
}

// Our tokens in the test's JSON form, adjacent text merged.
nlohmann::json TokensAsJson(std::string_view in, Tokenizer::Mode mode, const std::string& last,
                            bool cdata) {
  // The tokenizer only views its input, so the string with the prefix is declared before it and
  // outlives it. The prefix opens a CDATA section, which puts the tokenizer in that state when the
  // test's own input begins.
  std::string input;
  if (cdata) input = "<![CDATA[";
  input += in;
  Tokenizer t(input);
  t.set_tree_builder_mode(true);
  t.set_cdata_allowed(cdata);
  // Must come before the first Next(), because the initial state covers the very first token.
  if (mode != Tokenizer::Mode::kData) t.SwitchTo(mode, last);
  nlohmann::json out = nlohmann::json::array();
  while (t.Next()) {
    switch (t.type()) {
      case TokenType::kText:
        // The tokenizer may return one run of characters as several text tokens, while the
        // expected output has them as one.
        if (!out.empty() && out.back()[0] == "Character") {
          out.back()[1] = out.back()[1].get<std::string>() + std::string(t.data());
        } else {
          out.push_back({"Character", std::string(t.data())});
        }
        break;
      case TokenType::kStartTag:
      case TokenType::kSelfClosingTag: {
        nlohmann::json attrs = nlohmann::json::object();
        for (const Attribute& a : t.attributes()) attrs[a.name] = a.value;
        nlohmann::json tag = {"StartTag", std::string(t.name()), attrs};
        // A fourth field appears just for self-closing tags; an ordinary start tag has three.
        if (t.type() == TokenType::kSelfClosingTag) tag.push_back(true);
        out.push_back(tag);
        break;
      }
      case TokenType::kEndTag:
        out.push_back({"EndTag", std::string(t.name())});
        break;
      case TokenType::kComment:
        out.push_back({"Comment", std::string(t.data())});
        break;
      case TokenType::kDoctype:
        // An absent name or identifier becomes JSON null, which differs from one that is present
        // but empty. The last field is true for a correct doctype, hence the negation.
        out.push_back(
            {"DOCTYPE", t.has_name() ? nlohmann::json(std::string(t.name())) : nlohmann::json(),
             t.has_public_id() ? nlohmann::json(std::string(t.public_id())) : nlohmann::json(),
             t.has_system_id() ? nlohmann::json(std::string(t.system_id())) : nlohmann::json(),
             !t.force_quirks()});
        break;
    }
  }
  return out;
}

// Tests this tokenizer does not pass, with why.
const std::set<std::string> kKnownTokenizerFailures = {};

TEST(TokenizerTest, Html5libTokenizer) {
  std::vector<std::filesystem::path> files = htmltest::Html5libFiles("tokenizer", ".test");
  // Without test files the loop below would check nothing and pass, so an empty list is an error.
  ASSERT_FALSE(files.empty());
  int total = 0;
  int passed = 0;
  int surrogates = 0;
  std::set<std::string> failures;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    nlohmann::json j = nlohmann::json::parse(in);
    // xmlViolation.test holds only tests of a mode that coerces the output
    // to XML, which is not HTML's.
    if (!j.contains("tests")) continue;
    const auto& tests = j["tests"];
    for (size_t k = 0; k < tests.size(); ++k) {
      const auto& test = tests[k];
      bool escaped = test.value("doubleEscaped", false);
      std::string input = test["input"].get<std::string>();
      nlohmann::json want = test["output"];
      if (escaped) {
        std::string raw;
        if (!Unescape(input, raw)) {
          // Skipped tests are counted apart and do not enter the total.
          ++surrogates;
          continue;
        }
        input = raw;
        bool ok = true;
        for (auto& tok : want) {
          for (auto& field : tok) {
            if (!field.is_string()) continue;
            std::string v;
            ok = ok && Unescape(field.get<std::string>(), v);
            field = v;
          }
        }
        if (!ok) {
          ++surrogates;
          continue;
        }
      }
      std::vector<std::string> states = {"Data state"};
      if (test.contains("initialStates"))
        states = test["initialStates"].get<std::vector<std::string>>();
      std::string last = test.value("lastStartTag", "");
      for (const std::string& state : states) {
        ++total;
        // Also stays kData for "CDATA section state", which is passed on through the cdata
        // argument below.
        Tokenizer::Mode mode = Tokenizer::Mode::kData;
        if (state == "PLAINTEXT state") mode = Tokenizer::Mode::kPlaintext;
        if (state == "RCDATA state") mode = Tokenizer::Mode::kRcdata;
        if (state == "RAWTEXT state") mode = Tokenizer::Mode::kRawText;
        if (state == "Script data state") mode = Tokenizer::Mode::kScript;
        nlohmann::json got = TokensAsJson(input, mode, last, state == "CDATA section state");
        if (got == want) {
          ++passed;
          continue;
        }
        // File name, index in the file and state together name one run, since a test may be run in
        // several states.
        std::string id = f.filename().string() + ":" + std::to_string(k) + ":" + state;
        failures.insert(id);
        if (kKnownTokenizerFailures.contains(id)) continue;
        ADD_FAILURE() << id << " " << test["description"] << "\ninput: " << nlohmann::json(input)
                      << "\nwant: " << want << "\ngot:  " << got;
      }
    }
  }
  std::printf("html5lib tokenizer: %d of %d passed (%d with lone surrogates skipped)\n", passed,
              total, surrogates);
  // A listed failure that now passes, or that names no test, fails here, so the list cannot go
  // stale.
  for (const std::string& id : kKnownTokenizerFailures) {
    EXPECT_TRUE(failures.contains(id)) << id << " passes";
  }
}

}  // namespace
}  // namespace varlo::html
