// Attachments: the bound service through which the page (and the agent
// server) reaches the attachments of received messages: a local copy, the
// system's opener, the clipboard, a copy where the user chooses, a data URI
// for display, showing a cached copy in the file manager, and saving several
// at once into a folder or one ZIP archive.
//
// The bytes come from a cache in the data directory ("attachments" /
// account id / attachment id / safe file name) when it holds a sound copy,
// and otherwise from the account's provider, fetched at once inside the
// runner's per-account operation gate. A copy is sound when the row records
// exactly that path and the file has the length recorded when it was written
// (providers report encoded or approximate sizes, so their figure is never
// compared with the file).
//
// Names from mail pass through sanitizeAttachmentFilename before they touch
// the disk or an archive.
//
// Thread-safety: keeps no state of its own; every method may be called from
// several threads at once. Two downloads of one attachment both reach the
// provider, and each replaces the cached file whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"
#include "internal/model/message.h"
#include "internal/repo/attachment_copies.h"
#include "internal/repo/messages.h"
#include "internal/service/common/bound_json.h"
#include "internal/service/common/ctx.h"
#include "internal/service/desktop/dialogs.h"
#include "internal/service/runner/sync_runner.h"

namespace varlo::service {

// JSON: "attachment_id".
struct DownloadInput {
  std::string AttachmentID;
};
VARLO_SERVICE_JSON_READ_DECL(DownloadInput);

// JSON: "attachment_ids", "archive_name" (the thread's subject; only the
// archive uses it).
struct SaveAllInput {
  std::vector<std::string> AttachmentIDs;
  std::string ArchiveName;
};
VARLO_SERVICE_JSON_READ_DECL(SaveAllInput);

// JSON: "saved" (files written or archived), "failed" (attachments whose
// bytes could not be fetched).
struct SaveAllResult {
  int Saved = 0;
  int Failed = 0;

  bool operator==(const SaveAllResult&) const = default;
};
VARLO_SERVICE_JSON_WRITE_DECL(SaveAllResult);

// The longest file name the file systems we write to take, in bytes.
inline constexpr size_t kMaxFilenameBytes = 255;

// A name from mail made safe as one file name: "/", "\" and control
// characters (NUL included) become "_"; an empty name, "." or ".." becomes
// "attachment"; a name longer than 255 bytes is cut on a UTF-8 boundary,
// keeping a short extension.
std::string sanitizeAttachmentFilename(std::string_view name);

// The n-th name to try for `name` (n from 1): the name itself, then
// "report (2).pdf", "archive.tar (2).gz", "README (2)", ".env (2)". The
// stem is shortened when the result would pass 255 bytes.
std::string numberedFilename(std::string_view name, int n);

// The suggested archive name for a subject: trimmed, "Attachments" when
// empty, made safe, with ".zip" appended (always).
std::string archiveFilename(std::string_view text);

// Shows a save dialog titled "Save attachment" suggesting `filename` and
// writes `bytes` to the chosen path (created or truncated, mode 0644).
// Returns the path, or "" when the user cancelled. Dialog and file errors
// are returned.
base::Result<std::string> saveBytesAs(const base::Context& ctx, Dialogs& dialogs,
                                      const std::string& filename, std::string_view bytes);

// Writes `bytes` to `path`, created or truncated with mode 0644 (a file the
// user placed). Errors carry the path ("open /x: permission denied"); a
// failed write removes the file rather than leave it cut off.
base::Status writeUserFile(const std::string& path, std::string_view bytes);

// writeUserFile's second half: writes `bytes` to `fd`, opened on `path`, and
// closes it; on failure `path` is removed.
base::Status writeOpenedUserFile(int fd, const std::string& path, std::string_view bytes);

// Reads a whole file, refusing one longer than `limit` bytes.
base::Result<std::string> readFileBytes(const std::string& path, int64_t limit);

// The desktop calls of the service; tests replace them.
struct AttachmentsPlatform {
  // Opens a file or folder with the system's default application.
  std::function<base::Status(const std::string& path)> open;
  // Shows a file selected in the file manager.
  std::function<base::Status(const std::string& path)> reveal;
  // Puts a file on the clipboard; nothing happens while it is empty (the
  // shell provides it).
  std::function<void(const std::string& path)> copyFileToClipboard;

  // openPath and revealInFileManager, no clipboard.
  static AttachmentsPlatform System();
};

// An attachment row with what locating it needs.
struct ResolvedAttachment {
  model::Attachment Row;
  std::string AccountID;
  std::string MessageProviderID;
  std::string SafeName;
};

class Attachments {
 public:
  // `rw` (the read-write handle) and the runner must outlive the service.
  // `dialogs` yields the shell's dialogs, or none while there is no window.
  Attachments(db::DB& rw, SyncRunner& runner, std::string data_dir, CtxFn ctx, DialogsFn dialogs,
              AttachmentsPlatform platform = AttachmentsPlatform::System());

  // ---- bound methods ----

  // The cached file's path, downloading and recording it on a miss.
  base::Result<std::string> Download(const DownloadInput& in);
  // The path written, or "" when the dialog was cancelled or there is no
  // window. The bytes are fetched first (without writing the cache).
  base::Result<std::string> SaveAs(const DownloadInput& in);
  // Download, then the system's opener; does not wait for the application.
  base::Status OpenAttachment(const DownloadInput& in);
  // Download, then the file onto the clipboard.
  base::Status CopyToClipboard(const DownloadInput& in);
  // "data:" + type + ";base64," + the bytes (type
  // "application/octet-stream" when the row has none).
  base::Result<std::string> DataURI(const DownloadInput& in);
  // Shows a cached attachment in the file manager. Only regular files
  // inside the attachment cache are accepted (after resolving links and
  // ".."); anything else fails with errNotCachedAttachment and is neither
  // revealed nor opened.
  base::Status OpenInFinder(const std::string& path);
  // Folder dialog, then one file per attachment, never overwriting.
  base::Result<SaveAllResult> SaveAllToFolder(const SaveAllInput& in);
  // Save dialog, then one ZIP archive with unique entry names.
  base::Result<SaveAllResult> SaveAllAsZip(const SaveAllInput& in);

  // ---- inner operations ----

  base::Result<ResolvedAttachment> resolveAttachment(const base::Context& ctx,
                                                     const std::string& attachment_id);
  struct CachedCopy {
    std::string Path;  // where the cached copy belongs
    bool Hit = false;
    int64_t Size = -1;  // the length recorded when it was written
  };
  CachedCopy cachedAttachmentPath(const base::Context& ctx, const ResolvedAttachment& r);
  struct Fetched {
    std::string AccountID;
    std::string SafeName;
    std::string MimeType;
    std::string Bytes;
  };
  // The bytes by way of the cache or the provider, without writing the
  // cache.
  base::Result<Fetched> fetchAttachmentBytes(const base::Context& ctx,
                                             const std::string& attachment_id);
  // (saved, failed, error)
  struct Counts {
    int Saved = 0;
    int Failed = 0;
    base::Status Status;
  };
  Counts saveAllToFolder(const base::Context& ctx, const std::vector<std::string>& ids,
                         const std::string& folder);
  Counts writeAttachmentsZip(const base::Context& ctx, const std::vector<std::string>& ids,
                             const std::string& path);

 private:
  using Clock = std::chrono::steady_clock;
  base::Result<std::string> downloadAttachmentBytes(const base::Context& op_ctx,
                                                    Clock::time_point start,
                                                    const ResolvedAttachment& r);
  std::shared_ptr<Dialogs> dialogs();

  repo::Messages messages_;
  repo::AttachmentCopies copies_;
  SyncRunner* runner_;
  std::string data_dir_;
  CtxFn ctx_;
  DialogsFn dialogs_;
  AttachmentsPlatform platform_;
};

// A path handed to OpenInFinder that is not a cached attachment.
inline const base::Error errNotCachedAttachment =
    base::Error::New("attachments: not a cached attachment");

// A cached copy is read into memory whole; one longer than this is taken
// for a miss and fetched from the provider.
inline constexpr int64_t kMaxCachedAttachmentBytes = int64_t{1} << 31;

// Creates folder/numberedFilename(name, n) exclusively (mode 0644) for n =
// 1, 2, ... until one does not exist yet, and writes `bytes` into it.
base::Status createNumberedFile(const std::string& folder, const std::string& name,
                                std::string_view bytes);

}  // namespace varlo::service
