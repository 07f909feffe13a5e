/*
 * Brings the storage directories into a private state at start-up and tags disposable ones for
 * backup tools. Prepare first creates the directories, then tightens modes, and last calls the
 * exclusion callback, stopping at the first error. The order matters: hardenTree fails on a
 * missing root, and a tag can only be written into a directory that exists.
 */
#include "internal/localstorage/prepare.h"

#include <fcntl.h>
#include <unistd.h>

#include "internal/base/format.h"
#include "internal/localstorage/files.h"
#include "internal/paths/filepath.h"
#include "internal/paths/paths.h"

namespace varlo::localstorage {
namespace {

// Compares only the leading bytes with the signature; whatever follows is not checked. A missing,
// short or unreadable tag, or one that is a symbolic link, counts as invalid, which makes the
// caller write a new one.
bool HasValidTag(const std::string& tag_path) {
  int fd = ::open(tag_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  File file(fd, tag_path);
  std::string head(kCacheDirTagSignature.size(), '\0');
  size_t got = 0;
  // A read may deliver fewer bytes than asked for. End of file or an error leaves `got` short, and
  // the size check below then fails.
  while (got < head.size()) {
    ssize_t n = ::read(fd, head.data() + got, head.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got == head.size() && head == kCacheDirTagSignature;
}

}  // namespace

base::Status ExcludeFromBackup(const std::string& dir) {
  const std::string tag = paths::Join({dir, kCacheDirTagName});
  if (HasValidTag(tag)) return base::Ok();
  std::string content(kCacheDirTagSignature);
  content +=
      "\n# This file is a cache directory tag created by Varlo.\n"
      "# For information about cache directory tags, see https://bford.info/cachedir/\n";
  if (auto st = ReplacePrivateFile(tag, content); !st)
    return base::Errorf("backup exclusion: %w", st.error());
  return base::Ok();
}

base::Status Prepare(const std::string& data_dir, const std::string& db_path,
                     const std::string& log_path, bool managed, const ExcludeFunc& exclude) {
  if (auto st = PrepareDirectory(data_dir, managed); !st) {
    return base::Errorf("prepare data directory: %w", st.error());
  }
  const std::string attachments = paths::Join({data_dir, paths::kAttachmentsDirName});
  const std::string draft_attachments = paths::Join({data_dir, paths::kDraftAttachmentsDirName});
  const std::string log_dir = paths::Dir(log_path);
  for (const std::string& dir : {attachments, draft_attachments, log_dir}) {
    if (auto st = PrepareDirectory(dir, false); !st) {
      return base::Errorf("create private directory %s: %w", dir, st.error());
    }
  }

  if (managed) {
    if (auto st = hardenTree(data_dir); !st)
      return base::Errorf("harden data directory: %w", st.error());
  } else {
    // The chosen directory may hold unrelated files, so only the program's own trees and files are
    // touched.
    for (const std::string& dir : {attachments, draft_attachments}) {
      if (auto st = hardenTree(dir); !st)
        return base::Errorf("harden storage directory %s: %w", dir, st.error());
    }
    // Missing companions pass, but a symbolic link is an error here, while hardenTree skips links.
    for (const std::string& file : databaseFiles(db_path)) {
      if (auto st = hardenFileIfPresent(file); !st) {
        return base::Errorf("harden database artifact %s: %w", file, st.error());
      }
    }
  }
  // Done in both cases, since the log directory may lie outside the data directory.
  if (auto st = hardenTree(log_dir); !st)
    return base::Errorf("harden log directory: %w", st.error());

  for (const std::string& dir : {attachments, log_dir}) {
    if (auto st = exclude(dir); !st) {
      return base::Errorf("exclude disposable directory from backup: %w", st.error());
    }
  }
  return base::Ok();
}

}  // namespace varlo::localstorage
