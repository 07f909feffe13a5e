/*
 * Exercises Snippet, which picks between a plain text and an html source, strips markup, collapses
 * white space and cuts the result, and stripMarkup on blank input. One table of cases covers the
 * choice and the cleaning; separate tests cover the 180 code point limit, malformed bytes and very
 * large or deeply nested input.
 */
#include "internal/sanitize/snippet.h"

#include <gtest/gtest.h>

#include <string>

namespace varlo::sanitize {
namespace {

TEST(SnippetTest, ChoosesSourceAndCleansIt) {
  struct Case {
    const char* name;
    std::string text;
    std::string html;
    std::string want;
  };
  const Case cases[] = {
      {"both empty", "", "", ""},
      {"html when text is empty; nbsp is not collapsed", "", "<p>Hello&nbsp;<b>world</b></p>",
       "Hello\u00a0 world"},
      {"plain text with a div is stripped itself", "Hi <div>there</div>", "<p>ignored</p>",
       "Hi there"},
      {"plain text with a style rule uses the html", "p { color: red; } Hello", "<p>From html</p>",
       "From html"},
      {"style rule text without html is used as is", "p { color: red; } Hello", "",
       "p { color: red; } Hello"},
      {"plain text is used unchanged otherwise", "  Just\ttext\n\nhere  ", "<p>html</p>",
       "Just text here"},
      {"bracketed links go with the space before them",
       "See <https://x.example/a> and <mailto:a@b.example> or <ftp://x.example/>", "",
       "See and or <ftp://x.example/>"},
      {"script, style and title text never reach the snippet", "",
       "<html><head><title>T</title><style>p{color:red}</style></head>"
       "<body><script>alert(1)</script>Body<!-- c --> text</body></html>",
       "Body text"},
      {"a removed tag separates words", "", "one<br>two<span>three</span>", "one two three"},
      {"markup in html reads as text after decoding", "", "a &lt;b&gt; c &amp;amp;",
       "a <b> c &amp;"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Snippet(c.text, c.html), c.want) << c.name;
  }
}

TEST(SnippetTest, CutsAt180CodePoints) {
  std::string source;
  for (int i = 0; i < 200; ++i) source += "\u00e9";  // two bytes each
  std::string want;
  for (int i = 0; i < 180; ++i) want += "\u00e9";
  EXPECT_EQ(Snippet(source, ""), want);

  // Exactly 180 characters is within the limit, so nothing is cut.
  std::string short_text(180, 'x');
  EXPECT_EQ(Snippet(short_text, ""), short_text);
  // Invalid bytes count one code point each and come out as U+FFFD.
  EXPECT_EQ(Snippet("a\xff"
                    "b",
                    ""),
            "a\uFFFD"
            "b");
}

TEST(SnippetTest, StripMarkupKeepsBlankInput) {
  // Blank text comes back as it went in, whereas Snippet collapses white space.
  EXPECT_EQ(stripMarkup(" \n\t"), " \n\t");
  EXPECT_EQ(stripMarkup(""), "");
}

// None of the 100000 divs is closed, so code that recursed once per level could run out of stack
// here.
TEST(SnippetTest, DeepAndHugeInput) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<div>";
  deep += "word";
  EXPECT_EQ(Snippet("", deep), "word");

  // Three letters and one space per word put the 180th character on the space after the 45th word,
  // so a trim after the cut would give 179.
  std::string big;
  for (int i = 0; i < 200000; ++i) big += "<p>abc</p>";
  EXPECT_EQ(Snippet("", big).size(), 180u);
}

}  // namespace
}  // namespace varlo::sanitize
