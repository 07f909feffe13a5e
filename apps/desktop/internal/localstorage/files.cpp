/*
 * Creates, locks, replaces and tightens files and directories meant for the user alone. Most
 * functions open a descriptor, hand it at once to a File so that every early return closes it, and
 * then set the mode explicitly. Failures come back as path errors naming the operation, apart from
 * the special results for a held lock and a symbolic link. Replacement goes through a temporary
 * file and a rename, while the hardening functions correct the modes of what already exists.
 */
#include "internal/localstorage/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "internal/base/syserr.h"
#include "internal/paths/filepath.h"

namespace varlo::localstorage {
namespace {

using base::MakePathError;

// One write may take only part of the data, so the loop drops what was accepted and goes on: 4 of
// 10 bytes written leaves 6. A signal that interrupts the call before any byte is written just
// causes a retry.
base::Status WriteAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return MakePathError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

// Creates `path` and its missing parents (follows links, as mkdir -p does).
base::Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return MakePathError("mkdir", path, ENOTDIR);
  }
  std::string parent = paths::Dir(path);
  // The recursion creates the outermost missing directory first and stops at "/", "." or a path
  // that is its own parent.
  if (parent != path && parent != "." && parent != "/") {
    TRY(MkdirAll(parent, mode));
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved because the lstat below may overwrite errno, and the error reported must be that of
    // mkdir.
    int err = errno;
    // Someone else may have created it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return base::Ok();
    return MakePathError("mkdir", path, err);
  }
  return base::Ok();
}

// A directory can only be opened for reading, but fsync accepts such a descriptor and flushes its
// entries.
base::Status SyncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return MakePathError("open", dir, errno);
  File file(fd, dir);
  TRY(file.Sync());
  return file.Close();
}

}  // namespace

File& File::operator=(File&& other) noexcept {
  // Without this test a self-assignment would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.Release();
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() {
  // An error from this close is lost; code that must know whether closing worked calls Close()
  // first.
  if (fd_ >= 0) ::close(fd_);
}

base::Status File::Write(std::string_view data) { return WriteAll(fd_, path_, data); }

base::Status File::Sync() {
  if (::fsync(fd_) != 0) return MakePathError("sync", path_, errno);
  return base::Ok();
}

base::Status File::Close() {
  // Given up before the close, so the destructor cannot close the same number again after the
  // system has reused it for another file.
  int fd = Release();
  if (fd < 0) return MakePathError("close", path_, EBADF);
  // Linux releases the descriptor even when close reports an error, so it is
  // never retried.
  if (::close(fd) != 0 && errno != EINTR) return MakePathError("close", path_, errno);
  return base::Ok();
}

int File::Release() { return std::exchange(fd_, -1); }

// The lock belongs to the open descriptor, so it lasts only while the caller keeps the returned
// File open. A lock held elsewhere gives ErrLocked at once instead of waiting.
base::Result<File> LockPrivateFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kPrivateFileMode);
  if (fd < 0) return MakePathError("open", path, errno);
  File file(fd, path);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return ErrLocked;
    return MakePathError("lock", path, errno);
  }
  return file;
}

base::Status PrepareDirectory(const std::string& path, bool force) {
  struct stat st;
  // Must be read before MkdirAll, after which the directory exists either way. Without force, only
  // a directory that was missing here has its mode set.
  const bool existed = ::stat(path.c_str(), &st) == 0;
  TRY(MkdirAll(path, kPrivateDirMode));
  if (force || !existed) {
    if (::chmod(path.c_str(), kPrivateDirMode) != 0) return MakePathError("chmod", path, errno);
  }
  return base::Ok();
}

base::Status MakePrivateDirectory(const std::string& path) { return PrepareDirectory(path, true); }

// Truncates in place, so a reader can meet an empty or half-written file; ReplacePrivateFile swaps
// in the complete content instead.
base::Status WritePrivateFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) return MakePathError("open", path, errno);
  File file(fd, path);
  // The mode given to open counts only for a new file and is reduced by the umask, so an existing
  // file is tightened here, before the data goes in.
  if (::fchmod(fd, kPrivateFileMode) != 0) return MakePathError("chmod", path, errno);
  TRY(file.Write(data));
  return file.Close();
}

base::Status ReplacePrivateFile(const std::string& path, std::string_view data) {
  const std::string dir = paths::Dir(path);
  // Placed beside the target because rename cannot cross file systems; mkostemp overwrites the X's
  // in temp with the name it chose.
  std::string temp = paths::Join({dir, ".partial-XXXXXX"});
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return MakePathError("open", temp, errno);
  File file(fd, temp);
  // Removes the temporary file on failure. The error is built before the call, so the cleanup
  // cannot disturb the errno it reports.
  auto fail = [&](base::Error err) -> base::Status {
    if (file.is_open()) (void)file.Close();
    ::unlink(temp.c_str());
    return err;
  };
  if (::fchmod(fd, kPrivateFileMode) != 0) return fail(MakePathError("chmod", temp, errno));
  if (auto st = file.Write(data); !st) return fail(st.error());
  // Without these two flushes a crash soon after the rename can leave the
  // target empty or torn: the rename may reach the disk before the data,
  // and the rename itself lives in the directory.
  if (auto st = file.Sync(); !st) return fail(st.error());
  if (auto st = file.Close(); !st) return fail(st.error());
  if (::rename(temp.c_str(), path.c_str()) != 0)
    return fail(MakePathError("rename", temp + " " + path, errno));
  // The rename has already taken effect, so a failure here is returned without cleanup, with the
  // new content in place.
  return SyncDirectory(dir);
}

base::Result<File> OpenPrivateAppend(const std::string& path) {
  // Also resets the mode of a parent that already exists, so path must not lie in a directory
  // meant to be shared.
  TRY(MakePrivateDirectory(paths::Dir(path)));
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) return MakePathError("open", path, errno);
  File file(fd, path);
  if (::fchmod(fd, kPrivateFileMode) != 0) return MakePathError("chmod", path, errno);
  return file;
}

// The database and the side files SQLite keeps next to it under these suffixes, which can hold the
// same data.
std::array<std::string, 4> databaseFiles(const std::string& db_path) {
  return {db_path, db_path + "-wal", db_path + "-shm", db_path + "-journal"};
}

// Creates an empty file when there is none, so a new database is private before anything is stored
// in it; existing content is kept, as the open does not truncate.
base::Status PrepareDatabase(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return ErrSymbolicLink;
  } else if (errno != ENOENT) {
    return MakePathError("lstat", path, errno);
  }
  // O_NOFOLLOW closes the gap between the check and the open.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kPrivateFileMode);
  if (fd < 0) {
    // ELOOP is how O_NOFOLLOW reports a link in the last component, so both checks give the same
    // error.
    if (errno == ELOOP) return ErrSymbolicLink;
    return MakePathError("open", path, errno);
  }
  File file(fd, path);
  if (::fchmod(fd, kPrivateFileMode) != 0) return MakePathError("chmod", path, errno);
  return file.Close();
}

base::Status HardenDatabase(const std::string& path) {
  for (const std::string& file : databaseFiles(path)) TRY(hardenFileIfPresent(file));
  return base::Ok();
}

base::Status hardenFileIfPresent(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Ok();
    return MakePathError("lstat", path, errno);
  }
  // Refused before the chmod, which would follow the link and change its target.
  if (S_ISLNK(st.st_mode)) return ErrSymbolicLink;
  if (::chmod(path.c_str(), kPrivateFileMode) != 0) return MakePathError("chmod", path, errno);
  return base::Ok();
}

base::Status HardenPrivateFile(const std::string& path) { return hardenFileIfPresent(path); }

// Walks the tree with an explicit stack instead of recursion. Links are skipped, even at the root,
// so nothing outside the tree is changed through them; a missing root, or an entry that vanishes
// during the walk, is an error.
base::Status hardenTree(const std::string& root) {
  std::vector<std::string> pending{root};
  while (!pending.empty()) {
    std::string path = std::move(pending.back());
    pending.pop_back();
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return MakePathError("lstat", path, errno);
    if (S_ISLNK(st.st_mode)) continue;
    // A mode already private is left alone: every start walks the whole
    // store, and a chmod that changes nothing still rewrites the inode. A
    // directory is opened up before it is read, should the user not be able
    // to read it.
    const mode_t want = S_ISDIR(st.st_mode) ? kPrivateDirMode : kPrivateFileMode;
    // The mask includes the setuid, setgid and sticky bits, so a stray one also counts as a
    // difference.
    if ((st.st_mode & 07777) != want && ::chmod(path.c_str(), want) != 0) {
      return MakePathError("chmod", path, errno);
    }
    if (!S_ISDIR(st.st_mode)) continue;
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return MakePathError("open", path, errno);
    std::vector<std::string> children;
    for (;;) {
      // readdir returns null both at the end and on failure; only an errno cleared beforehand
      // tells them apart. It is saved after the loop because closedir may change it.
      errno = 0;
      dirent* entry = ::readdir(dir);
      if (entry == nullptr) break;
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      children.push_back(paths::Join({path, name}));
    }
    int read_err = errno;
    ::closedir(dir);
    if (read_err != 0) return MakePathError("readdirent", path, read_err);
    // Visit in name order: reversed onto the stack.
    std::sort(children.rbegin(), children.rend());
    for (std::string& child : children) pending.push_back(std::move(child));
  }
  return base::Ok();
}

}  // namespace varlo::localstorage
