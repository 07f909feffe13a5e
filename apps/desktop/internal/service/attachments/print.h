// Print: the bound service that prints a thread or saves it as a PDF.
//
// The page builds a self-contained HTML document of the thread and hands it
// over as text. The service shows the save dialog for a PDF's destination,
// runs the native renderer through two replaceable functions (printNative,
// exportNative; the program's are printDocument and exportDocumentPDF),
// copies a rendered PDF into place and shows an error box when the page
// reports a failed export.
//
// Thread-safety: stateless; every method may be called from several worker
// threads at once. Calls block while the renderer works (up to 30 seconds
// for printing, 120 seconds for a PDF).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/service/common/ctx.h"
#include "internal/service/desktop/dialogs.h"

namespace varlo::service {

inline constexpr char kPDFDefaultFilename[] = "Email.pdf";
inline constexpr char kPDFJobTitle[] = "Email";
inline constexpr char kExportDialogTitle[] = "Export as PDF";
inline constexpr char kExportFailedTitle[] = "Couldn't export PDF";
inline constexpr char kExportFailedFallback[] = "Something went wrong while saving the PDF.";

// Shows the document in the print dialog.
using PrintNativeFn =
    std::function<base::Status(const std::string& html, const std::string& title)>;
// Writes the document as a PDF to `destination`.
using ExportNativeFn =
    std::function<base::Status(const std::string& html, const std::string& destination)>;

class Print {
 public:
  // `dialogs` yields the shell's dialogs, or none while there is no window.
  Print(CtxFn ctx, DialogsFn dialogs, PrintNativeFn printNative, ExportNativeFn exportNative);

  // Prints the document with the print dialog. Errors are printNative's.
  base::Status Document(const std::string& html, const std::string& title);

  // Asks where to save the PDF, offering pdfDefaultFilename(suggested). ""
  // when cancelled or when there is no window; a chosen path always ends in
  // ".pdf". Errors are the dialog's.
  base::Result<std::string> ChoosePDFPath(const std::string& suggested);

  // Renders the document and writes it to `destination`, a full path. The
  // destination is only written once the PDF is complete. Errors: "the
  // destination is not a full path", "the PDF could not be prepared",
  // "the PDF could not be rendered", "the PDF could not be written to the
  // chosen location", and exportNative's own.
  base::Status ExportPDF(const std::string& html, const std::string& destination);

  // Shows the failure the page reports in an error box (the fallback
  // sentence for a blank message); nothing without a window.
  void ReportExportFailure(const std::string& message);

  PrintNativeFn printNative;
  ExportNativeFn exportNative;

 private:
  base::Status renderPDFInPlace(const std::string& html, const std::string& destination);

  CtxFn ctx_;
  DialogsFn dialogs_;
};

// The name the save dialog suggests: the trimmed text with ".pdf" added
// when missing, or "Email.pdf" for a blank text or ".pdf" alone.
std::string pdfDefaultFilename(std::string_view suggested);

// `path` with ".pdf" appended unless its extension (from the last "." after
// the last "/") already is ".pdf" in any case.
std::string withPDFExtension(std::string_view path);

// The program's renderer: the native print part on the GTK thread. Errors:
// "print: the document did not reach the print dialog"; for a PDF "the PDF
// could not be written to the chosen location" and "the email did not
// finish loading for the PDF".
base::Status printDocument(const std::string& html, const std::string& title);
base::Status exportDocumentPDF(const std::string& html, const std::string& destination);

}  // namespace varlo::service
