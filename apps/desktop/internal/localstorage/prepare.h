// Start-up preparation of the private storage: the data directory, the two
// attachment trees, the database files and the log directory, and the
// backup exclusion of the disposable trees.
//
// Thread-safety: plain blocking calls without shared state.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace varlo::localstorage {

inline constexpr std::string_view kCacheDirTagName = "CACHEDIR.TAG";
// The first line every backup tool that honours cache directory tags checks.
inline constexpr std::string_view kCacheDirTagSignature =
    "Signature: 8a477f597d28d172789f06886806bc55";

// Marks `dir` as disposable for backups by putting a cache directory tag
// (CACHEDIR.TAG) into it; an existing valid tag is kept. Fails with
// "backup exclusion: %w".
base::Status ExcludeFromBackup(const std::string& dir);

// Asked to exclude one directory from backups.
using ExcludeFunc = std::function<base::Status(const std::string& dir)>;

// Prepares private storage before the log is attached and the database
// opened. `managed` is true when the data directory is the program's own
// default location: then the whole directory is tightened; a directory the
// user chose (VARLO_DB) only has its attachment trees and the database files
// tightened, the rest is left alone. `exclude` is called on the attachments
// directory and then the log directory. Errors are wrapped with the step
// that failed ("prepare data directory: %w", "create private directory %s:
// %w", "harden data directory: %w", "harden storage directory %s: %w",
// "harden database artifact %s: %w", "harden log directory: %w", "exclude
// disposable directory from backup: %w").
base::Status Prepare(const std::string& data_dir, const std::string& db_path,
                     const std::string& log_path, bool managed, const ExcludeFunc& exclude);

}  // namespace varlo::localstorage
