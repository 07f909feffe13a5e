/*
 * Drives printHTML end to end from the two sides it has in the program: a worker thread makes the
 * blocking call while the test's own thread turns the GTK loop that does the printing. What comes
 * out is judged from outside, by reading the PDF with command-line tools, looking for files and
 * asking a local socket whether it was contacted. The fixture lets live printers retire before it
 * deletes their folder. The page-width arithmetic is tested alone and needs no display.
 */
#include "internal/native/print.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtk/gtkunixprint.h>

#include "internal/native/gtktest.h"

namespace varlo::native {
namespace {

namespace fs = std::filesystem;
using testing::CommandOutput;
using testing::ExpectDefaultPaper;
using testing::InitGtk;
using testing::TurnLoopUntil;
using testing::WhileGtkRuns;

class PrintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InitGtk()) GTEST_SKIP() << "no display (run under xvfb-run)";
    // mkdtemp overwrites the X's in place, so the template has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/varlo-print-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // A printer may outlive the call that started it, so the loop turns until none is live;
    // removing the folder first could pull it from under an export.
    TurnLoopUntil([] { return livePrinterCount() == 0; });
    // TearDown also runs after a skipped SetUp, when dir_ is still empty and there is nothing to
    // remove.
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  std::string dir_;
};

TEST(PrintPageWidth, PaperLessAnInchWithAFloor) {
  struct Case {
    // 612 gives 540 by subtraction, while 271.9 leaves 199.9 and falls back to 540. 272 leaves
    // exactly 200, which is kept because only widths under 200 are replaced.
    double paper, width;
  } cases[] = {{612, 540}, {595.28, 523.28}, {272, 200}, {271.9, 540}, {0, 540}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(printPageWidth(c.paper), c.width) << c.paper;
}

// A listener that counts nothing but must see no connection: the document's
// remote image points at it.
struct Listener {
  Listener() {
    // Non-blocking, so that accept in Connected returns at once when nobody has connected, which
    // is the expected case.
    fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero here, so the kernel picks a free one; getsockname reads it back
    // below.
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd, 4);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~Listener() { close(fd); }
  bool Connected() const { return accept(fd, nullptr, nullptr) >= 0; }
  int fd;
  int port;
};

std::string Thread(const std::string& marker, int paragraphs, int image_port) {
  std::string html = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + marker +
                     "</title></head><body>";
  html += "<h1>" + marker + " Quarterly report</h1><p>Grüße aus Köln</p>";
  html += "<img src=\"http://127.0.0.1:" + std::to_string(image_port) + "/pixel.png\">";
  // If scripts ran, this would replace the whole body, so the PDF would show the word and lose the
  // heading.
  html += "<script>document.body.innerHTML = 'SCRIPTRAN';</script>";
  for (int i = 0; i < paragraphs; ++i) {
    html +=
        "<p>Paragraph " + std::to_string(i) + " of the quoted history, long enough to wrap.</p>";
  }
  return html + "</body></html>";
}

TEST_F(PrintTest, ExportsPDFsSideBySideWithTextAndPaperSize) {
  Listener listener;
  std::string a = dir_ + "/a.pdf", b = dir_ + "/b.pdf";
  auto outcomes = WhileGtkRuns([&] {
    int second = -1;
    // printHTML blocks its caller, so a second thread is needed for the two exports to overlap.
    std::thread other([&] { second = printHTML(Thread("Bravo", 5, listener.port), "Email", b); });
    int first = printHTML(Thread("Alpha", 120, listener.port), "Email", a);
    other.join();
    return std::pair(first, second);
  });
  EXPECT_EQ(outcomes.first, kPrintDone);
  EXPECT_EQ(outcomes.second, kPrintDone);

  std::string text_a = CommandOutput("pdftotext -enc UTF-8 " + a + " -");
  std::string text_b = CommandOutput("pdftotext -enc UTF-8 " + b + " -");
  EXPECT_NE(text_a.find("Alpha Quarterly report"), std::string::npos) << text_a.substr(0, 300);
  EXPECT_NE(text_a.find("Grüße aus Köln"), std::string::npos);
  // Paragraphs count from 0, so 119 is the last of the 120 and proves the end of the document was
  // printed.
  EXPECT_NE(text_a.find("Paragraph 119"), std::string::npos);
  EXPECT_EQ(text_a.find("Bravo"), std::string::npos);
  EXPECT_NE(text_b.find("Bravo Quarterly report"), std::string::npos);
  EXPECT_EQ(text_a.find("SCRIPTRAN"), std::string::npos) << "page scripts ran";
  EXPECT_FALSE(listener.Connected()) << "the export fetched a remote image";

  // The long thread runs over several pages of the locale's default paper.
  ExpectDefaultPaper(a, 2);
}

TEST_F(PrintTest, ExportToAnUnwritablePlaceIsNotWritten) {
  std::string path = dir_ + "/missing/folder/out.pdf";
  int outcome = WhileGtkRuns([&] { return printHTML(Thread("Charlie", 1, 9), "Email", path); });
  EXPECT_EQ(outcome, kPrintNotWritten);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(PrintTest, ACallerThatGaveUpLeavesNoFileBehind) {
  std::string path = dir_ + "/late.pdf";
  int outcome = -1;
  // Nobody turns the loop while the caller waits, as when the GTK thread
  // is busy elsewhere.
  std::thread caller([&] {
    outcome = printHTMLWithin(Thread("Delta", 1, 9), "Email", path, std::chrono::milliseconds(50));
  });
  caller.join();
  EXPECT_EQ(outcome, kPrintNotLoaded);
  // The condition never holds, so the loop turns for the full two seconds. The queued set-up runs
  // now, sees that its caller has abandoned it and returns before creating a printer.
  TurnLoopUntil([] { return false; }, std::chrono::seconds(2));
  EXPECT_EQ(livePrinterCount(), 0u);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(PrintTest, PrintingAnswersOnceTheDialogIsUp) {
  // The dialog runs its own loop; a timer in it plays the user who cancels.
  bool saw_dialog = false;
  guint timer = g_timeout_add(
      100,
      [](gpointer data) -> gboolean {
        GList* windows = gtk_window_list_toplevels();
        bool found = false;
        for (GList* l = windows; l != nullptr; l = l->next) {
          if (GTK_IS_PRINT_UNIX_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
            gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_CANCEL);
            found = true;
          }
        }
        g_list_free(windows);
        // The dialog is not up yet, so the timer stays and looks again in 100 ms.
        if (!found) return G_SOURCE_CONTINUE;
        *static_cast<bool*>(data) = true;
        return G_SOURCE_REMOVE;
      },
      &saw_dialog);
  // The worker gets its answer before the dialog runs, but this thread stays inside the dialog's
  // nested loop until the timer cancels it.
  int outcome = WhileGtkRuns([&] { return printHTML(Thread("Echo", 1, 9), "Email", ""); });
  EXPECT_EQ(outcome, kPrintDone);
  EXPECT_TRUE(TurnLoopUntil([&] { return saw_dialog && livePrinterCount() == 0; }));
  // A timer that never found the dialog is still registered and points at this local variable. One
  // that did find it has already removed itself.
  if (!saw_dialog) g_source_remove(timer);
}

TEST_F(PrintTest, OnTheGtkThreadItAnswersAtOnce) {
  int outcome = -1;
  // Called from an idle callback, printHTML runs on the thread that is turning the loop. Waiting
  // there would block the very loop it waits for.
  g_idle_add(
      [](gpointer data) -> gboolean {
        *static_cast<int*>(data) = printHTML("<p>x</p>", "Email", "/tmp/never.pdf");
        return G_SOURCE_REMOVE;
      },
      &outcome);
  // No outcome has the value -1, so it marks a callback that has not run yet.
  ASSERT_TRUE(TurnLoopUntil([&] { return outcome != -1; }));
  EXPECT_EQ(outcome, kPrintNotLoaded);
}

}  // namespace
}  // namespace varlo::native
