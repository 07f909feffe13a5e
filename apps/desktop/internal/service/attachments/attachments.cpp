/*
 * Fetches mail attachments and hands them on as a cached file, a file saved by the user, a data
 * URI or something to open or reveal. Requests by attachment id first resolve the id to its row,
 * account and a cleaned file name, then look for a valid cached copy and ask the mail provider
 * only when there is none. Download stores what it fetched under data folder / attachments /
 * account id / attachment id / file name and records its size, which later lookups compare with
 * the disk. SaveAs and DataURI take the bytes without adding to that cache.
 */
#include "internal/service/attachments/attachments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/base/base64.h"
#include "internal/base/format.h"
#include "internal/base/syserr.h"
#include "internal/base/text.h"
#include "internal/base/utf8.h"
#include "internal/localstorage/files.h"
#include "internal/logging/logging.h"
#include "internal/service/desktop/desktop_open.h"

namespace varlo::service {

namespace {

using json_internal::field;

template <class J>
void read(const J& j, DownloadInput& v) {
  field(j, "attachment_id", v.AttachmentID);
}

template <class J>
void read(const J& j, SaveAllInput& v) {
  field(j, "attachment_ids", v.AttachmentIDs);
  field(j, "archive_name", v.ArchiveName);
}

template <class J>
void write(J& j, const SaveAllResult& v) {
  j = J::object();
  j["saved"] = v.Saved;
  j["failed"] = v.Failed;
}

// An extension longer than this is not worth keeping when a name is cut.
constexpr size_t kMaxKeptExtensionBytes = 32;

// `name` in at most `limit` bytes, keeping a short extension.
std::string FitFilename(std::string_view name, size_t limit) {
  if (name.size() <= limit) return std::string(name);
  size_t dot = name.rfind('.');
  // A dot at the very start does not begin an extension. With a limit of 10, "report-2026.pdf"
  // keeps ".pdf", its stem is cut to 6 bytes, and the result is "report.pdf". The limit must not
  // be smaller than the extension, because the subtraction is unsigned.
  if (dot != std::string_view::npos && dot > 0 && name.size() - dot <= kMaxKeptExtensionBytes) {
    std::string_view ext = name.substr(dot);
    return std::string(base::CutUtf8(name.substr(0, dot), limit - ext.size())) + std::string(ext);
  }
  return std::string(base::CutUtf8(name, limit));
}

// A local id used as one folder name of the cache.
bool SafeComponent(std::string_view s) {
  // The id becomes a single path element, so a slash or ".." would lead out of its place in the
  // cache, and a NUL would end the path early.
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

// Logs where the bytes came from, the time taken, and either the size or the class of the error.
// File names and ids are not part of the line.
void logAttachmentFetch(std::string_view source, int64_t bytes,
                        std::chrono::steady_clock::time_point start, const base::Status& st) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count();
  if (st) {
    logging::Printf("attachment fetch: source=%s outcome=succeeded bytes=%d duration_ms=%d", source,
                    bytes, ms);
  } else {
    logging::Printf("attachment fetch: source=%s outcome=failed %s duration_ms=%d", source,
                    logging::Classification(st.error()), ms);
  }
}

}  // namespace

VARLO_SERVICE_JSON_READ(DownloadInput)
VARLO_SERVICE_JSON_READ(SaveAllInput)
VARLO_SERVICE_JSON_WRITE(SaveAllResult)

std::string sanitizeAttachmentFilename(std::string_view name) {
  std::string valid = base::ToValidUtf8(name);
  std::string out;
  out.reserve(valid.size());
  for (char ch : valid) {
    // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20. The
    // cast keeps them, so non-ASCII letters survive while "a/b" becomes "a_b".
    auto c = static_cast<unsigned char>(ch);
    out += (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) ? '_' : ch;
  }
  // These names cannot stand for a file of their own: "." and ".." mean folders.
  if (out.empty() || out == "." || out == "..") return "attachment";
  return FitFilename(out, kMaxFilenameBytes);
}

// Puts the number before the extension: "report.pdf" with 2 gives "report (2).pdf", and ".profile"
// gives ".profile (2)". Numbers up to 1 leave the name as it is.
std::string numberedFilename(std::string_view name, int n) {
  if (n <= 1) return std::string(name);
  std::string suffix = base::Sprintf(" (%d)", n);
  size_t dot = name.rfind('.');
  std::string_view stem = name, ext;
  if (dot != std::string_view::npos && dot > 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  std::string tail = suffix + std::string(ext);
  if (tail.size() >= kMaxFilenameBytes)
    return FitFilename(std::string(stem) + tail, kMaxFilenameBytes);
  // Only the stem is shortened, so a long name does not lose the number that sets it apart.
  return std::string(base::CutUtf8(stem, kMaxFilenameBytes - tail.size())) + tail;
}

std::string archiveFilename(std::string_view text) {
  std::string_view trimmed = base::TrimUnicodeSpace(text);
  std::string safe = sanitizeAttachmentFilename(trimmed.empty() ? "Attachments" : trimmed);
  constexpr std::string_view kExt = ".zip";
  // Room for ".zip" is taken off the limit before cutting, so the finished name still fits. Blank
  // text gives "Attachments.zip".
  return FitFilename(safe, kMaxFilenameBytes - kExt.size()) + std::string(kExt);
}

// Takes over `fd` and closes it, so the caller must not use or close it afterwards. A failed close
// counts as a failed write, because some write errors show up only then.
base::Status writeOpenedUserFile(int fd, const std::string& path, std::string_view bytes) {
  localstorage::File file(fd, path);
  auto wrote = file.Write(bytes);
  auto closed = file.Close();
  if (wrote && closed) return base::Ok();
  // A cut-off copy is worse than none: it would pass for the attachment.
  ::unlink(path.c_str());
  if (!wrote && !closed) return base::Join({wrote.error(), closed.error()});
  // Exactly one of the two failed here, and that one's error is returned.
  return wrote ? closed : wrote;
}

base::Status writeUserFile(const std::string& path, std::string_view bytes) {
  // An existing file is emptied and reused. The mode lets other users read the file, subject to
  // the umask, as is usual for documents.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::MakePathError("open", path, errno);
  return writeOpenedUserFile(fd, path, bytes);
}

base::Result<std::string> readFileBytes(const std::string& path, int64_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::MakePathError("open", path, errno);
  localstorage::File file(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::MakePathError("stat", path, errno);
  // Checked before the buffer is allocated, so an oversized file costs no memory.
  if (st.st_size > limit) return base::MakePathError("read", path, EFBIG);
  std::string out(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    // A signal interrupted the read before any data arrived, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::MakePathError("read", path, errno);
    // The file became shorter after its size was taken. The bytes read so far are returned without
    // an error, so a caller that needs the whole file must compare sizes.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

base::Result<std::string> saveBytesAs(const base::Context& ctx, Dialogs& dialogs,
                                      const std::string& filename, std::string_view bytes) {
  SaveDialogOptions opts;
  opts.Title = "Save attachment";
  opts.DefaultFilename = filename;
  std::string path = TRY(dialogs.SaveFile(ctx, opts));
  // An empty path means that no place was chosen. Nothing is written, and the empty result tells
  // the caller so.
  if (path.empty()) return std::string();
  TRY(writeUserFile(path, bytes));
  return path;
}

AttachmentsPlatform AttachmentsPlatform::System() {
  AttachmentsPlatform p;
  p.open = openPath;
  p.reveal = [](const std::string& path) { return revealInFileManager(path); };
  return p;
}

Attachments::Attachments(db::DB& rw, SyncRunner& runner, std::string data_dir, CtxFn ctx,
                         DialogsFn dialogs, AttachmentsPlatform platform)
    : messages_(rw),
      copies_(rw),
      runner_(&runner),
      data_dir_(std::move(data_dir)),
      ctx_(std::move(ctx)),
      dialogs_(std::move(dialogs)),
      platform_(std::move(platform)) {}

// Null when no dialog source was given, so callers must check the result.
std::shared_ptr<Dialogs> Attachments::dialogs() { return dialogs_ ? dialogs_() : nullptr; }

base::Result<ResolvedAttachment> Attachments::resolveAttachment(const base::Context& ctx,
                                                                const std::string& attachment_id) {
  ResolvedAttachment r;
  r.Row = TRY(messages_.GetAttachment(ctx, attachment_id));
  auto [provider_id, account_id] = TRY(messages_.ProviderAndAccount(ctx, r.Row.MessageID));
  // Both ids become folder names in cachedAttachmentPath, so they are checked here, before a path
  // is built from them.
  if (!SafeComponent(account_id) || !SafeComponent(r.Row.ID)) {
    return base::Errorf("attachments: unusable id %q",
                        SafeComponent(r.Row.ID) ? account_id : r.Row.ID);
  }
  r.AccountID = std::move(account_id);
  r.MessageProviderID = std::move(provider_id);
  r.SafeName = sanitizeAttachmentFilename(r.Row.Filename);
  return r;
}

// Path is filled in on a miss too, because Download writes the new copy there. A hit needs the row
// to name this very path, a regular file to be there, and the recorded size to match: with 1000
// bytes recorded and 400 on disk, the attachment is fetched again.
Attachments::CachedCopy Attachments::cachedAttachmentPath(const base::Context& ctx,
                                                          const ResolvedAttachment& r) {
  CachedCopy c;
  c.Path = (std::filesystem::path(data_dir_) / "attachments" / r.AccountID / r.Row.ID / r.SafeName)
               .string();
  if (r.Row.LocalPath != c.Path) return c;
  struct stat st {};
  if (::stat(c.Path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return c;
  auto recorded = copies_.RecordedSize(ctx, r.Row.ID);
  if (!recorded || *recorded < 0 || *recorded != st.st_size) return c;
  c.Size = *recorded;
  c.Hit = true;
  return c;
}

base::Result<std::string> Attachments::downloadAttachmentBytes(const base::Context& op_ctx,
                                                               Clock::time_point start,
                                                               const ResolvedAttachment& r) {
  auto p = runner_->providerFor(r.AccountID);
  if (!p) {
    logAttachmentFetch("provider", 0, start, p.error());
    return p.error();
  }
  activity::DoneFunc done;
  if (auto tracker = runner_->activity()) done = tracker->Begin("Downloading " + r.SafeName);
  auto got = (*p)->DownloadAttachment(op_ctx, r.MessageProviderID, r.Row.ProviderPartID);
  base::Status outcome = got ? base::Ok() : base::Status(got.error());
  // Runs on success and on failure, so the activity shown for the download ends either way.
  if (done) done(outcome);
  logAttachmentFetch("provider", got ? static_cast<int64_t>(got->Content.size()) : 0, start,
                     outcome);
  if (!got) return got.error();
  // The content is moved out last, because the log line above still needs its size.
  return std::move(got->Content);
}

base::Result<std::string> Attachments::Download(const DownloadInput& in) {
  base::Context ctx = shellContext(ctx_);
  ResolvedAttachment r = TRY(resolveAttachment(ctx, in.AttachmentID));
  // Held in a local until the return, so the account operation spans the lookup, the download and
  // the recording, which all use its context.
  AccountOperation op = TRY(runner_->beginAccountOperationContext(ctx, r.AccountID));
  auto start = Clock::now();
  CachedCopy cached = cachedAttachmentPath(op.ctx(), r);
  if (cached.Hit) {
    logAttachmentFetch("cache", cached.Size, start, base::Ok());
    return cached.Path;
  }
  std::string bytes = TRY(downloadAttachmentBytes(op.ctx(), start, r));
  TRY(localstorage::MakePrivateDirectory(
      std::filesystem::path(cached.Path).parent_path().string()));
  TRY(localstorage::ReplacePrivateFile(cached.Path, bytes));
  // Recorded last, so a new size is noted only for a file that has been written in full.
  TRY(copies_.Record(op.ctx(), r.Row.ID, cached.Path, static_cast<int64_t>(bytes.size())));
  return cached.Path;
}

base::Result<Attachments::Fetched> Attachments::fetchAttachmentBytes(
    const base::Context& ctx, const std::string& attachment_id) {
  ResolvedAttachment r = TRY(resolveAttachment(ctx, attachment_id));
  AccountOperation op = TRY(runner_->beginAccountOperationContext(ctx, r.AccountID));
  auto start = Clock::now();
  CachedCopy cached = cachedAttachmentPath(op.ctx(), r);
  if (cached.Hit) {
    // A copy that cannot be read whole is not worth reporting: the
    // provider is asked instead.
    auto bytes = readFileBytes(cached.Path, std::min(cached.Size, kMaxCachedAttachmentBytes));
    // A short read or a copy above kMaxCachedAttachmentBytes fails this test: the smaller limit
    // makes readFileBytes refuse the latter. Both cases go on to the provider.
    if (bytes && static_cast<int64_t>(bytes->size()) == cached.Size) {
      logAttachmentFetch("cache", cached.Size, start, base::Ok());
      return Fetched{r.AccountID, r.SafeName, r.Row.MimeType, std::move(*bytes)};
    }
  }
  std::string bytes = TRY(downloadAttachmentBytes(op.ctx(), start, r));
  return Fetched{r.AccountID, r.SafeName, r.Row.MimeType, std::move(bytes)};
}

base::Result<std::string> Attachments::SaveAs(const DownloadInput& in) {
  auto d = dialogs();
  // Without dialogs the result looks like a cancelled one, and the check comes first so that
  // nothing is downloaded in vain.
  if (!d) return std::string();
  base::Context ctx = shellContext(ctx_);
  // The bytes are fetched before the dialog opens, so a failed download is reported without asking
  // for a place first.
  Fetched f = TRY(fetchAttachmentBytes(ctx, in.AttachmentID));
  return saveBytesAs(ctx, *d, f.SafeName, f.Bytes);
}

base::Status Attachments::OpenAttachment(const DownloadInput& in) {
  // The opener needs a path, so the attachment goes through the cache even if it was not stored
  // before.
  std::string path = TRY(Download(in));
  if (!platform_.open) return base::Error::New("attachments: no system opener");
  return platform_.open(path);
}

base::Status Attachments::CopyToClipboard(const DownloadInput& in) {
  std::string path = TRY(Download(in));
  if (platform_.copyFileToClipboard) platform_.copyFileToClipboard(path);
  return base::Ok();
}

base::Result<std::string> Attachments::DataURI(const DownloadInput& in) {
  base::Context ctx = shellContext(ctx_);
  Fetched f = TRY(fetchAttachmentBytes(ctx, in.AttachmentID));
  std::string type(base::TrimUnicodeSpace(f.MimeType));
  // Mail may carry no type for a part, and this is the general one for unknown bytes. For
  // comparison, "hi" as text/plain gives "data:text/plain;base64,aGk=".
  if (type.empty()) type = "application/octet-stream";
  return "data:" + type + ";base64," + base::EncodeBase64(f.Bytes);
}

// Reveals a file only if it is a cached attachment, judged by where the path really leads.
base::Status Attachments::OpenInFinder(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Resolved like the file below, so that a link in the data folder's own path does not make the
  // two differ. It fails when no attachments folder exists, and then nothing can be cached.
  fs::path root = fs::canonical(fs::path(data_dir_) / "attachments", ec);
  if (ec || !fs::path(path).is_absolute()) return errNotCachedAttachment;
  // Links and ".." are resolved first, so the check is on the file the
  // file manager would be shown.
  fs::path real = fs::canonical(path, ec);
  if (ec || !fs::is_regular_file(real, ec)) return errNotCachedAttachment;
  // With the root /d/attachments, /d/attachments/a1/x9/f.pdf becomes a1/x9/f.pdf and has the
  // required three parts. /d/other/f.pdf becomes ../other/f.pdf and is refused at its first part.
  fs::path rel = real.lexically_relative(root);
  // account id / attachment id / file name
  int depth = 0;
  for (const fs::path& part : rel) {
    if (part == ".." || part == ".") return errNotCachedAttachment;
    ++depth;
  }
  if (rel.empty() || depth != 3) return errNotCachedAttachment;
  if (!platform_.reveal) return base::Error::New("attachments: no file manager");
  // The resolved path is passed on, so the file manager gets the file that was checked and not a
  // link to it.
  return platform_.reveal(real.string());
}

}  // namespace varlo::service
