/*
 * Checks the bridge's text rules without a window: how messages are split and refused, how event
 * scripts are quoted, and which navigations pass. The message and navigation cases are tables, so
 * a new rule is mostly a new row. The scripts themselves are not run here.
 */
#include "internal/shell/bridge.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace varlo::shell {
namespace {

TEST(PageMessage, ReadsEachOperation) {
  // The newline inside the JSON array must stay in the body, since only the first two newlines
  // separate fields.
  auto call = ParsePageMessage("call\nThreads.Get\n[\"t1\",\n2]");
  ASSERT_TRUE(call) << call.error().text();
  EXPECT_EQ(call->op, "call");
  EXPECT_EQ(call->name, "Threads.Get");
  EXPECT_EQ(call->body, "[\"t1\",\n2]");

  auto clip = ParsePageMessage("clipboard\n\nline one\nline two");
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->body, "line one\nline two");
  // Both newlines are required even though the name and the body are empty.
  EXPECT_TRUE(ParsePageMessage("quit\n\n"));
}

TEST(PageMessage, RefusesMalformedUnknownAndOversized) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The last row's header is 9 bytes, so the whole message stays within the 256 spare bytes and
  // the refusal comes from the check on the body.
  const Case cases[] = {
      {"", "page message: malformed"},
      {"call\nThreads.Get", "page message: malformed"},
      {"eval\nx\n1", "page message: unknown operation \"eval\""},
      {"call\nA.B\n" + std::string(kMaxPageMessage + 1, ' '), "page message: too large"},
  };
  for (const auto& c : cases) {
    auto m = ParsePageMessage(c.text);
    // Only the first 40 characters are printed, since one case holds more than 64 MiB.
    ASSERT_FALSE(m) << c.text.substr(0, 40);
    EXPECT_EQ(m.error().text(), c.error);
  }
  // The largest allowed message still passes.
  EXPECT_TRUE(ParsePageMessage("call\nA.B\n" + std::string(kMaxPageMessage, ' ')));
}

TEST(EventScript, QuotesTheNameAndKeepsBadBytesFromBreakingTheScript) {
  EXPECT_EQ(EventScript("sync:updated", {{"account_id", "a1"}}),
            "window.__varloShellEmit && window.__varloShellEmit(\"sync:updated\", "
            "{\"account_id\":\"a1\"});");
  // The quotes in the name come out escaped, so the name cannot end its string and run as script.
  // A null payload is still passed as an argument.
  EXPECT_EQ(EventScript("x\");alert(1);(\"", nullptr),
            "window.__varloShellEmit && window.__varloShellEmit(\"x\\\");alert(1);(\\\"\", "
            "null);");
  // The byte 0xff is never valid in UTF-8; it becomes U+FFFD, whose bytes are ef bf bd, and the
  // text around it is kept.
  std::string script = EventScript("e", {{"subject", std::string("bad \xff byte")}});
  EXPECT_NE(script.find("bad \xef\xbf\xbd byte"), std::string::npos) << script;
}

TEST(Navigation, KeepsThePageAndItsFramesOnTheirOwnDocuments) {
  using K = NavigationKind;
  struct Case {
    std::string uri;
    K kind;
    bool loaded;
    bool gesture;
    NavigationDecision want;
  };
  const Case cases[] = {
      // The first load, reloads and scripted loads of the page.
      {"varlo://app/", K::kOther, false, false, {true, false}},
      {"varlo://app/", K::kReload, true, false, {true, false}},
      {"varlo://app/#/inbox", K::kOther, true, false, {true, false}},
      // A srcdoc frame takes the page's address as its base: a fragment
      // link in a message would load the whole app inside the frame.
      {"varlo://app/#section", K::kLinkClicked, true, true, {false, false}},
      {"varlo://app/index.html", K::kFormSubmitted, true, false, {false, false}},
      // Frames' own documents.
      {"about:srcdoc", K::kOther, true, false, {true, false}},
      {"about:blank", K::kOther, true, false, {true, false}},
      // Away from the page: refused; a followed web or mail link opens
      // outside.
      {"https://example.com/", K::kLinkClicked, true, true, {false, true}},
      {"HTTP://example.com/", K::kLinkClicked, true, true, {false, true}},
      {"mailto:a@example.com", K::kLinkClicked, true, true, {false, true}},
      {"https://example.com/", K::kLinkClicked, true, false, {false, false}},
      {"https://example.com/", K::kOther, true, true, {false, false}},
      {"file:///etc/passwd", K::kLinkClicked, true, true, {false, false}},
      {"javascript:alert(1)", K::kLinkClicked, true, true, {false, false}},
      {"data:text/html,<b>x</b>", K::kOther, true, false, {false, false}},
      {"varlo://other/", K::kOther, false, false, {false, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecideNavigation(c.uri, c.kind, c.loaded, c.gesture), c.want) << c.uri;
  }
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(DecideNewWindow("https://example.com/", true), (NavigationDecision{false, true}));
  EXPECT_EQ(DecideNewWindow("https://example.com/", false), (NavigationDecision{false, false}));
  // The page's own address is neither opened in a new window nor handed outside.
  EXPECT_EQ(DecideNewWindow("varlo://app/", true), (NavigationDecision{false, false}));
}

}  // namespace
}  // namespace varlo::shell
