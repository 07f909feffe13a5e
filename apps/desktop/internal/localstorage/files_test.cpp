/*
 * Checks the private file helpers on real files: entries are made with loose modes, a helper runs,
 * and modes, contents and error texts are read back. The cases go from directories and locks
 * through plain, atomic and appending writes to the database files and the tree walk. Failures are
 * provoked with real obstacles, such as a file where a directory is needed or a lowered file size
 * limit, so the error texts come from the system. The size limit and its signal belong to the
 * whole process, so the case that changes them must put them back.
 */
#include "internal/localstorage/files.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "internal/base/syserr.h"
#include "internal/localstorage/testdir.h"

namespace varlo::localstorage {
namespace {

using FilesTest = testing::TempDirTest;

TEST_F(FilesTest, PrepareDirectoryKeepsOrForcesMode) {
  std::string nested = Path("a/b/c");
  ASSERT_TRUE(PrepareDirectory(nested, false));
  EXPECT_EQ(Mode(nested), 0700u);
  EXPECT_EQ(Mode(Path("a/b")), 0700u);

  // A directory that already exists keeps 0755 without force; only the forced call may tighten it.
  std::string shared = Path("shared");
  MakeDir(shared, 0755);
  ASSERT_TRUE(PrepareDirectory(shared, false));
  EXPECT_EQ(Mode(shared), 0755u);
  ASSERT_TRUE(MakePrivateDirectory(shared));
  EXPECT_EQ(Mode(shared), 0700u);

  // A regular file in the parent position stops mkdir. The error names "file", the component that
  // failed, and not the requested "file/sub".
  MakeFile(Path("file"), "x", 0600);
  auto st = PrepareDirectory(Path("file/sub"), true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "mkdir " + Path("file") + ": not a directory");
  EXPECT_NE(base::As<base::PathError>(st.error()), nullptr);
}

TEST_F(FilesTest, LockPrivateFileIsExclusiveUntilClosed) {
  std::string path = Path("x.lock");
  auto first = LockPrivateFile(path);
  ASSERT_TRUE(first);
  EXPECT_EQ(Mode(path), 0600u);
  // Another open of the same file, even in this process, is refused.
  auto second = LockPrivateFile(path);
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), ErrLocked));
  // Closing drops the lock, so a third open succeeds. Its File is a temporary that closes again at
  // the end of the statement.
  ASSERT_TRUE(first->Close());
  EXPECT_TRUE(LockPrivateFile(path));

  // Nothing holds the lock here, so this failure comes from the symbolic link and not from
  // ErrLocked.
  ASSERT_EQ(::symlink(path.c_str(), Path("link.lock").c_str()), 0);
  EXPECT_FALSE(LockPrivateFile(Path("link.lock")));
}

TEST_F(FilesTest, WritePrivateFileOverAnOpenFile) {
  std::string path = Path("att.bin");
  // The old text is longer than the new one: without truncation the file would read "new content
  // that is longer".
  MakeFile(path, "old content that is longer", 0644);
  ASSERT_TRUE(WritePrivateFile(path, "new"));
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Read(path), "new");

  auto st = WritePrivateFile(Path("missing/x"), "y");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "open " + Path("missing/x") + ": no such file or directory");
}

TEST_F(FilesTest, ReplacePrivateFileSwapsWholeFile) {
  std::string path = Path("state.json");
  // The old file is 0644, so the 0600 below shows that its mode is not carried over to the
  // replacement.
  MakeFile(path, "old", 0644);
  ASSERT_TRUE(ReplacePrivateFile(path, "new"));
  EXPECT_EQ(Read(path), "new");
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(PartialFiles(root_), 0);
}

// A write that fails half-way (here: the file size limit) must leave the
// old file as it was and no temporary file behind.
TEST_F(FilesTest, ReplacePrivateFileFailingWriteKeepsOldFile) {
  std::string path = Path("draft.eml");
  MakeFile(path, "old", 0600);

  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // The default action of SIGXFSZ ends the process; with the signal ignored, the oversized write
  // returns an error instead.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit drops, so it can be raised again without privileges. The 65536 bytes
  // written below are 16 times this limit.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto st = ReplacePrivateFile(path, std::string(64 * 1024, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);

  // Checked only after the limit and the handler are restored, because a failing ASSERT leaves the
  // test at once.
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("write " + root_ + "/.partial-")) << st.error().text();
  EXPECT_TRUE(st.error().text().ends_with(": file too large")) << st.error().text();
  EXPECT_EQ(Read(path), "old");
  EXPECT_EQ(PartialFiles(root_), 0);
}

TEST_F(FilesTest, ReplacePrivateFileFailingRenameLeavesNoTemporary) {
  std::string target = Path("dir");
  // A file cannot be renamed over a directory, so the failure comes after the temporary file has
  // been written in full.
  MakeDir(target + "/inner", 0700);
  auto st = ReplacePrivateFile(target, "data");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("rename ")) << st.error().text();
  EXPECT_EQ(PartialFiles(root_), 0);
}

TEST_F(FilesTest, OpenPrivateAppend) {
  MakeDir(Path("logs"), 0755);
  std::string path = Path("logs/varlo.log");
  MakeFile(path, "one\n", 0644);
  auto file = OpenPrivateAppend(path);
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(Mode(Path("logs")), 0700u);
  EXPECT_EQ(Mode(path), 0600u);
  ASSERT_TRUE(file->Write("two\n"));
  ASSERT_TRUE(file->Close());
  EXPECT_EQ(Read(path), "one\ntwo\n");

  auto fresh = OpenPrivateAppend(Path("new/dir/varlo.log"));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(Mode(Path("new/dir")), 0700u);
  EXPECT_EQ(Mode(Path("new/dir/varlo.log")), 0600u);
}

TEST_F(FilesTest, DatabaseFilesRefuseSymbolicLinks) {
  std::string db = Path("varlo.db");
  ASSERT_TRUE(PrepareDatabase(db));
  EXPECT_EQ(Mode(db), 0600u);
  MakeFile(db + "-wal", "w", 0644);
  ASSERT_TRUE(HardenDatabase(db));  // -shm and -journal are absent
  EXPECT_EQ(Mode(db + "-wal"), 0600u);

  // The target stays 0644 to the end, which shows that neither call changed a mode through the
  // link.
  MakeFile(Path("elsewhere"), "", 0644);
  std::string link = Path("linked.db");
  ASSERT_EQ(::symlink(Path("elsewhere").c_str(), link.c_str()), 0);
  for (const base::Status& st : {PrepareDatabase(link), HardenDatabase(link)}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "refusing symbolic link");
    EXPECT_TRUE(base::Is(st.error(), ErrSymbolicLink));
  }
  EXPECT_EQ(Mode(Path("elsewhere")), 0644u);

  // A linked companion is refused too, after the files before it.
  ASSERT_EQ(::symlink(Path("elsewhere").c_str(), (db + "-shm").c_str()), 0);
  EXPECT_TRUE(base::Is(HardenDatabase(db).error(), ErrSymbolicLink));
  EXPECT_TRUE(base::Is(HardenPrivateFile(db + "-shm").error(), ErrSymbolicLink));
}

// A missing root is an error here, whereas hardenFileIfPresent accepts a missing file.
TEST_F(FilesTest, HardenTreeMissingRootFails) {
  auto st = hardenTree(Path("nope"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "lstat " + Path("nope") + ": no such file or directory");
}

}  // namespace
}  // namespace varlo::localstorage
