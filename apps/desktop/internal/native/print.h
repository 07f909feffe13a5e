// Printing an HTML document, or writing it as a PDF, through an off-screen
// WebKitGTK view with page scripts switched off.
//
// printHTML is called from worker threads; every GTK and WebKit step runs on
// the GTK thread (gtk_thread.h), and the caller waits with a bound. Several
// calls may run at once, each with its own result.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace varlo::native {

// Outcomes of printHTML.
inline constexpr int kPrintDone = 0;
inline constexpr int kPrintNotLoaded = 1;   // the page failed to load, or no answer in time
inline constexpr int kPrintNotWritten = 2;  // the PDF could not be saved

// How long the caller waits for the print dialog and for a written PDF.
inline constexpr std::chrono::seconds kPrintDialogWait{30};
inline constexpr std::chrono::seconds kPDFExportWait{120};

// With a `save_path` the document is written as a PDF to that path through
// GTK's file printer, with no dialog, and the outcome is known once the file
// is written. Without one ("") the print dialog is shown, and the outcome is
// kPrintDone as soon as the dialog is on screen, whatever the user does
// there. Waits at most kPDFExportWait or kPrintDialogWait; an export whose
// caller gave up is not started, or its late file is removed. On the GTK
// thread it answers kPrintNotLoaded at once.
int printHTML(const std::string& html, const std::string& title, const std::string& save_path);

// printHTML with the caller's wait given.
int printHTMLWithin(const std::string& html, const std::string& title, const std::string& save_path,
                    std::chrono::milliseconds wait);

// The width the document is laid out at, in points: the paper's width less
// an inch, or 540 when that leaves under 200.
double printPageWidth(double paper_width_points);

// Printers not yet retired (GTK thread only).
std::size_t livePrinterCount();

}  // namespace varlo::native
