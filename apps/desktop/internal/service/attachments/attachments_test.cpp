/*
 * Runs the attachments service against a fake provider, a temporary database and scripted dialogs,
 * and checks what it returns, writes and logs. World seeds one account with one message; a test
 * adds attachments, queues the dialog answers, and then calls the service, since an answer must be
 * waiting before the call that uses it. Desktop calls are recorded in lists instead of reaching
 * the system. The number of provider downloads tells a cache hit from a fetch. The file name
 * helpers and the plain file writers are tested directly, without a World.
 */
#include "internal/service/attachments/attachments.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/localstorage/testdir.h"
#include "internal/service/runner/runnertest.h"

namespace varlo::service {
namespace {

namespace fs = std::filesystem;
using testing::Count;
using testing::LogCapture;

// Reads a whole file; the mode of a path (0 when it is missing).
constexpr auto ReadAll = localstorage::testing::TempDirTest::Read;
constexpr auto Mode = localstorage::testing::TempDirTest::Mode;

// One stored message m_1 of account a_1 whose attachments the fake server
// holds; the data directory is the database's temporary folder.
struct World : testing::Harness {
  World() {
    fake = AddAccount("a_1");
    t.Exec(
        "INSERT INTO threads (id, account_id, provider_id, last_message_at) "
        "VALUES ('t_1', 'a_1', 'th-m1', '')");
    t.Exec(
        "INSERT INTO messages (id, account_id, thread_id, provider_id, date) "
        "VALUES ('m_1', 'a_1', 't_1', 'm1', '2024-05-01T10:00:00Z')");
    // The fake server knows the message by its provider id, so "m1" has to match the provider_id
    // of row m_1.
    fake->PutMessage(testing::Msg("m1"));
    data_dir = fs::path(t.path()).parent_path().string();
    Build();
    // The callbacks capture `this`, so a World must stay where it was built. The dialogs are
    // looked up at each call, which lets a test close the window midway by clearing window_open.
    service = std::make_unique<Attachments>(
        t.db(), *runner, data_dir, CtxFn(),
        [this]() -> std::shared_ptr<Dialogs> { return window_open ? dialogs : nullptr; },
        AttachmentsPlatform{
            .open =
                [this](const std::string& p) {
                  opened.push_back(p);
                  return base::Ok();
                },
            .reveal =
                [this](const std::string& p) {
                  revealed.push_back(p);
                  return base::Ok();
                },
            .copyFileToClipboard = [this](const std::string& p) { copied.push_back(p); },
        });
  }
  // An attachment row (provider-reported size `size`) and the server's
  // bytes for it.
  void Attach(const std::string& id, const std::string& part, const std::string& name,
              const std::string& content, int64_t size = 999,
              const std::string& type = "text/plain") {
    // The size is stored as given, not taken from `content`. The default of 999 differs from the
    // real lengths used here, so code that compared the two would miss the cache and fail the
    // download counts.
    t.Exec(
        "INSERT INTO attachments (id, message_id, provider_part_id, filename, mime_type, size) "
        "VALUES (?, 'm_1', ?, ?, ?, ?)",
        id, part, name, type, size);
    fake->PutAttachmentContent("m1", part, content);
  }
  int Downloads() { return static_cast<int>(fake->CallsOf("DownloadAttachment").size()); }
  // `name` must be the sanitized name, as it appears on disk.
  std::string CachePath(const std::string& id, const std::string& name) {
    return data_dir + "/attachments/a_1/" + id + "/" + name;
  }

  std::shared_ptr<providertest::FakeProvider> fake;
  std::string data_dir;
  std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
  std::vector<std::string> opened, revealed, copied;
  // Being a member of the derived struct, the service is destroyed before the harness's database
  // and runner, which it must not outlive.
  std::unique_ptr<Attachments> service;
};

TEST(SanitizeAttachmentFilename, MakesNamesFromMailSafe) {
  std::string long_stem(300, 'a');
  // The 253 x's and the first é make exactly 255 bytes, so the second é is dropped whole.
  std::string cut_accent = std::string(253, 'x') + "\xC3\xA9\xC3\xA9";  // é twice, 257 bytes
  // The 300 a's with ".pdf" keep 251 of them, as 251 + 4 = 255. A lone "/" gives "_" and not
  // "attachment", because the replaced name is not empty. The invalid byte \xff becomes the
  // three-byte replacement character. The NUL case passes a length of 3, since the literal would
  // otherwise end at the NUL.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../x.pdf", ".._.._x.pdf"},
      {"a\\b/c", "a_b_c"},
      {"", "attachment"},
      {".", "attachment"},
      {"..", "attachment"},
      {"/", "_"},
      {std::string("a\0b", 3), "a_b"},
      {"tab\tnew\nline\x7f", "tab_new_line_"},
      {"bad\xff.txt", "bad\xEF\xBF\xBD.txt"},
      {"Grüße.txt", "Grüße.txt"},
      {long_stem + ".pdf", std::string(251, 'a') + ".pdf"},
      {cut_accent, std::string(253, 'x') + "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    std::string got = sanitizeAttachmentFilename(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_LE(got.size(), kMaxFilenameBytes);
  }
}

// Only the last extension counts, so "archive.tar.gz" is numbered before ".gz", and the leading
// dot of ".env" starts no extension.
TEST(NumberedFilename, PutsTheNumberBeforeTheExtension) {
  EXPECT_EQ(numberedFilename("report.pdf", 1), "report.pdf");
  EXPECT_EQ(numberedFilename("report.pdf", 2), "report (2).pdf");
  EXPECT_EQ(numberedFilename("archive.tar.gz", 2), "archive.tar (2).gz");
  EXPECT_EQ(numberedFilename("README", 3), "README (3)");
  EXPECT_EQ(numberedFilename(".env", 2), ".env (2)");
  std::string longest = std::string(251, 'a') + ".pdf";
  // " (12)" takes 5 bytes and ".pdf" 4, which leaves 246 of the 251 a's within the limit of 255.
  EXPECT_EQ(numberedFilename(longest, 12), std::string(246, 'a') + " (12).pdf");

  EXPECT_EQ(archiveFilename("  \t "), "Attachments.zip");
  EXPECT_EQ(archiveFilename("files.zip"), "files.zip.zip");
  EXPECT_EQ(archiveFilename(" Q3 / Q4 report "), "Q3 _ Q4 report.zip");
  // The cut leaves room for the suffix: 251 b's and ".zip".
  EXPECT_EQ(archiveFilename(std::string(400, 'b')).size(), kMaxFilenameBytes);
}

TEST(AttachmentsTest, DownloadCachesPrivatelyAndHitsOnTheWrittenLength) {
  World w;
  // The server reports 999 bytes for a 5-byte part: the cache must still hit.
  w.Attach("at_1", "2", "../../x.pdf", "hello");
  LogCapture log;
  auto path = w.service->Download({"at_1"});
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, w.CachePath("at_1", ".._.._x.pdf"));
  EXPECT_EQ(ReadAll(*path), "hello");
  // Cached mail content is readable by the owner alone, both the file and its folder.
  EXPECT_EQ(Mode(*path), 0600u);
  EXPECT_EQ(Mode(fs::path(*path).parent_path()), 0700u);
  EXPECT_EQ(w.Text("SELECT local_path FROM attachments WHERE id = 'at_1'"), *path);

  // The second call returns the same path while the download count stays at 1, so it was served
  // from the copy.
  EXPECT_EQ(w.service->Download({"at_1"}).value(), *path);
  EXPECT_EQ(w.Downloads(), 1);
  std::string lines = log.Take();
  EXPECT_EQ(Count(lines, "attachment fetch: source=provider outcome=succeeded bytes=5 "), 1);
  EXPECT_EQ(Count(lines, "attachment fetch: source=cache outcome=succeeded bytes=5 "), 1);

  // A changed length, a missing file and a path elsewhere are all misses
  // that fetch again and rewrite the copy.
  std::ofstream(*path, std::ios::trunc) << "hello, longer";
  // The file now has 13 bytes against the 5 recorded, so it is fetched anew.
  ASSERT_TRUE(w.service->Download({"at_1"}));
  EXPECT_EQ(ReadAll(*path), "hello");
  fs::remove(*path);
  ASSERT_TRUE(w.service->Download({"at_1"}));
  w.t.Exec("UPDATE attachments SET local_path = '/old/data/x.pdf' WHERE id = 'at_1'");
  ASSERT_TRUE(w.service->Download({"at_1"}));
  EXPECT_EQ(w.Text("SELECT local_path FROM attachments WHERE id = 'at_1'"), *path);
  // One first download and three misses make 4.
  EXPECT_EQ(w.Downloads(), 4);
  // A folder where the file should be is no hit either.
  fs::remove(*path);
  fs::create_directory(*path);
  // The provider is asked again, raising the count to 5, but the copy cannot take the place of a
  // directory, so the call fails.
  EXPECT_FALSE(w.service->Download({"at_1"}));
  EXPECT_EQ(w.Downloads(), 5);
}

TEST(AttachmentsTest, FailuresLeaveNoFileAndComeBackUnchanged) {
  World w;
  w.Attach("at_1", "2", "a.txt", "hello");
  // The provider's error must come back with its text unchanged, with no path recorded in the row.
  w.fake->FailNext("DownloadAttachment", base::Error::New("server said no"));
  auto failed = w.service->Download({"at_1"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "server said no");
  EXPECT_FALSE(fs::exists(w.CachePath("at_1", "a.txt")));
  EXPECT_EQ(w.Text("SELECT local_path FROM attachments WHERE id = 'at_1'"), "");
  // The failure also reaches the tracker, labelled with the file name for the user.
  auto errors = w.tracker->Snapshot().Errors;
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Label, "Downloading a.txt");

  EXPECT_TRUE(base::Is(w.service->Download({"at_none"}).error(), db::ErrNoRows));

  // Once the account is stopped the runner refuses new operations. The earlier download failed, so
  // there is no cached copy and both calls have to go through the runner.
  EXPECT_TRUE(w.runner->stopAndWait("a_1"));
  EXPECT_TRUE(base::Is(w.service->Download({"at_1"}).error(), errAccountRemovalInProgress));
  EXPECT_TRUE(base::Is(w.service->DataURI({"at_1"}).error(), errAccountRemovalInProgress));
}

TEST(AttachmentsTest, SaveAsAndDataURIFetchWithoutCaching) {
  World w;
  w.Attach("at_1", "2", "notes.txt", "hi there");
  // A type of blanks counts as none, so the data URI below falls back to application/octet-stream.
  w.Attach("at_2", "3", "blob", "\x01\x02", 2, "  ");
  std::string dest = w.data_dir + "/picked.txt";

  w.dialogs->AnswerSave(dest);
  EXPECT_EQ(w.service->SaveAs({"at_1"}).value(), dest);
  EXPECT_EQ(ReadAll(dest), "hi there");
  // The process umask takes bits away from 0644: 022 leaves it as it is, 077 gives 0600. The umask
  // can only be read by setting it, so the lambda puts the old value back at once.
  EXPECT_EQ(
      Mode(dest), 0644u & ~[] {
        mode_t m = umask(0);
        umask(m);
        return m;
      }());
  ASSERT_EQ(w.dialogs->Saves().size(), 1u);
  EXPECT_EQ(w.dialogs->Saves()[0],
            (SaveDialogOptions{.Title = "Save attachment", .DefaultFilename = "notes.txt"}));

  w.dialogs->AnswerSave("");
  // A cancelled save has still fetched, because the bytes are read before the dialog opens. It is
  // one of the four downloads counted below.
  EXPECT_EQ(w.service->SaveAs({"at_1"}).value(), "");

  EXPECT_EQ(w.service->DataURI({"at_1"}).value(), "data:text/plain;base64,aGkgdGhlcmU=");
  EXPECT_EQ(w.service->DataURI({"at_2"}).value(), "data:application/octet-stream;base64,AQI=");

  // Every one of those reached the server and none left a cached copy.
  EXPECT_EQ(w.Downloads(), 4);
  EXPECT_FALSE(fs::exists(w.data_dir + "/attachments"));

  // Without a window there is no dialog and nothing is fetched.
  w.window_open = false;
  EXPECT_EQ(w.service->SaveAs({"at_1"}).value(), "");
  EXPECT_EQ(w.Downloads(), 4);

  // Once cached, the bytes come from the copy.
  ASSERT_TRUE(w.service->Download({"at_1"}));
  // The explicit download is the fifth, and this call adds none.
  EXPECT_EQ(w.service->DataURI({"at_1"}).value(), "data:text/plain;base64,aGkgdGhlcmU=");
  EXPECT_EQ(w.Downloads(), 5);
}

TEST(AttachmentsTest, OpenAndCopyUseTheCachedFile) {
  World w;
  w.Attach("at_1", "2", "a.txt", "hello");
  ASSERT_TRUE(w.service->OpenAttachment({"at_1"}));
  ASSERT_TRUE(w.service->CopyToClipboard({"at_1"}));
  std::string path = w.CachePath("at_1", "a.txt");
  EXPECT_EQ(w.opened, std::vector<std::string>{path});
  EXPECT_EQ(w.copied, std::vector<std::string>{path});
  // Opening downloads the file; copying then finds it in the cache.
  EXPECT_EQ(w.Downloads(), 1);
}

TEST(AttachmentsTest, OpenInFinderRevealsOnlyCachedFiles) {
  World w;
  w.Attach("at_1", "2", "a.txt", "hello");
  std::string cached = w.service->Download({"at_1"}).value();
  // This file lies in the data directory but outside "attachments", so a check against the data
  // directory alone would wrongly accept it.
  std::string outside = w.data_dir + "/secret.sh";
  std::ofstream(outside) << "#!/bin/sh\n";
  fs::create_symlink(outside, w.data_dir + "/attachments/a_1/at_1/link.sh");

  // The path with ".." is accepted because it resolves to the cached file, and the resolved path
  // is the one revealed.
  ASSERT_TRUE(w.service->OpenInFinder(w.data_dir + "/attachments/a_1/at_1/../at_1/a.txt"));
  EXPECT_EQ(w.revealed, std::vector<std::string>{cached});

  // Refused in turn: a file outside, a climb to it through "..", a link to it, a folder inside the
  // cache, a missing file, a relative path and an empty one.
  for (const std::string& path :
       {outside, w.data_dir + "/attachments/a_1/at_1/../../../secret.sh",
        w.data_dir + "/attachments/a_1/at_1/link.sh", w.data_dir + "/attachments/a_1/at_1",
        w.data_dir + "/attachments/a_1/at_1/missing.txt", std::string("relative/a.txt"),
        std::string()}) {
    EXPECT_TRUE(base::Is(w.service->OpenInFinder(path).error(), errNotCachedAttachment)) << path;
  }
  // The single entry is from the accepted call above.
  EXPECT_EQ(w.revealed.size(), 1u);
  EXPECT_TRUE(w.opened.empty());
}

// The entries of a ZIP archive, in order, with their contents.
std::vector<std::pair<std::string, std::string>> ZipEntries(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> out;
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  EXPECT_NE(za, nullptr) << "zip_open " << err;
  // EXPECT_NE does not stop the function, so a null archive has to be caught before it is used.
  if (!za) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, i, 0, &st);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(za, i, 0);
    EXPECT_EQ(zip_fread(f, data.data(), st.size), static_cast<zip_int64_t>(st.size));
    zip_fclose(f);
    // The name belongs to the archive, so it is copied into the pair before zip_close.
    out.emplace_back(zip_get_name(za, i, 0), data);
  }
  zip_close(za);
  return out;
}

// "A.PDF" clashes with "a.pdf" once lower-cased, but keeps its own spelling as "A (2).PDF". The
// second "a.txt" finds "a (2).txt" taken by at_4 and becomes "a (3).txt". The id at_none has no
// row, so it counts as the one failure and the archive is still written.
TEST(AttachmentsSaveAll, ZipEntryNamesAreUniqueWithoutRegardToCase) {
  World w;
  w.Attach("at_1", "1", "a.pdf", "one");
  w.Attach("at_2", "2", "A.PDF", "two");
  w.Attach("at_3", "3", "a.txt", "three");
  w.Attach("at_4", "4", "a (2).txt", "four");
  w.Attach("at_5", "5", "a.txt", "five");
  w.Attach("at_6", "6", "../evil", "six");
  std::string dest = w.data_dir + "/all.zip";
  w.dialogs->AnswerSave(dest);
  LogCapture log;
  auto r = w.service->SaveAllAsZip(
      {{"at_1", "at_2", "at_3", "at_4", "at_5", "at_6", "at_none"}, "Q3 / report"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (SaveAllResult{6, 1}));
  EXPECT_EQ(ZipEntries(dest),
            (std::vector<std::pair<std::string, std::string>>{{"a.pdf", "one"},
                                                              {"A (2).PDF", "two"},
                                                              {"a.txt", "three"},
                                                              {"a (2).txt", "four"},
                                                              {"a (3).txt", "five"},
                                                              {".._evil", "six"}}));
  EXPECT_EQ(w.dialogs->Saves()[0], (SaveDialogOptions{.Title = "Save attachments",
                                                      .DefaultFilename = "Q3 _ report.zip",
                                                      .Filters = {{"ZIP archive", "*.zip"}}}));
  EXPECT_NE(log.Take().find("save all attachments: mode=zip outcome=partial requested=7 saved=6 "
                            "failed=1"),
            std::string::npos);
  // Saving into an archive fetches without filling the cache.
  EXPECT_FALSE(fs::exists(w.data_dir + "/attachments"));
}

// Two files of that name already exist, so the first attachment gets number 3. The second then
// finds that one too and gets 4.
TEST(AttachmentsSaveAll, FolderNeverOverwrites) {
  World w;
  w.Attach("at_1", "1", "report.pdf", "new");
  w.Attach("at_2", "2", "report.pdf", "newer");
  std::string folder = w.data_dir + "/out";
  fs::create_directory(folder);
  std::ofstream(folder + "/report.pdf") << "old";
  std::ofstream(folder + "/report (2).pdf") << "older";
  w.dialogs->AnswerFolder(folder);
  LogCapture log;
  EXPECT_EQ(w.service->SaveAllToFolder({{"at_1", "at_2"}, "ignored"}).value(),
            (SaveAllResult{2, 0}));
  EXPECT_EQ(ReadAll(folder + "/report.pdf"), "old");
  EXPECT_EQ(ReadAll(folder + "/report (2).pdf"), "older");
  EXPECT_EQ(ReadAll(folder + "/report (3).pdf"), "new");
  EXPECT_EQ(ReadAll(folder + "/report (4).pdf"), "newer");
  // The folder is opened once after the whole run, not once per file.
  EXPECT_EQ(w.opened, std::vector<std::string>{folder});
  EXPECT_EQ(w.dialogs->Folders()[0],
            (FolderDialogOptions{.Title = "Save attachments", .CanCreateDirectories = true}));
  EXPECT_NE(log.Take().find("mode=folder outcome=succeeded requested=2 saved=2 failed=0"),
            std::string::npos);

  // A folder that cannot be written ends the operation with the error.
  w.dialogs->AnswerFolder(w.data_dir + "/missing");
  // Opening a file in a missing folder fails with something other than EEXIST, so no further
  // numbers are tried.
  EXPECT_FALSE(w.service->SaveAllToFolder({{"at_1"}, ""}));
}

// A file size limit makes writes fail part way, as a full disk would.
struct FileSizeLimit {
  // SIGXFSZ would by default end the process, so it is ignored before the limit is set, and writes
  // then fail with an error. Only the soft limit is lowered, which lets the destructor raise it
  // again without privileges. Both settings apply to the whole process, so keep the scope short.
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved);
    old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = saved;
    lim.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lim);
  }
  // The limit is lifted before the old handler returns, so no write in between can raise a deadly
  // signal.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
  }
  rlimit saved{};
  void (*old_handler)(int) = nullptr;
};

TEST(AttachmentsSaveAll, AFailedWriteLeavesNoCutOffFile) {
  // mkdtemp replaces the X's in place, so `dir` holds the real name afterwards.
  std::string dir = (fs::temp_directory_path() / "varlo-userfile-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  std::string big(64 * 1024, 'x');
  {
    // The 64 KiB are far above the limit of 1024 bytes, so each file is created and partly written
    // before the failure. The limit ends with this block, before the writes that must succeed.
    FileSizeLimit limit(1024);
    EXPECT_FALSE(writeUserFile(dir + "/one.bin", big));
    EXPECT_FALSE(createNumberedFile(dir, "two.bin", big));
  }
  EXPECT_FALSE(fs::exists(dir + "/one.bin"));
  EXPECT_FALSE(fs::exists(dir + "/two.bin"));
  // Below the limit both still write.
  EXPECT_TRUE(writeUserFile(dir + "/one.bin", "ok"));
  EXPECT_TRUE(createNumberedFile(dir, "two.bin", "ok"));
  EXPECT_EQ(ReadAll(dir + "/one.bin"), "ok");
  EXPECT_EQ(ReadAll(dir + "/two.bin"), "ok");
  fs::remove_all(dir);
}

TEST(AttachmentsSaveAll, AllFailedOrCancelledWritesNothing) {
  World w;
  w.fake->FailAlways("DownloadAttachment", base::Error::New("gone"));
  w.Attach("at_1", "1", "a.txt", "x");
  std::string dest = w.data_dir + "/all.zip";
  std::string folder = w.data_dir + "/out";
  fs::create_directory(folder);
  // Five answers are queued for the five calls below that reach a dialog, in the same order for
  // each kind: a choice, a cancellation and, for the save dialog, an error.
  w.dialogs->AnswerSave(dest);
  w.dialogs->AnswerFolder(folder);
  w.dialogs->AnswerSave("");
  w.dialogs->AnswerFolder("");
  w.dialogs->Fail("save", "no display");
  LogCapture log;
  // One id fails at the provider and the other has no row. Both count as failed, yet the call
  // itself succeeds.
  EXPECT_EQ(w.service->SaveAllAsZip({{"at_1", "at_none"}, ""}).value(), (SaveAllResult{0, 2}));
  EXPECT_EQ(w.service->SaveAllToFolder({{"at_1"}, ""}).value(), (SaveAllResult{0, 1}));
  EXPECT_EQ(w.service->SaveAllAsZip({{"at_1"}, ""}).value(), (SaveAllResult{0, 0}));
  EXPECT_EQ(w.service->SaveAllToFolder({{"at_1"}, ""}).value(), (SaveAllResult{0, 0}));
  EXPECT_EQ(w.service->SaveAllAsZip({{"at_1"}, ""}).error().text(), "no display");
  // No ids: no dialog at all.
  EXPECT_EQ(w.service->SaveAllAsZip({{}, ""}).value(), (SaveAllResult{0, 0}));
  // No answer is left over, so each of the five calls used one, and the call without ids asked for
  // none.
  EXPECT_EQ(w.dialogs->Pending(), 0u);

  EXPECT_FALSE(fs::exists(dest));
  EXPECT_TRUE(fs::is_empty(folder));
  // The folder is not opened when nothing was saved into it.
  EXPECT_TRUE(w.opened.empty());
  std::string lines = log.Take();
  // These are the two runs in which every fetch failed. The dialog error is not matched, because
  // its line has "class=error" between "failed" and "requested"; it is counted separately below.
  EXPECT_EQ(Count(lines, "outcome=failed requested="), 2);
  EXPECT_EQ(Count(lines, "outcome=cancelled requested=1"), 2);
  EXPECT_EQ(Count(lines, "mode=zip outcome=failed class=error requested=1"), 1);
}

}  // namespace
}  // namespace varlo::service
