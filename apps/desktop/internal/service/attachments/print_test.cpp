/*
 * Checks the naming rules, save dialog, exports and error box with scripted dialogs and lambdas in
 * place of the native renderer, so no window or real PDF is needed. The lambdas and the tests
 * share the fixture's fields: a test sets no_window_ or print_error_ to steer the service, and
 * reads printed_ and rendered_to_ to see what reached the renderer. Exports still work on real
 * files, in a fresh folder per test and in the system's temporary folder.
 */
#include "internal/service/attachments/print.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/logging/logtest.h"

namespace varlo::service {
namespace {

namespace fs = std::filesystem;
using logging::testing::LogCapture;

TEST(PrintNames, SuggestedNamesAndExtensions) {
  // Each row holds an input, the name pdfDefaultFilename offers and the result of
  // withPDFExtension. The two differ where trimming or the default name applies: " Quarterly
  // report " loses its outer spaces in the first and keeps them in the second.
  struct Case {
    std::string in, suggested, extended;
  } cases[] = {
      {"", "Email.pdf", ".pdf"},
      {"   \t", "Email.pdf", "   \t.pdf"},
      {".PDF", "Email.pdf", ".PDF"},
      {" Quarterly report ", "Quarterly report.pdf", " Quarterly report .pdf"},
      {"notes.PdF", "notes.PdF", "notes.PdF"},
      {"a.b", "a.b.pdf", "a.b.pdf"},
      {"/home/me/v1.2/report", "/home/me/v1.2/report.pdf", "/home/me/v1.2/report.pdf"},
      {"/home/me/Report.PDF", "/home/me/Report.PDF", "/home/me/Report.PDF"},
      {"report.pdf.txt", "report.pdf.txt.pdf", "report.pdf.txt.pdf"},
  };
  for (const auto& c : cases) {
    // The quotes in the failure text make blank inputs and outer spaces visible.
    EXPECT_EQ(pdfDefaultFilename(c.in), c.suggested) << '"' << c.in << '"';
    EXPECT_EQ(withPDFExtension(c.in), c.extended) << '"' << c.in << '"';
  }
}

class PrintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's in place, so the template must be a writable array and is copied to
    // dir_ only after the call.
    char tmpl[] = "/tmp/varlo-print-service-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A service whose renderer writes `pdf` to the file it is given (and
  // remembers that file), or fails with `render_error`.
  Print Make(std::string pdf = "%PDF-1.7 rendered", std::string render_error = "") {
    // The lambdas capture the fixture, so the service must not outlive it, and a test can still
    // change no_window_ or print_error_ after building the service. pdf and render_error are
    // captured by copy and stay fixed for that service.
    return Print(
        nullptr, [this] { return no_window_ ? nullptr : dialogs_; },
        [this](const std::string& html, const std::string& title) -> base::Status {
          // Recorded before the error check, so failed calls appear in printed_ too.
          printed_.push_back(title);
          if (!print_error_.empty()) return base::Error::New(print_error_);
          return base::Ok();
        },
        [this, pdf, render_error](const std::string& html,
                                  const std::string& path) -> base::Status {
          rendered_to_.push_back(path);
          // This must come before the stream below, which would create a missing file and hide its
          // absence.
          EXPECT_TRUE(fs::exists(path)) << "the renderer gets an existing empty file";
          // The unnamed stream is destroyed at the end of the statement, which flushes and closes
          // the file before the service copies it.
          std::ofstream(path, std::ios::binary | std::ios::trunc) << pdf;
          if (!render_error.empty()) return base::Error::New(render_error);
          return base::Ok();
        });
  }

  // A file that cannot be opened reads as "", the same as an empty one.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir_;
  std::shared_ptr<ScriptedDialogs> dialogs_ = std::make_shared<ScriptedDialogs>();
  bool no_window_ = false;
  std::string print_error_;
  std::vector<std::string> printed_;
  std::vector<std::string> rendered_to_;
};

TEST_F(PrintTest, ChoosePDFPathAsksWithTheExportOptions) {
  Print print = Make();
  // The scripted answer has no extension, so the ".pdf" in the result must come from the service.
  dialogs_->AnswerSave("/home/me/Quarterly");
  auto path = print.ChoosePDFPath("  Quarterly  ");
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, "/home/me/Quarterly.pdf");
  ASSERT_EQ(dialogs_->Saves().size(), 1u);
  SaveDialogOptions want;
  want.Title = "Export as PDF";
  want.DefaultFilename = "Quarterly.pdf";
  want.Filters = {{"PDF document", "*.pdf"}};
  want.CanCreateDirectories = true;
  EXPECT_EQ(dialogs_->Saves()[0], want);
}

TEST_F(PrintTest, ChoosePDFPathCancelFailureAndNoWindow) {
  Print print = Make();
  {
    LogCapture log;
    dialogs_->AnswerSave("");
    auto path = print.ChoosePDFPath("x");
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, "");
    EXPECT_NE(log.Take().find("export thread as PDF: outcome=cancelled"), std::string::npos);
  }
  {
    LogCapture log;
    dialogs_->Fail("save", "gtk: dialog broke");
    auto path = print.ChoosePDFPath("x");
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().text(), "gtk: dialog broke");
    EXPECT_NE(log.Take().find("export thread as PDF: choose path failed: class=error"),
              std::string::npos);
  }
  // No answer is scripted here, since the service must return before it asks.
  no_window_ = true;
  auto path = print.ChoosePDFPath("x");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, "");
}

TEST_F(PrintTest, ExportCopiesTheRenderedPDFAndRemovesTheTemporaryFile) {
  Print print = Make("%PDF-1.7 thread");
  std::string dest = dir_ + "/Thread.pdf";
  // The old content is longer than the new, so a copy that did not truncate would leave its tail
  // behind.
  std::ofstream(dest) << "an older and much longer file that the export replaces";
  LogCapture log;
  auto st = print.ExportPDF("<p>hi</p>", dest);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(Read(dest), "%PDF-1.7 thread");
  ASSERT_EQ(rendered_to_.size(), 1u);
  fs::path temp = rendered_to_[0];
  EXPECT_EQ(temp.parent_path(), fs::temp_directory_path());
  EXPECT_TRUE(temp.filename().string().starts_with("varlo-export-")) << temp;
  EXPECT_EQ(temp.extension(), ".pdf");
  EXPECT_FALSE(fs::exists(temp));
  std::string lines = log.Take();
  EXPECT_NE(lines.find("export thread as PDF: outcome=started"), std::string::npos);
  EXPECT_NE(lines.find("export thread as PDF: outcome=succeeded duration_ms="), std::string::npos);

  // A second, new destination is needed to check the mode, because overwriting an existing file
  // keeps the mode it had.
  std::string fresh = dir_ + "/Fresh.pdf";
  ASSERT_TRUE(print.ExportPDF("<p>hi</p>", fresh));
  struct stat st_fresh {};
  ASSERT_EQ(stat(fresh.c_str(), &st_fresh), 0);
  EXPECT_EQ(
      st_fresh.st_mode & 0777, 0644 & ~[] {
        mode_t m = umask(0);
        umask(m);
        return m;
      }());
}

TEST_F(PrintTest, ExportFailures) {
  struct Case {
    // want is the exact error text, and renders tells whether the renderer is reached before the
    // failure. The destination check comes first, so the relative and empty rows expect no call.
    std::string name, destination, pdf, render_error, want;
    bool renders;
  } cases[] = {
      {"relative", "Thread.pdf", "%PDF", "", "the destination is not a full path", false},
      {"empty", "", "%PDF", "", "the destination is not a full path", false},
      {"renderer error", "/OK", "", "the email did not finish loading for the PDF",
       "the email did not finish loading for the PDF", true},
      {"empty render", "/OK", "", "", "the PDF could not be rendered", true},
      {"unwritable", "/missing-folder/Thread.pdf", "%PDF", "",
       "the PDF could not be written to the chosen location", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rendered_to_.clear();
    // "/OK" is swapped for a writable path in this test's own folder.
    std::string dest = c.destination == "/OK" ? dir_ + "/out.pdf" : c.destination;
    Print print = Make(c.pdf, c.render_error);
    LogCapture log;
    auto st = print.ExportPDF("<p>hi</p>", dest);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.want);
    EXPECT_NE(log.Take().find("export thread as PDF failed: class="), std::string::npos);
    EXPECT_EQ(rendered_to_.size(), c.renders ? 1u : 0u);
    // The temporary file must be gone after a failure too, whether rendering or copying failed.
    for (const auto& temp : rendered_to_) EXPECT_FALSE(fs::exists(temp)) << temp;
    if (!dest.empty() && dest.front() == '/') {
      EXPECT_FALSE(fs::exists(dest));
    }
  }
}

TEST_F(PrintTest, ExportWithoutATemporaryFolderIsNotPrepared) {
  const char* old = std::getenv("TMPDIR");
  // The value is copied because setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  // temp_directory_path consults TMPDIR and reports an error when it names a folder that does not
  // exist.
  setenv("TMPDIR", (dir_ + "/gone").c_str(), 1);
  Print print = Make();
  auto st = print.ExportPDF("<p>hi</p>", dir_ + "/out.pdf");
  // TMPDIR belongs to the whole process, so it is restored before the assertions, which can leave
  // the test early. old now serves only to tell whether the variable was set.
  if (old) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "the PDF could not be prepared");
  EXPECT_TRUE(rendered_to_.empty());
}

TEST_F(PrintTest, DocumentLogsItsOutcome) {
  Print print = Make();
  {
    // The block ends this capture before the next one starts, which keeps the success and failure
    // lines apart.
    LogCapture log;
    ASSERT_TRUE(print.Document("<p>hi</p>", "Re: plans"));
    EXPECT_NE(log.Take().find("print thread: outcome=presented duration_ms="), std::string::npos);
  }
  print_error_ = "print: the document did not reach the print dialog";
  LogCapture log;
  auto st = print.Document("<p>hi</p>", "Re: plans");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), print_error_);
  EXPECT_NE(log.Take().find("print thread failed: class=error"), std::string::npos);
  EXPECT_EQ(printed_, (std::vector<std::string>{"Re: plans", "Re: plans"}));
}

TEST_F(PrintTest, ReportExportFailureShowsAnErrorBox) {
  Print print = Make();
  // One answer is queued for each of the two boxes below.
  dialogs_->AnswerMessage();
  dialogs_->AnswerMessage();
  print.ReportExportFailure("  the PDF could not be rendered \n");
  print.ReportExportFailure(" \t ");
  auto shown = dialogs_->Messages();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0], (MessageDialogOptions{MessageKind::kError, "Couldn't export PDF",
                                            "the PDF could not be rendered"}));
  EXPECT_EQ(shown[1].Message, "Something went wrong while saving the PDF.");

  LogCapture log;
  dialogs_->Fail("message", "gtk: gone");
  print.ReportExportFailure("x");
  EXPECT_NE(log.Take().find("export thread as PDF: show error dialog failed: class=error"),
            std::string::npos);

  no_window_ = true;
  print.ReportExportFailure("x");
  // Three boxes were requested: the two shown and the one that failed. The call without a window
  // adds none.
  EXPECT_EQ(dialogs_->Messages().size(), 3u);
}

}  // namespace
}  // namespace varlo::service
