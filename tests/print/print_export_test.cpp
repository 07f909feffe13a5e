// The page's printable thread document, exported as a PDF the way the
// window does it: the save dialog (scripted), then ExportPDF through the
// native renderer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/native/gtktest.h"
#include "internal/service/attachments/print.h"

namespace varlo::service {
namespace {

namespace fs = std::filesystem;
using native::testing::CommandOutput;
using native::testing::ExpectDefaultPaper;
using native::testing::InitGtk;
using native::testing::WhileGtkRuns;

// A red 1x1 PNG, as the page inlines images.
constexpr char kPixel[] =
    "data:image/"
    "png;base64,"
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg"
    "==";

std::string ThreadDocument() {
  std::string html = R"(<!DOCTYPE html><html><head><meta charset="utf-8"><title>Budget 2027</title>
<style>body{font-family:sans-serif;font-size:11pt} .meta{color:#555} blockquote{border-left:2px solid #ccc;margin-left:0;padding-left:8px}
table{border-collapse:collapse;width:100%} td{border:1px solid #999;padding:2px}</style></head><body>
<h1>Budget 2027</h1>)";
  for (int i = 0; i < 6; ++i) {
    html +=
        "<section><div class=\"meta\"><b>Zoë Müller</b> &lt;zoe@example.org&gt; to Team · 12 March "
        "2027 " +
        std::to_string(9 + i) + ":30</div>";
    html += "<p>Message " + std::to_string(i) +
            ": the figures for the second quarter are attached below.</p>";
    html +=
        "<table><tr><td>Item</td><td>Amount</td></tr><tr><td>Travel</td><td>1,200 "
        "€</td></tr></table>";
    html +=
        std::string("<p><img src=\"") + kPixel + "\" width=\"40\" height=\"40\" alt=\"chart\"></p>";
    html +=
        "<blockquote>On 11 March, Ravi wrote:<br>Can we see the numbers before "
        "Friday?</blockquote>";
    for (int j = 0; j < 8; ++j)
      html += "<p>Further notes on line " + std::to_string(j) + " of this message.</p>";
    html += "</section>";
  }
  return html + "</body></html>";
}

TEST(PrintExport, AThreadBecomesAPDFAtTheChosenPath) {
  if (!InitGtk()) GTEST_SKIP() << "no display (run under xvfb-run)";
  // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
  // literal.
  char tmpl[] = "/tmp/varlo-print-export-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  // A private, empty TMPDIR lets the last check notice a temporary file left behind by the export.
  fs::create_directory(dir + "/tmp");
  setenv("TMPDIR", (dir + "/tmp").c_str(), 1);

  auto dialogs = std::make_shared<ScriptedDialogs>();
  // The scripted answer has no extension; the expected path below shows that ChoosePDFPath adds
  // ".pdf".
  dialogs->AnswerSave(dir + "/Budget 2027");
  Print print(
      nullptr, [dialogs] { return dialogs; }, printDocument, exportDocumentPDF);
  auto path = print.ChoosePDFPath("Budget 2027");
  ASSERT_TRUE(path) << path.error().text();
  ASSERT_EQ(*path, dir + "/Budget 2027.pdf");

  auto st = WhileGtkRuns([&] { return print.ExportPDF(ThreadDocument(), *path); });
  ASSERT_TRUE(st) << st.error().text();

  // The quotes are needed because the file name contains a space, and UTF-8 output is needed to
  // match "Zoë Müller" and the euro sign.
  std::string text = CommandOutput("pdftotext -enc UTF-8 '" + *path + "' -");
  for (const char* want : {"Budget 2027", "Zoë Müller", "zoe@example.org", "Message 5", "1,200 €",
                           "Can we see the numbers before Friday?", "line 7 of this message"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want;
  }
  ExpectDefaultPaper(*path, 2);
  EXPECT_TRUE(fs::is_empty(dir + "/tmp")) << "the temporary PDF stayed";

  // A failed ASSERT returns earlier, so such a run leaves its directory in place.
  fs::remove_all(dir);
}

}  // namespace
}  // namespace varlo::service
