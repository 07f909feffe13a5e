/*
 * Connects the service's two renderer functions to one native call and turns its outcome code into
 * a status. Printing passes on the caller's title, while a PDF gets a fixed job title and the
 * destination path.
 */
#include "internal/native/print.h"
#include "internal/service/attachments/print.h"

namespace varlo::service {

base::Status printDocument(const std::string& html, const std::string& title) {
  if (native::printHTML(html, title, "") != native::kPrintDone) {
    return base::Error::New("print: the document did not reach the print dialog");
  }
  return base::Ok();
}

base::Status exportDocumentPDF(const std::string& html, const std::string& destination) {
  switch (native::printHTML(html, kPDFJobTitle, destination)) {
    case native::kPrintDone:
      return base::Ok();
    case native::kPrintNotWritten:
      return base::Error::New("the PDF could not be written to the chosen location");
    // Outcomes without a case of their own are reported as a loading failure.
    default:
      return base::Error::New("the email did not finish loading for the PDF");
  }
}

}  // namespace varlo::service
