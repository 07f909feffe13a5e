/*
 * Runs Prepare and ExcludeFromBackup on temporary directory trees and checks modes, the
 * directories handed to the exclusion callback and the error texts. The managed and the
 * user-chosen location get a case each, with files that must change beside files that must not. A
 * recording callback stands in for the real exclusion, so the Prepare cases write no tag files.
 */
#include "internal/localstorage/prepare.h"

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/syserr.h"
#include "internal/localstorage/files.h"
#include "internal/localstorage/testdir.h"

namespace varlo::localstorage {
namespace {

class PrepareTest : public testing::TempDirTest {
 protected:
  // The callback holds `this` and appends to `excluded_`, so it must not outlive the fixture. It
  // reports success, which lets Prepare run to its end.
  ExcludeFunc Recorder() {
    return [this](const std::string& dir) -> base::Status {
      excluded_.push_back(dir);
      return base::Ok();
    };
  }
  std::vector<std::string> excluded_;
};

TEST_F(PrepareTest, FirstStartCreatesPrivateDirectories) {
  std::string data = Path("share/varlo");
  std::string log_dir = Path("state/varlo");
  ASSERT_TRUE(Prepare(data, data + "/varlo.db", log_dir + "/varlo.log", true, Recorder()));
  for (const std::string& dir :
       {data, data + "/attachments", data + "/draft_attachments", log_dir}) {
    EXPECT_EQ(Mode(dir), 0700u) << dir;
  }
  // The draft attachments are absent from the list because they are not disposable: only these two
  // directories are excluded, in this order.
  EXPECT_EQ(excluded_, (std::vector<std::string>{data + "/attachments", log_dir}));
}

TEST_F(PrepareTest, ManagedDirectoryIsTightenedButLinksAreLeftAlone) {
  std::string data = Path("varlo");
  MakeDir(data + "/attachments/acct", 0755);
  ::chmod(data.c_str(), 0755);
  ::chmod((data + "/attachments").c_str(), 0755);
  MakeFile(data + "/varlo.db", "", 0644);
  MakeFile(data + "/varlo.db-wal", "", 0644);
  MakeFile(data + "/attachments/acct/a.pdf", "", 0644);
  // Lies outside the data directory and is reachable only through the link, so a changed mode
  // would show that the walk followed it.
  MakeFile(Path("outside.txt"), "", 0644);
  ASSERT_EQ(::symlink(Path("outside.txt").c_str(), (data + "/link").c_str()), 0);

  ASSERT_TRUE(Prepare(data, data + "/varlo.db", Path("logs/varlo.log"), true, Recorder()));
  for (const std::string& dir : {data, data + "/attachments", data + "/attachments/acct"}) {
    EXPECT_EQ(Mode(dir), 0700u) << dir;
  }
  for (const std::string& file :
       {data + "/varlo.db", data + "/varlo.db-wal", data + "/attachments/acct/a.pdf"}) {
    EXPECT_EQ(Mode(file), 0600u) << file;
  }
  EXPECT_EQ(Mode(Path("outside.txt")), 0644u);
  // lstat looks at the entry itself, which proves that the link is still a link.
  struct stat st;
  ASSERT_EQ(::lstat((data + "/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(PrepareTest, UserChosenLocationLeavesUnrelatedFilesAlone) {
  std::string shared = Path("Dropbox");
  MakeDir(shared + "/photos", 0755);
  ::chmod(shared.c_str(), 0755);
  MakeFile(shared + "/notes.txt", "", 0644);
  MakeFile(shared + "/mail.db", "", 0644);
  MakeFile(shared + "/mail.db-journal", "", 0644);
  // Existing and 0755: PrepareDirectory without force keeps that mode, and the later hardenTree
  // makes it 0700.
  MakeDir(shared + "/attachments", 0755);
  MakeFile(shared + "/attachments/a.pdf", "", 0644);

  ASSERT_TRUE(Prepare(shared, shared + "/mail.db", Path("logs/varlo.log"), false, Recorder()));
  EXPECT_EQ(Mode(shared), 0755u);
  EXPECT_EQ(Mode(shared + "/photos"), 0755u);
  EXPECT_EQ(Mode(shared + "/notes.txt"), 0644u);
  EXPECT_EQ(Mode(shared + "/mail.db"), 0600u);
  EXPECT_EQ(Mode(shared + "/mail.db-journal"), 0600u);
  EXPECT_EQ(Mode(shared + "/attachments"), 0700u);
  EXPECT_EQ(Mode(shared + "/attachments/a.pdf"), 0600u);
  // Did not exist before, so it is created private even though the location is not managed.
  EXPECT_EQ(Mode(shared + "/draft_attachments"), 0700u);
}

TEST_F(PrepareTest, FailuresNameTheirStep) {
  MakeFile(Path("file"), "", 0600);
  MakeDir(Path("chosen"), 0755);
  MakeFile(Path("target.db"), "", 0600);
  ASSERT_EQ(::symlink(Path("target.db").c_str(), Path("chosen/mail.db").c_str()), 0);
  const base::Error boom = base::Error::New("boom");
  auto failing_exclude = [&](const std::string&) -> base::Status { return boom; };

  // The cases share one root and run in order, each getting one step further than the one before:
  // data directory, log directory, database files, exclusion. The database link needs `managed`
  // false, because the managed walk would leave the link alone and succeed. In the second case the
  // outer text names the directory asked for, "file/logs", and the inner one the component that
  // failed, "file".
  struct Case {
    std::string data, db, log;
    bool managed;
    ExcludeFunc exclude;
    std::string want;
  } cases[] = {
      {Path("file/varlo"), Path("file/varlo/varlo.db"), Path("logs/varlo.log"), true, Recorder(),
       "prepare data directory: mkdir " + Path("file") + ": not a directory"},
      {Path("d"), Path("d/varlo.db"), Path("file/logs/varlo.log"), true, Recorder(),
       "create private directory " + Path("file/logs") + ": mkdir " + Path("file") +
           ": not a directory"},
      {Path("chosen"), Path("chosen/mail.db"), Path("logs/varlo.log"), false, Recorder(),
       "harden database artifact " + Path("chosen/mail.db") + ": refusing symbolic link"},
      {Path("d2"), Path("d2/varlo.db"), Path("logs/varlo.log"), true, failing_exclude,
       "exclude disposable directory from backup: boom"},
  };
  for (const Case& c : cases) {
    auto st = Prepare(c.data, c.db, c.log, c.managed, c.exclude);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().text(), c.want);
  }
  // Equal texts do not prove that the cause can still be found through the wrapping, so base::Is
  // checks both errors.
  EXPECT_TRUE(base::Is(
      Prepare(Path("chosen"), Path("chosen/mail.db"), Path("l/x.log"), false, Recorder()).error(),
      ErrSymbolicLink));
  EXPECT_TRUE(base::Is(
      Prepare(Path("d2"), Path("d2/varlo.db"), Path("l/x.log"), true, failing_exclude).error(),
      boom));
}

TEST_F(PrepareTest, ExcludeFromBackupWritesCacheDirectoryTag) {
  ASSERT_TRUE(ExcludeFromBackup(root_));
  std::string tag = Read(Path("CACHEDIR.TAG"));
  EXPECT_TRUE(tag.starts_with("Signature: 8a477f597d28d172789f06886806bc55\n")) << tag;
  EXPECT_EQ(Mode(Path("CACHEDIR.TAG")), 0600u);
  ASSERT_TRUE(ExcludeFromBackup(root_));  // idempotent
  EXPECT_EQ(Read(Path("CACHEDIR.TAG")), tag);

  // The tag's directory is not created on demand. The error names the temporary file, and
  // comparing only the prefix keeps the test independent of the rest of that name.
  auto st = ExcludeFromBackup(Path("missing"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("backup exclusion: open " + Path("missing/.partial-")))
      << st.error().text();
  EXPECT_NE(base::As<base::PathError>(st.error()), nullptr);
}

}  // namespace
}  // namespace varlo::localstorage
