/*
 * Prints a thread or exports it as a PDF by passing HTML to two injected renderer functions, with
 * logging and dialogs around them. An export goes through a private temporary file: the renderer
 * fills it, CopyRendered streams it to the chosen path, and TempFile removes it however the
 * attempt ends. Choosing the path and exporting are separate calls, so the caller carries the path
 * from ChoosePDFPath to ExportPDF. The dialogs are fetched anew for each request, and having none
 * counts as no window rather than as an error.
 */
#include "internal/service/attachments/print.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <random>

#include "internal/base/text.h"
#include "internal/logging/logging.h"

namespace varlo::service {

namespace {

constexpr char kExportOperation[] = "export thread as PDF";
constexpr char kPrintOperation[] = "print thread";

long long MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// A private, empty "varlo-export-<digits>.pdf" in the system's temporary
// folder; "" when none could be made.
std::string CreateExportTempFile() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) return "";
  std::random_device seed;
  std::mt19937_64 random(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The remainder is below 10^10, so the name carries one to ten digits without padding; 42
    // gives varlo-export-42.pdf.
    std::string path =
        (dir / ("varlo-export-" + std::to_string(random() % 10'000'000'000ULL) + ".pdf")).string();
    // O_EXCL makes the call fail if the name already exists, even as a symbolic link, so the file
    // is this call's own. Mode 0600 keeps the thread's contents from other users.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    // Only a name collision is worth another draw; other errors, such as an unwritable folder,
    // would likely recur with a new name.
    if (errno != EEXIST) return "";
  }
  return "";
}

// Removes the temporary file on every way out.
struct TempFile {
  std::string path;
  ~TempFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

enum class CopyResult { kCopied, kSourceEmpty, kSourceUnreadable, kDestinationFailed };

// Streams `from` into `to` (created 0644 or truncated). A destination that
// fails part way is removed rather than left as a cut-off PDF.
CopyResult CopyRendered(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return CopyResult::kSourceUnreadable;
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    ::close(in);
    return CopyResult::kSourceUnreadable;
  }
  // An empty rendering is caught before the destination is opened, because O_TRUNC would already
  // have wiped a file the user is replacing.
  if (st.st_size == 0) {
    ::close(in);
    return CopyResult::kSourceEmpty;
  }
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    ::close(in);
    return CopyResult::kDestinationFailed;
  }
  CopyResult result = CopyResult::kCopied;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    // A signal that arrives before any data is no failure, so the read is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = CopyResult::kSourceUnreadable;
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      // write may accept less than asked: after 40000 of 65536 bytes, the next pass sends the
      // remaining 25536 from offset 40000.
      ssize_t w = ::write(out, buf + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        result = CopyResult::kDestinationFailed;
        break;
      }
      done += w;
    }
    // The break above leaves only the inner loop, so the outer one is ended here.
    if (result != CopyResult::kCopied) break;
  }
  ::close(in);
  // Some file systems report a failed write only at close, so its result counts too; an earlier
  // failure keeps its own code.
  if (::close(out) != 0 && result == CopyResult::kCopied) result = CopyResult::kDestinationFailed;
  if (result != CopyResult::kCopied) ::unlink(to.c_str());
  return result;
}

}  // namespace

Print::Print(CtxFn ctx, DialogsFn dialogs, PrintNativeFn printNative, ExportNativeFn exportNative)
    : printNative(std::move(printNative)),
      exportNative(std::move(exportNative)),
      ctx_(std::move(ctx)),
      dialogs_(std::move(dialogs)) {}

base::Status Print::Document(const std::string& html, const std::string& title) {
  auto start = std::chrono::steady_clock::now();
  auto st = printNative(html, title);
  if (!st) {
    logging::Error(kPrintOperation, st.error());
    return st;
  }
  logging::Printf("print thread: outcome=presented duration_ms=%d", MillisecondsSince(start));
  return base::Ok();
}

std::string pdfDefaultFilename(std::string_view suggested) {
  std::string_view trimmed = base::TrimUnicodeSpace(suggested);
  // A lone ".pdf" would otherwise pass through withPDFExtension unchanged and be offered as a name
  // with no stem.
  if (trimmed.empty() || base::EqualFoldAscii(trimmed, ".pdf")) return kPDFDefaultFilename;
  return withPDFExtension(trimmed);
}

std::string withPDFExtension(std::string_view path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: in /home/me/v1.2/report it does not count, so
  // ".pdf" is appended.
  bool has_extension =
      dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash);
  if (has_extension && base::EqualFoldAscii(path.substr(dot), ".pdf")) return std::string(path);
  return std::string(path) + ".pdf";
}

base::Result<std::string> Print::ChoosePDFPath(const std::string& suggested) {
  // The shared pointer keeps the dialogs object alive for the whole call, SaveFile included.
  std::shared_ptr<Dialogs> dialogs = dialogs_ ? dialogs_() : nullptr;
  if (!dialogs) return std::string();
  SaveDialogOptions opts;
  opts.Title = kExportDialogTitle;
  opts.DefaultFilename = pdfDefaultFilename(suggested);
  opts.Filters = {{"PDF document", "*.pdf"}};
  opts.CanCreateDirectories = true;
  auto chosen = dialogs->SaveFile(shellContext(ctx_), opts);
  if (!chosen) {
    logging::Error("export thread as PDF: choose path", chosen.error());
    return chosen.error();
  }
  // Cancelling is a success with an empty path, so callers must test for it before exporting;
  // ExportPDF rejects an empty destination.
  if (chosen->empty()) {
    logging::Print("export thread as PDF: outcome=cancelled");
    return std::string();
  }
  return withPDFExtension(*chosen);
}

base::Status Print::ExportPDF(const std::string& html, const std::string& destination) {
  // A relative path would depend on the process's working directory. It is refused before anything
  // is rendered or the start is logged.
  if (destination.empty() || destination.front() != '/') {
    auto err = base::Error::New("the destination is not a full path");
    logging::Error(kExportOperation, err);
    return err;
  }
  logging::Print("export thread as PDF: outcome=started");
  auto start = std::chrono::steady_clock::now();
  auto st = renderPDFInPlace(html, destination);
  if (!st) {
    logging::Error(kExportOperation, st.error());
    return st;
  }
  logging::Printf("export thread as PDF: outcome=succeeded duration_ms=%d",
                  MillisecondsSince(start));
  return base::Ok();
}

base::Status Print::renderPDFInPlace(const std::string& html, const std::string& destination) {
  // Declared first so that its destructor runs on each return below, including the early one when
  // exportNative fails.
  TempFile temp{CreateExportTempFile()};
  if (temp.path.empty()) return base::Error::New("the PDF could not be prepared");
  TRY(exportNative(html, temp.path));
  switch (CopyRendered(temp.path, destination)) {
    case CopyResult::kCopied:
      return base::Ok();
    // In both cases the renderer reported success without leaving a readable, non-empty file, so
    // the error speaks of rendering and not of the destination.
    case CopyResult::kSourceEmpty:
    case CopyResult::kSourceUnreadable:
      return base::Error::New("the PDF could not be rendered");
    case CopyResult::kDestinationFailed:
      break;
  }
  return base::Error::New("the PDF could not be written to the chosen location");
}

void Print::ReportExportFailure(const std::string& message) {
  std::shared_ptr<Dialogs> dialogs = dialogs_ ? dialogs_() : nullptr;
  if (!dialogs) return;
  MessageDialogOptions opts;
  opts.Kind = MessageKind::kError;
  opts.Title = kExportFailedTitle;
  opts.Message = std::string(base::TrimUnicodeSpace(message));
  // The check follows the trimming, so a message of nothing but white space also gets the
  // fallback.
  if (opts.Message.empty()) opts.Message = kExportFailedFallback;
  auto st = dialogs->ShowMessage(shellContext(ctx_), opts);
  if (!st) logging::Error("export thread as PDF: show error dialog", st.error());
}

}  // namespace varlo::service
