/*
 * Puts a file on the real clipboard and reads it back through another program, then checks the
 * refusals. In the first test both copying and pasting need the GTK thread to answer, so they run
 * inside WhileGtkRuns. Without a display the tests are skipped.
 */
#include "internal/native/clipboard.h"

#include <string>

#include "internal/native/gtktest.h"

namespace varlo::native {
namespace {

using testing::InitGtk;
using testing::WhileGtkRuns;

// What another program reads from the clipboard (xclip), while this
// process serves it.
std::string Paste(const std::string& target) {
  return WhileGtkRuns([&] {
    return testing::CommandOutput("xclip -o -selection clipboard -t " + target + " 2>/dev/null");
  });
}

TEST(Clipboard, AFileReplacesTextAndReadsBackAsItsURI) {
  if (!InitGtk()) GTEST_SKIP() << "no display (run under xvfb-run)";
  // Text goes on first, so that the later checks show it was replaced and not merely absent from
  // the start.
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "earlier text", -1);
  ASSERT_EQ(Paste("UTF8_STRING"), "earlier text");

  auto st = WhileGtkRuns([] { return copyFileToClipboard("/tmp/some dir/Re: plan #2 é.pdf"); });
  ASSERT_TRUE(st) << st.error().text();
  // The space becomes %20, "#" becomes %23 and "é" its two UTF-8 bytes %C3%A9, while ":" and "/"
  // stay as they are.
  const std::string uri = "file:///tmp/some%20dir/Re:%20plan%20%232%20%C3%A9.pdf";
  EXPECT_EQ(Paste("text/uri-list"), uri + "\r\n");
  EXPECT_EQ(Paste("x-special/gnome-copied-files"), "copy\n" + uri);
  std::string targets = Paste("TARGETS");
  EXPECT_EQ(targets.find("UTF8_STRING"), std::string::npos) << targets;
  EXPECT_EQ(Paste("UTF8_STRING"), "");
}

TEST(Clipboard, Refusals) {
  if (!InitGtk()) GTEST_SKIP() << "no display (run under xvfb-run)";
  struct Case {
    std::string path, error;
  } cases[] = {
      {"", "clipboard: \"\" is not a full path"},
      {"notes/a.txt", "clipboard: \"notes/a.txt\" is not a full path"},
  };
  for (const auto& c : cases) {
    // These paths are refused before any work is posted, so no running loop is needed.
    auto st = copyFileToClipboard(c.path);
    ASSERT_FALSE(st) << c.path;
    EXPECT_EQ(st.error().text(), c.error);
  }
  // On the GTK thread the wait would wait for itself.
  std::string error;
  // The idle callback runs on the thread that owns the default context, so RunOnGtkThread returns
  // false at once and does not use up the five seconds.
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto st = copyFileToClipboard("/tmp/a.txt");
        *static_cast<std::string*>(data) = st ? "ok" : st.error().text();
        return G_SOURCE_REMOVE;
      },
      &error);
  ASSERT_TRUE(testing::TurnLoopUntil([&] { return !error.empty(); }));
  EXPECT_EQ(error, "clipboard: the desktop did not answer");
}

}  // namespace
}  // namespace varlo::native
