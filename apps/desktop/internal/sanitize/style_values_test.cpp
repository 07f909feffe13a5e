/*
 * Checks the display policy's style table from two sides. One test walks every allowed property
 * and puts the same values to its check; the other looks up named properties and compares their
 * verdicts with a table of accepted and refused values. Both reach the checks through
 * DisplayPolicy, so they test the wiring of name to check as well as the grammar. Values are
 * written as the checks receive them, lower-cased and with CSS escapes decoded.
 */
#include "internal/sanitize/style_values.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/sanitize/policy.h"

namespace varlo::sanitize {
namespace {

TEST(StyleValuesTest, EveryAllowedPropertyHasACheck) {
  const Policy& p = DisplayPolicy();
  // The count is pinned, so adding or dropping an allowed property means changing this number too.
  EXPECT_EQ(p.styles.size(), 75u);
  for (const auto& [name, check] : p.styles) {
    EXPECT_NE(check, nullptr) << name;
    // A global keyword standing alone must pass whatever the property's own grammar is.
    EXPECT_TRUE(check("inherit")) << name;
    // The background check refuses only what is dangerous; the others want
    // a value of their grammar.
    if (name != "background" && name != "background-image") EXPECT_FALSE(check("")) << name;
  }
}

TEST(StyleValuesTest, Grammars) {
  struct Case {
    const char* property;
    const char* value;
    bool ok;
  };
  // Neighbouring rows mark the edge of a rule. Margin takes "-10px 0 0 -4%" but not five lengths,
  // while padding refuses even one negative length; font-weight passes 700 and refuses 1001. For
  // backgrounds one bad part spoils the whole value: a good url() followed by an unclosed "url("
  // is refused. The literal "ur\\l(" holds a single backslash, which must not pass as url().
  const Case cases[] = {
      {"color", "#fff", true},
      {"color", "#a0b1c2d3", true},
      {"color", "rgb(0, 10%, 255)", true},
      {"color", "rgba(0 0 0 / 50%)", true},
      {"color", "hsl(120deg, 50%, 50%)", true},
      {"color", "cornflowerblue", true},
      {"color", "#ggg", false},
      {"color", "notacolour", false},
      {"color", "red blue", false},
      {"color", "var(--x)", false},
      {"color", "red/**/", false},
      {"font-family", "\"helvetica neue\", arial, sans-serif", true},
      {"font-family", "'segoe ui', roboto", true},
      {"font-family", "a, , b", false},
      {"font-family", "\"unterminated", false},
      {"font-size", "14px", true},
      {"font-size", "x-large", true},
      {"font-size", "-2px", false},
      {"font-style", "oblique 10deg", true},
      {"text-decoration", "underline dotted red", true},
      {"line-height", "1.5", true},
      {"letter-spacing", "-0.5px", true},
      {"margin", "0 auto", true},
      {"margin", "-10px 0 0 -4%", true},
      {"margin", "1px 2px 3px 4px 5px", false},
      {"padding", "8px 12px", true},
      {"padding", "-1px", false},
      {"border", "1px solid #ccc", true},
      {"border", "none", true},
      {"border", "solid solid", false},
      {"border-radius", "4px / 2px 3px", true},
      {"border-spacing", "2px 4px", true},
      {"height", "auto", true},
      {"max-height", "none", true},
      {"display", "inline-block", true},
      {"display", "-webkit-box", false},
      {"vertical-align", "middle", true},
      {"vertical-align", "-2px", true},
      {"opacity", "0.5", true},
      {"overflow", "hidden auto", true},
      {"background-position", "center top, 10px 20%", true},
      {"background-repeat", "no-repeat", true},
      {"background-size", "cover", true},
      {"background-size", "100% auto", true},
      {"background-clip", "padding-box, text", true},
      {"float", "left", true},
      {"float", "center", false},
      {"white-space", "nowrap", true},
      {"list-style-type", "lower-roman", true},
      {"width", "600", true},
      {"width", "600px", true},
      {"width", " max-content ", true},
      {"width", "calc(100% - 10px)", false},
      {"max-width", "none", true},
      {"min-width", "fit-content", true},
      {"font-weight", "700", true},
      {"font-weight", "bold", true},
      {"font-weight", "1001", false},
      {"background", "#fff url(http://x.example/a.png) no-repeat", true},
      {"background", "url(\"https://x.example/a.png\"), url(cid:x)", true},
      {"background", "url(ftp://x.example/a.png)", false},
      {"background", "url()", false},
      {"background", "url(http://x.example/a.png) url(", false},
      {"background", "expression(alert(1))", false},
      {"background-image", "url(data:image/webp;base64,aaaa)", true},
      {"background-image", "url(data:image/svg+xml;base64,aaaa)", false},
      {"background", "ur\\l(http://x.example/t.png)", false},
      {"background", "url( 'https://x.example/a.png' ) center / cover no-repeat", true},
      {"background", "radial-gradient(circle, hsl(0, 0%, 100%), transparent)", true},
      {"background", "image-set(\"https://x.example/a.png\" 1x)", false},
      {"background", "var(--bg)", false},
      {"background", "url(https://x.example/a.png) \"x\"", false},
      {"background", "url(https://x.example/a b.png)", false},
      {"background", "url(https://x.example/(a).png)", false},
      {"background", "rgb(0,0,0))", false},
      {"background", "red; color: blue", false},
      {"background", "(url(ftp://x))", false},
  };
  const Policy& p = DisplayPolicy();
  for (const Case& c : cases) {
    auto it = p.styles.find(c.property);
    // ASSERT rather than EXPECT, because the next line dereferences the iterator; a property
    // missing from the policy ends the test here with its name.
    ASSERT_NE(it, p.styles.end()) << c.property;
    // The message carries property and value, since all rows share this one line.
    EXPECT_EQ(it->second(c.value), c.ok) << c.property << ": " << c.value;
  }
}

}  // namespace
}  // namespace varlo::sanitize
