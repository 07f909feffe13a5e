// Private files and directories: everything the program writes is readable
// by the user alone (directories 0700, files 0600), database files refuse
// symbolic links, and files that must never be seen half-written are
// replaced atomically and durably.
//
// Failures of the file system come back as base::PathError-carrying errors
// ("open /x: permission denied"), so the log classes them as file-system
// failures.
//
// Thread-safety: plain blocking calls without shared state; File is a
// move-only owner of one descriptor and is not synchronised.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"

namespace varlo::localstorage {

inline constexpr unsigned kPrivateDirMode = 0700;
inline constexpr unsigned kPrivateFileMode = 0600;

// A database file or companion that is a symbolic link; also the log file
// when it is due for rotation.
inline const base::Error ErrSymbolicLink = base::Error::New("refusing symbolic link");

// An open file descriptor, closed when the owner goes.
class File {
 public:
  File() = default;
  // Takes ownership of `fd`; `path` names it in error texts.
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  File(File&& other) noexcept : fd_(other.Release()), path_(std::move(other.path_)) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }

  // Writes all of `data` (one write call where the kernel allows, so an
  // append of a line stays whole).
  base::Status Write(std::string_view data);
  base::Status Sync();
  // Closes and reports the close error; the File is closed afterwards even
  // on error.
  base::Status Close();
  int Release();

 private:
  int fd_ = -1;
  std::string path_;
};

// Another process (or another open of the file) holds the lock.
inline const base::Error ErrLocked = base::Error::New("file is locked by another process");

// Opens `path` (created 0600; a symbolic link is refused) and takes an
// exclusive flock on it without waiting: the lock belongs to this open
// file, so nothing else in the process that opens and closes the same file
// can drop it, and it ends when the File closes or the process ends,
// however it ends. ErrLocked when it is held elsewhere.
base::Result<File> LockPrivateFile(const std::string& path);

// Creates `path` and its missing parents with mode 0700, then sets 0700 when
// `force` is true or the directory is new; an existing one otherwise keeps
// its mode. Follows symbolic links.
base::Status PrepareDirectory(const std::string& path, bool force);

// PrepareDirectory(path, true).
base::Status MakePrivateDirectory(const std::string& path);

// Creates or truncates `path` with mode 0600 (an existing file becomes 0600
// too) and writes `data`. Not atomic: see ReplacePrivateFile.
base::Status WritePrivateFile(const std::string& path, std::string_view data);

// Writes `data` to a ".partial-" temporary file beside `path`, flushes it to
// disk, renames it over `path` and flushes the directory, so that after a
// failure or a crash `path` is either the old file or the complete new one.
// A failure removes the temporary file.
base::Status ReplacePrivateFile(const std::string& path, std::string_view data);

// Makes the file's directory private, opens `path` for appending (creating
// it with mode 0600) and sets its mode to 0600. Follows a symbolic link.
base::Result<File> OpenPrivateAppend(const std::string& path);

// The database file and its "-wal", "-shm" and "-journal" companions.
std::array<std::string, 4> databaseFiles(const std::string& db_path);

// Creates the database file (mode 0600) unless it exists; a symbolic link
// fails with ErrSymbolicLink.
base::Status PrepareDatabase(const std::string& path);

// hardenFileIfPresent on each of databaseFiles(path); the first error.
base::Status HardenDatabase(const std::string& path);

// Sets mode 0600 on an existing file; a missing one is fine, a symbolic link
// fails with ErrSymbolicLink.
base::Status hardenFileIfPresent(const std::string& path);

// hardenFileIfPresent for the log rotation.
base::Status HardenPrivateFile(const std::string& path);

// Walks `root` without following symbolic links: directories become 0700,
// everything else but links 0600; links are left alone. A missing root or
// any other failure stops the walk and is returned.
base::Status hardenTree(const std::string& root);

}  // namespace varlo::localstorage
