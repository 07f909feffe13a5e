/*
 * Checks the plain text that htmlToText derives from HTML: a table of small inputs compared
 * exactly, then two inputs built by repeating an unclosed div, one deep but parseable and one the
 * parser refuses.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/service/compose/compose.h"

namespace varlo::service {
namespace {

struct TextCase {
  const char* name;
  std::string html;
  std::string text;
};

TEST(HTMLToText, BlocksBreaksAndBlankLines) {
  const TextCase cases[] = {
      {"paragraphs", "<p>One</p><p>Two</p>", "One\nTwo"},
      {"empty paragraphs keep one blank line", "<p>One</p><p></p><p></p><p>Two</p>", "One\n\nTwo"},
      {"br", "A<br>B", "A\nB"},
      {"trailing breaks trimmed", "<div>A<br></div>", "A"},
      {"list items without bullets", "<ul><li>x</li><li>y</li></ul>", "x\ny"},
      {"cells run together, rows end lines",
       "<table><tr><td>a</td><td>b</td></tr><tr><td>c</td><td>d</td></tr></table>", "ab\ncd"},
      {"style skipped", "<style>p{}</style>Hi", "Hi"},
      {"script alone", "<script>x()</script>", ""},
      {"head skipped", "<html><head><title>T</title></head><body>B</body></html>", "B"},
      {"ampersand", "Tom &amp; Jerry", "Tom & Jerry"},
      {"nbsp stays a no-break space", "a&nbsp;b", "a\u00a0b"},
      {"spaces inside kept", "<p>  a   b\n c  </p>", "a   b\n c"},
      {"source line feed between paragraphs", "<p>A</p>\n<p>B</p>", "A\n\nB"},
      {"empty", "", ""},
      {"comments and doctype add nothing", "<!DOCTYPE html><!-- c -->x<!-- d -->", "x"},
      {"hr and span add no line", "a<hr>b<span>c</span>", "abc"},
      {"long runs of breaks", "a<br><br><br><br><br>b", "a\n\nb"},
      {"unclosed tags repaired", "<div><p>a<p>b", "a\nb"},
      {"nested blocks", "<blockquote><div><p>q</p></div></blockquote>after", "q\n\nafter"},
  };
  for (const auto& c : cases) {
    // EXPECT lets the remaining cases run after a mismatch, and the name tells which one failed.
    EXPECT_EQ(htmlToText(c.html), c.text) << c.name;
  }
}

TEST(HTMLToText, DeepNestingDoesNotRecurse) {
  std::string html;
  for (int i = 0; i < 1000; ++i) html += "<div>";
  html += "deep";
  // Leaving the 1000 open divs appends 1000 line feeds after the word; runs collapse to two and
  // the final trim removes those, so only the word remains.
  EXPECT_EQ(htmlToText(html), "deep");
}

TEST(HTMLToText, InputPastTheParserLimitsGivesEmptyText) {
  std::string html;
  // The depth must stay beyond what html::Parse accepts: a failed parse returns an empty string,
  // not partial text, whereas a parser that took 5000 levels would yield the words.
  for (int i = 0; i < 5000; ++i) html += "<div>";
  html += "too deep";
  EXPECT_EQ(htmlToText(html), "");
}

}  // namespace
}  // namespace varlo::service
