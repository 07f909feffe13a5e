// Saving several attachments at once: into a folder the user picks, or as
// one ZIP archive.
#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <memory>
#include <set>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/syserr.h"
#include "internal/localstorage/files.h"
#include "internal/logging/logging.h"
#include "internal/repo/text.h"
#include "internal/service/attachments/attachments.h"

namespace varlo::service {

namespace {

// A folder that already holds this many copies of a name gets no more.
constexpr int kMaxNumberedAttempts = 10'000;

// An error decides the outcome first, then the counts: saved=6 failed=1 is "partial", saved=0
// failed=2 is "failed", and 0 with 0 is "cancelled", which is how a dismissed dialog is logged. An
// error appears as its classification, not its text.
void logSaveAll(std::string_view mode, size_t requested, int saved, int failed,
                const base::Status& st) {
  std::string outcome;
  if (!st) {
    outcome = "failed " + logging::Classification(st.error());
  } else if (saved > 0) {
    outcome = failed > 0 ? "partial" : "succeeded";
  } else {
    outcome = failed > 0 ? "failed" : "cancelled";
  }
  logging::Printf("save all attachments: mode=%s outcome=%s requested=%d saved=%d failed=%d", mode,
                  outcome, requested, saved, failed);
}

// The message is copied into a string because libzip's text belongs to `err`, which callers
// release right afterwards.
base::Error ZipError(std::string_view op, zip_error_t* err) {
  return base::Errorf("zip: %s: %s", op, std::string(zip_error_strerror(err)));
}

base::Error ZipArchiveError(std::string_view op, zip_t* za) {
  return ZipError(op, zip_get_error(za));
}

struct SourceFree {
  void operator()(zip_source_t* s) const { zip_source_free(s); }
};
// Discarding drops the archive without writing it, so an early return needs no cleanup of its own.
struct ArchiveDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};

// The finished archive's bytes from the memory source it was written to.
base::Result<std::string> ReadSource(zip_source_t* src) {
  if (zip_source_open(src) < 0) return ZipError("open archive", zip_source_error(src));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    // A positive result is a chunk of at most 64 KiB, 0 is the end and a negative value an error.
    // An archive of 150,000 bytes can arrive as 65,536, 65,536 and 18,928.
    zip_int64_t n = zip_source_read(src, buf, sizeof buf);
    if (n < 0) {
      base::Error err = ZipError("read archive", zip_source_error(src));
      zip_source_close(src);
      return err;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  zip_source_close(src);
  return out;
}

}  // namespace

// Trying a name and claiming it are one step, so two callers cannot take the same one. With
// report.pdf and "report (2).pdf" present, n = 1 and 2 meet EEXIST and n = 3 creates "report
// (3).pdf".
base::Status createNumberedFile(const std::string& folder, const std::string& name,
                                std::string_view bytes) {
  for (int n = 1; n <= kMaxNumberedAttempts; ++n) {
    std::string path = (std::filesystem::path(folder) / numberedFilename(name, n)).string();
    // O_EXCL also refuses a link in the way, so nothing is written through
    // one.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST) continue;
    // Any other error, such as a missing folder, ends the search, since another number would not
    // help.
    if (fd < 0) return base::MakePathError("open", path, errno);
    // The descriptor is handed over here: the callee closes it, and removes the file if the write
    // fails.
    return writeOpenedUserFile(fd, path, bytes);
  }
  return base::Errorf("attachments: no free name for %q in %s", name, folder);
}

// A failed fetch is counted and skipped, but a failed write ends the loop. Files written before
// that stay in the folder, and the counts so far go back with the error.
Attachments::Counts Attachments::saveAllToFolder(const base::Context& ctx,
                                                 const std::vector<std::string>& ids,
                                                 const std::string& folder) {
  Counts c;
  for (const std::string& id : ids) {
    auto f = fetchAttachmentBytes(ctx, id);
    if (!f) {
      ++c.Failed;
      continue;
    }
    if (auto st = createNumberedFile(folder, f->SafeName, f->Bytes); !st) {
      c.Status = st;
      return c;
    }
    ++c.Saved;
  }
  return c;
}

base::Result<SaveAllResult> Attachments::SaveAllToFolder(const SaveAllInput& in) {
  auto d = dialogs();
  // Neither case shows a dialog or logs a line.
  if (!d || in.AttachmentIDs.empty()) return SaveAllResult{};
  base::Context ctx = shellContext(ctx_);
  size_t requested = in.AttachmentIDs.size();
  FolderDialogOptions opts;
  opts.Title = "Save attachments";
  opts.CanCreateDirectories = true;
  auto folder = d->ChooseFolder(ctx, opts);
  if (!folder) {
    logSaveAll("folder", requested, 0, 0, folder.error());
    return folder.error();
  }
  if (folder->empty()) {
    logSaveAll("folder", requested, 0, 0, base::Ok());
    return SaveAllResult{};
  }
  Counts c = saveAllToFolder(ctx, in.AttachmentIDs, *folder);
  logSaveAll("folder", requested, c.Saved, c.Failed, c.Status);
  if (!c.Status) return c.Status.error();
  // The files are already saved, so an opener that fails is logged and does not change the result.
  if (c.Saved > 0 && platform_.open) {
    logging::Error("reveal saved attachments folder", platform_.open(*folder));
  }
  return SaveAllResult{c.Saved, c.Failed};
}

// The archive is built in memory and reaches `path` only once complete, so a failure while
// building leaves the chosen file untouched.
Attachments::Counts Attachments::writeAttachmentsZip(const base::Context& ctx,
                                                     const std::vector<std::string>& ids,
                                                     const std::string& path) {
  Counts c;
  zip_error_t zerr;
  zip_error_init(&zerr);
  std::unique_ptr<zip_source_t, SourceFree> src(zip_source_buffer_create(nullptr, 0, 0, &zerr));
  if (!src) {
    c.Status = ZipError("create archive", &zerr);
    zip_error_fini(&zerr);
    return c;
  }
  // A successful open takes over the reference to the source; a failed one leaves it with `src`.
  // That is why the extra reference is taken only after the check.
  std::unique_ptr<zip_t, ArchiveDiscard> za(zip_open_from_source(src.get(), ZIP_TRUNCATE, &zerr));
  if (!za) {
    c.Status = ZipError("create archive", &zerr);
    zip_error_fini(&zerr);
    return c;
  }
  zip_error_fini(&zerr);
  // The archive now shares the source; keep it alive for reading it back.
  zip_source_keep(src.get());

  // libzip reads entry data only when the archive is closed.
  std::vector<std::string> contents;
  // Entries point into these strings, and a short string keeps its bytes inside the object. Each
  // id adds at most one string, so reserving here prevents a reallocation that would leave those
  // pointers dangling.
  contents.reserve(ids.size());
  std::set<std::string> used;  // entry names, lower-cased
  time_t now = std::time(nullptr);
  for (const std::string& id : ids) {
    auto f = fetchAttachmentBytes(ctx, id);
    if (!f) {
      ++c.Failed;
      continue;
    }
    std::string name = f->SafeName;
    // Numbers go on the original safe name, never on the last candidate. With "a.txt" and "a
    // (2).txt" used, another "a.txt" tries 2, then becomes "a (3).txt".
    for (int n = 2; used.contains(repo::ToLower(name)); ++n)
      name = numberedFilename(f->SafeName, n);
    used.insert(repo::ToLower(name));
    contents.push_back(std::move(f->Bytes));
    const std::string& data = contents.back();
    // The final 0 leaves the buffer's ownership with `contents`; libzip neither copies nor frees
    // it here.
    zip_source_t* entry = zip_source_buffer(za.get(), data.data(), data.size(), 0);
    if (!entry) {
      c.Status = ZipArchiveError("add entry", za.get());
      return c;
    }
    // On success the archive owns `entry`; on failure it must be freed by hand.
    zip_int64_t index = zip_file_add(za.get(), name.c_str(), entry, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(entry);
      c.Status = ZipArchiveError("add entry", za.get());
      return c;
    }
    if (zip_set_file_compression(za.get(), index, ZIP_CM_DEFLATE, 0) < 0 ||
        zip_file_set_mtime(za.get(), index, now, 0) < 0) {
      c.Status = ZipArchiveError("add entry", za.get());
      return c;
    }
    ++c.Saved;
  }
  // With nothing fetched the archive is discarded and no file is created.
  if (c.Saved == 0) return c;
  // Compression happens here, so `contents` must still be alive. A failed close leaves the archive
  // open, and `za` then discards it.
  if (zip_close(za.get()) < 0) {
    c.Status = ZipArchiveError("close archive", za.get());
    return c;
  }
  za.release();  // closed; nothing left to discard
  auto bytes = ReadSource(src.get());
  if (!bytes) {
    c.Status = bytes.error();
    return c;
  }
  // All entries share this one file, so when it cannot be written the counts return to zero.
  if (auto st = writeUserFile(path, *bytes); !st) return Counts{0, 0, st};
  return c;
}

base::Result<SaveAllResult> Attachments::SaveAllAsZip(const SaveAllInput& in) {
  auto d = dialogs();
  if (!d || in.AttachmentIDs.empty()) return SaveAllResult{};
  base::Context ctx = shellContext(ctx_);
  size_t requested = in.AttachmentIDs.size();
  SaveDialogOptions opts;
  opts.Title = "Save attachments";
  opts.DefaultFilename = archiveFilename(in.ArchiveName);
  opts.Filters = {{"ZIP archive", "*.zip"}};
  auto path = d->SaveFile(ctx, opts);
  if (!path) {
    logSaveAll("zip", requested, 0, 0, path.error());
    return path.error();
  }
  if (path->empty()) {
    logSaveAll("zip", requested, 0, 0, base::Ok());
    return SaveAllResult{};
  }
  Counts c = writeAttachmentsZip(ctx, in.AttachmentIDs, *path);
  logSaveAll("zip", requested, c.Saved, c.Failed, c.Status);
  if (!c.Status) return c.Status.error();
  return SaveAllResult{c.Saved, c.Failed};
}

}  // namespace varlo::service
