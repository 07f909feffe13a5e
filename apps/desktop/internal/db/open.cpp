#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/format.h"
#include "internal/base/syserr.h"
#include "internal/db/db.h"
#include "internal/db/migrate.h"

namespace varlo::db {

namespace {

constexpr std::string_view kMemory = ":memory:";

// Stand-ins for localstorage::PrepareDatabase and localstorage::HardenDatabase,
// which take over these two call sites once that package is in the build.
const base::Error kRefusingSymlink = base::Error::New("refusing symbolic link");

base::Status PrepareDatabaseFile(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return kRefusingSymlink;
  } else if (errno != ENOENT) {
    return base::MakePathError("lstat", path, errno);
  }
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::MakePathError("open", path, errno);
  close(fd);
  if (chmod(path.c_str(), 0600) != 0) return base::MakePathError("chmod", path, errno);
  return base::Ok();
}

base::Status HardenDatabaseFiles(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string p = path + suffix;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return base::MakePathError("lstat", p, errno);
    }
    if (S_ISLNK(st.st_mode)) return kRefusingSymlink;
    if (chmod(p.c_str(), 0600) != 0) return base::MakePathError("chmod", p, errno);
  }
  return base::Ok();
}

}  // namespace

base::Result<std::unique_ptr<DB>> Open(const base::Context& ctx, std::string_view path,
                                       SnippetFunc snippet) {
  const bool memory = path == kMemory;
  const std::string file(path);
  if (!memory) {
    if (auto st = PrepareDatabaseFile(file); !st)
      return base::Errorf("prepare database: %w", st.error());
  }
  std::unique_ptr<DB> db = TRY(Connect(path, Mode::kWrite));
  if (auto st = migrate(ctx, *db, EmbeddedMigrations(), snippet); !st) {
    (void)db->Close();
    return st.error();
  }
  if (!memory) {
    if (auto st = HardenDatabaseFiles(file); !st) {
      (void)db->Close();
      return base::Errorf("harden database: %w", st.error());
    }
  }
  return db;
}

base::Result<std::unique_ptr<DB>> OpenReadOnly(std::string_view path) {
  return Connect(path, Mode::kReadOnly);
}

}  // namespace varlo::db
