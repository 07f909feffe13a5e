/*
 * Checks the mail text functions on small literal bodies. Most cases sit in tables that a loop
 * runs under SCOPED_TRACE, so a failure names its row. Plain-text quotes are tested through
 * renderBody, and HTML through htmlToAgentText directly, so that the wording-based trimming cannot
 * hide what the tree walk did. The last two tests cover the choice between the parts, the length
 * limit and the byte positions returned by the helpers.
 */
#include "internal/agentserver/mailtext.h"

#include <string>

#include <gtest/gtest.h>

namespace varlo::agentserver {
namespace {

TEST(MailTextTest, PlainTextQuotes) {
  struct Case {
    std::string name, text, want;
    bool trimmed;
  };
  // Several rows use CR LF or trailing blanks after "wrote:", which match only because line breaks
  // are normalised first and the pattern allows blanks at the line end. The forward row does
  // contain a "From:" and "Date:" marker; it stays whole because the head before that marker
  // announces the forward.
  const Case cases[] = {
      {"attribution line",
       "Sounds good.\r\n\r\nOn Tue, Dec 15, 2026 at 9:00 AM Ann <a@x.org> wrote:\r\n> Lunch?\r\n",
       "Sounds good.", true},
      {"attribution wrapped onto a second line",
       "Yes.\n\nOn Tue, Dec 15, 2026 at 9:00 AM Ann Example\n<a@x.org> wrote:  \n> Lunch?", "Yes.",
       true},
      {"outlook original message", "Fine by me\n----- Original message -----\nFrom: b",
       "Fine by me", true},
      {"from then sent", "See below\nFrom: Bob\nSent: Monday\nTo: Ann\n\nold", "See below", true},
      {"underscores", "Ok\n" + std::string(32, '_') + "\nFrom: x", "Ok", true},
      {"trailing > block with blank lines", "Agreed.\n\n> earlier\n>\n> more\n\n", "Agreed.", true},
      {"only quoted lines stay whole", "> a\n> b", "> a\n> b", false},
      {"a forward keeps its quoted content",
       "FYI\n---------- Forwarded message ---------\nFrom: Bob\nDate: Mon\n\nbody",
       "FYI\n---------- Forwarded message ---------\nFrom: Bob\nDate: Mon\n\nbody", false},
      {"the earliest marker wins", "top\n> inline quote\nmiddle\nOn Mon Bob wrote:\n> x",
       "top\n> inline quote\nmiddle", true},
      {"no marker", "Just text\nwith lines", "Just text\nwith lines", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The HTML argument is a decoy: if the plain part were passed over, its words would show up in
    // the result.
    RenderedBody r = renderBody("<p>ignored html</p>", c.text, false);
    EXPECT_EQ(r.Text, c.want);
    EXPECT_EQ(r.QuotedTrimmed, c.trimmed);
    EXPECT_FALSE(r.Truncated);
  }
  // With `full`, everything stays and nothing is flagged.
  RenderedBody full = renderBody("", "Yes.\r\nOn Mon Ann wrote:\r\n> hi", true);
  EXPECT_EQ(full.Text, "Yes.\nOn Mon Ann wrote:\n> hi");
  EXPECT_FALSE(full.QuotedTrimmed);
}

TEST(MailTextTest, HtmlAsText) {
  std::string deep;
  // A thousand open elements still parse and give "x"; twice as many, in the last row, are refused
  // by the parser and give empty text.
  for (int i = 0; i < 1000; ++i) deep += "<span>";
  struct Case {
    std::string name, html;
    bool trim;
    std::string want;
    bool trimmed;
  };
  // In the first row the empty paragraphs and the div add a run of feeds after "four", which
  // shrinks to one empty line. "c" and "d" join as "cd" because only the row and the table write
  // breaks, not the cells.
  const Case cases[] = {
      {"blocks, breaks, lists and blank runs",
       "<html><head><title>T</title><style>p{}</style></head><body>"
       "<h1>Hello</h1><p>one&nbsp;&nbsp;two\n three<br>four</p><p></p><p></p><div></div>"
       "<ul><li>a</li><li>b</li></ul><script>x()</script><table><tr><td>c</td><td>d</td></tr></"
       "table>"
       "</body></html>",
       true, "Hello\none two three\nfour\n\n- a\n\n- b\n\ncd", false},
      {"links",
       R"(<p><a href=" https://x.org/a ">the page</a> and <a href="https://x.org/b">https://x.org/b</a> )"
       R"(and <a href="mailto:a@x.org">mail</a> and <a href="HTTP://x.org">up</a></p>)",
       true, "the page <https://x.org/a> and https://x.org/b and mail and up", false},
      {"outlook reply marker ends the text",
       R"(<div>New text</div><div id="divRplyFwdMsg"><b>From:</b> Bob</div><div>old</div>)", true,
       "New text", true},
      {"outlook marker kept when not trimming",
       R"(<div>New text</div><div id="appendonsend"></div><div>old</div>)", false,
       "New text\n\nold", false},
      {"gmail quote dropped, plain blockquote kept",
       R"(<div>Reply</div><blockquote>cited by the writer</blockquote>)"
       R"(<div class="Gmail_Quote extra"><div>On Mon Bob wrote:</div><blockquote>old</blockquote></div>)"
       R"(<p>after</p>)",
       true, "Reply\ncited by the writer\nafter", true},
      {"blockquote type cite", R"(<p>top</p><blockquote type="cite">old</blockquote>)", true, "top",
       true},
      {"deep nesting", deep + "x", true, "x", false},
      // Past the parser's limits nothing can be rendered.
      {"too deep to parse", deep + deep + "x", true, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [text, trimmed] = htmlToAgentText(c.html, c.trim);
    EXPECT_EQ(text, c.want);
    EXPECT_EQ(trimmed, c.trimmed);
  }
}

TEST(MailTextTest, RenderBodyChoosesAndCuts) {
  // The plain-text part wins even when the HTML part is richer.
  EXPECT_EQ(renderBody("<p><b>Rich</b> text</p>", " plain ", false).Text, "plain");
  // A blank plain part falls back to the HTML, whose quote trimming counts.
  RenderedBody html = renderBody(R"(<p>Hi</p><div class="gmail_quote">old</div>)", " \r\n", false);
  EXPECT_EQ(html.Text, "Hi");
  EXPECT_TRUE(html.QuotedTrimmed);
  RenderedBody empty = renderBody("", "", false);
  EXPECT_EQ(empty.Text, "");
  EXPECT_FALSE(empty.QuotedTrimmed || empty.Truncated);

  // Characters, not bytes; an invalid byte counts as one and becomes U+FFFD
  // when kept.
  const std::string at_limit = "\xff" + std::string(kAgentBodyMaxChars - 2, 'a') + "é";
  RenderedBody exact = renderBody("", at_limit, false);
  // Nothing is rebuilt at the limit, so the invalid byte comes back unchanged.
  EXPECT_EQ(exact.Text, at_limit);
  EXPECT_FALSE(exact.Truncated);
  RenderedBody over = renderBody("", at_limit + "z", false);
  EXPECT_TRUE(over.Truncated);
  // One character more forces the rebuild: "z" is dropped and the invalid byte turns into the
  // three bytes of U+FFFD.
  EXPECT_EQ(over.Text, "\xef\xbf\xbd" + std::string(kAgentBodyMaxChars - 2, 'a') + "é");
}

TEST(MailTextTest, Helpers) {
  EXPECT_EQ(normalizeNewlines("a\r\nb\rc\n\r\n"), "a\nb\nc\n\n");
  // The block starts at "> c"; the blank line inside it and the empty piece after the last feed do
  // not end it. "a\nb" is 3 bytes long, so position 3 is the feed after "b".
  EXPECT_EQ(trailingQuoteBlock("a\nb\n> c\n\n> d\n"), 3);
  EXPECT_EQ(trailingQuoteBlock("> c"), 0);
  // An unquoted last line stops the upward scan at once.
  EXPECT_EQ(trailingQuoteBlock("> c\nreply"), -1);
}

}  // namespace
}  // namespace varlo::agentserver
