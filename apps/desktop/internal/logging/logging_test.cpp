/*
 * Runs the process-wide logger against real files in a temporary directory and captures standard
 * error to compare both destinations; a table of wrapped and joined errors checks the
 * classification. The logger outlives each test and stays attached to the last log it opened, even
 * after that directory is deleted. A test that reads its log therefore calls Setup first, which
 * detaches whatever an earlier test left behind. Captures come in start and get pairs around the
 * lines being logged.
 */
#include "internal/logging/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/format.h"
#include "internal/base/syserr.h"

namespace varlo::logging {
namespace {

namespace fs = std::filesystem;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/varlo-logging-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The two directories above the log do not exist yet; a test that goes straight to Setup
    // relies on it to create them.
    log_ = dir_ + "/state/varlo/varlo.log";
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Reads at most n bytes, so checking the start of a multi-megabyte log stays cheap. A shorter
  // file gives a shorter string, because the buffer is cut to the count actually read.
  static std::string ReadHead(const std::string& path, size_t n) {
    std::ifstream in(path, std::ios::binary);
    std::string head(n, '\0');
    in.read(head.data(), static_cast<std::streamsize>(n));
    head.resize(static_cast<size_t>(in.gcount()));
    return head;
  }
  // Sets the exact size after writing the head: truncate fills a longer file with zero bytes and
  // cuts a shorter one. With size 10 and "previous", the file is those 8 bytes plus two zeros. The
  // stream is a temporary that closes at the end of its statement, so the text is on file before
  // the size changes.
  static void WriteSized(const std::string& path, off_t size, const std::string& head) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << head;
    ASSERT_EQ(::truncate(path.c_str(), size), 0);
  }
  static mode_t Mode(const std::string& path) {
    // lstat reports on a symbolic link itself and does not follow it to its target.
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  }

  std::string dir_;
  std::string log_;
};

TEST_F(LoggingTest, LinesGoToStderrAndTheAttachedFile) {
  ::testing::internal::CaptureStderr();
  // Logged before the file is attached, so this line may appear on standard error only.
  Printf("before %s", "setup");
  ASSERT_TRUE(logging::Setup(log_));
  Printf("sync done account=%s took=%s", "a_1", std::chrono::milliseconds(850));
  // The message brings its own line break, and a second one would leave an empty line that the
  // patterns below do not allow.
  Print("already terminated\n");
  std::string err = ::testing::internal::GetCapturedStderr();

  // Matches the time prefix, which is 20 characters long: 10 for the date, 8 for the time and two
  // spaces. Other tests shorten it to ".{20}".
  const char* kLine = R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} )";
  EXPECT_THAT(err,
              MatchesRegex(std::string(kLine) + "before setup\n" + kLine +
                           "sync done account=a_1 took=850ms\n" + kLine + "already terminated\n"));
  std::string file = Read(log_);
  EXPECT_THAT(file, MatchesRegex(std::string(kLine) + "sync done account=a_1 took=850ms\n" + kLine +
                                 "already terminated\n"));
  EXPECT_EQ(Mode(log_), 0600);
  EXPECT_EQ(Mode(fs::path(log_).parent_path()), 0700);
}

TEST_F(LoggingTest, SetupRotatesOnlyAboveTheThreshold) {
  struct Case {
    off_t size;
    bool rotated;
  };
  // Covers both sides of the limit: 6,000,000 bytes exceed 5,242,880 and rotate, while a file of
  // exactly kRotateBytes stays in place.
  for (Case c : {Case{6'000'000, true}, Case{kRotateBytes, false}}) {
    SCOPED_TRACE(c.size);
    WriteSized(log_, c.size, "current");
    // An older generation is present in both passes. Rotation must replace it, and without
    // rotation it must survive.
    WriteSized(log_ + ".1", 10, "previous");
    ASSERT_TRUE(logging::Setup(log_));
    ::testing::internal::CaptureStderr();
    Print("next");
    ::testing::internal::GetCapturedStderr();
    if (c.rotated) {
      EXPECT_EQ(fs::file_size(log_ + ".1"), 6'000'000u);
      EXPECT_EQ(ReadHead(log_ + ".1", 7), "current");
      // The log after rotation is a new file, so it holds this one line and nothing of the old
      // content.
      EXPECT_THAT(Read(log_), MatchesRegex(".{20}next\n"));
    } else {
      EXPECT_EQ(ReadHead(log_ + ".1", 8), "previous");
      // Appended to: the stamped line (20 + 5 bytes) follows the old content.
      EXPECT_EQ(fs::file_size(log_), static_cast<uintmax_t>(kRotateBytes) + 25);
    }
  }
}

TEST_F(LoggingTest, SetupRefusesToRotateASymbolicLinkAndStaysOnStderr) {
  std::string target = dir_ + "/elsewhere.log";
  // The target exceeds the rotation limit on purpose. Rotate measures the size through the link,
  // so it goes on to HardenPrivateFile, whose refusal comes before the rename.
  WriteSized(target, 6'000'000, "x");
  fs::create_directories(fs::path(log_).parent_path());
  fs::create_symlink(target, log_);

  auto status = logging::Setup(log_);
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().text(), HasSubstr("refusing symbolic link"));
  ::testing::internal::CaptureStderr();
  // Setup has already detached any earlier file by the time it fails, so this line has no file to
  // go to.
  Print("stderr only");
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("stderr only"));
  // An unchanged size shows that neither the failed Setup nor the line above wrote through the
  // link.
  EXPECT_EQ(fs::file_size(target), 6'000'000u);
  EXPECT_FALSE(fs::exists(log_ + ".1"));
}

TEST_F(LoggingTest, ErrorWritesTheOperationAndClassOnly) {
  ASSERT_TRUE(logging::Setup(log_));
  ::testing::internal::CaptureStderr();
  // An absent error and a successful status must log nothing; the two lines expected below come
  // from the real failures alone.
  Error("open database", std::optional<base::Error>());
  Error("open database", base::Status());
  // The error text carries a mail address and the next one a file path. Both must be missing from
  // the output, where only the class may appear.
  Error("sync account",
        base::Errorf("imap: fetch %q: %w", "secret@example.com", base::ErrCanceled));
  Error("open database",
        base::Errorf("db: %w", base::MakePathError("open", "/home/u/varlo.db", ENOENT)));
  std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_THAT(err, MatchesRegex(".{20}sync account failed: class=canceled\n"
                                ".{20}open database failed: class=filesystem\n"));
  EXPECT_THAT(err, Not(HasSubstr("example.com")));
  EXPECT_THAT(err, Not(HasSubstr("varlo.db")));
  // Print builds the stamped line once and writes the same bytes to both places, so the copies
  // agree even in their times.
  EXPECT_EQ(Read(log_), err);
}

// Buries the error under two layers of wrapping, so a rule that looked only at the outermost error
// would miss it.
base::Error Wrapped(base::Error inner) {
  return base::Errorf("ctx: %w", base::Errorf("op: %w", inner));
}

TEST(ClassifyError, FirstMatchingRuleWins) {
  using base::Error;
  struct Case {
    const char* name;
    Error err;
    std::string want;
  };
  // The joined cases put the error of lower rank first: HTTP status 500 stands before Gmail's 429,
  // and the result is still 429. What decides is the order of the checks in classifyError, not the
  // position within the error. For SQLite errors the class follows the code member, so a differing
  // second number, as in 11 and 267, does not change it.
  const Case cases[] = {
      {"canceled", Wrapped(base::ErrCanceled), "class=canceled"},
      {"deadline", Wrapped(base::ErrDeadlineExceeded), "class=timeout"},
      {"canceled before http",
       base::Join({Error::Typed("http", base::HTTPStatusError{500}), base::ErrCanceled}),
       "class=canceled"},
      {"gmail api", Wrapped(Error::Typed("gmail", base::GmailAPIError{404})),
       "class=http status=404"},
      {"gmail before other http",
       base::Join({Error::Typed("h", base::HTTPStatusError{500}),
                   Error::Typed("g", base::GmailAPIError{429})}),
       "class=http status=429"},
      {"http status", Wrapped(Error::Typed("graph", base::HTTPStatusError{503})),
       "class=http status=503"},
      {"token refresh with response", Wrapped(Error::Typed("oauth2", base::OAuthTokenError{400})),
       "class=http status=400"},
      {"token refresh without response",
       Wrapped(Error::Typed("oauth2", base::OAuthTokenError{std::nullopt})), "class=oauth"},
      {"url error even when timing out",
       Wrapped(Error::Typed("Post", base::URLError{"Post", "https://x"})), "class=network"},
      {"url error around net time-out",
       base::Errorf("%w: %w", Error::Typed("Post", base::URLError{"Post", "https://x"}),
                    Error::Typed("dial", base::NetError{true})),
       "class=network"},
      {"dial time-out", Wrapped(Error::Typed("dial", base::NetError{true})), "class=timeout"},
      {"connection reset", Wrapped(Error::Typed("read", base::NetError{false})), "class=network"},
      {"missing file", Wrapped(base::MakePathError("open", "/x", ENOENT)), "class=filesystem"},
      {"full disk", Wrapped(Error::Typed("database or disk is full", base::SqliteError{13, 13})),
       "class=disk-full"},
      {"read-only database",
       Wrapped(Error::Typed("attempt to write a readonly database", base::SqliteError{8, 1032})),
       "class=read-only"},
      {"corrupt index", Wrapped(Error::Typed("malformed", base::SqliteError{11, 267})),
       "class=corrupt"},
      {"not a database", Wrapped(Error::Typed("not a database", base::SqliteError{26, 26})),
       "class=corrupt"},
      {"other database error", Wrapped(Error::Typed("UNIQUE", base::SqliteError{19, 2067})),
       "class=error"},
      {"plain", Wrapped(Error::New("boom")), "class=error"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classifyError(c.err), c.want) << c.name;
    EXPECT_EQ(Classification(c.err), c.want) << c.name;
  }
  // Without an error the class is an empty string, not "class=error".
  EXPECT_EQ(Classification(std::optional<base::Error>()), "");
  EXPECT_EQ(Classification(base::Result<int>(7)), "");
  EXPECT_EQ(Classification(base::Result<int>(base::ErrCanceled)), "class=canceled");
}

TEST_F(LoggingTest, ClearPersistentFilesCountsAndReopens) {
  struct Case {
    bool rotated_present;
    int want;
  };
  // The count covers files that really existed: the log and its old generation make 2, the log
  // alone makes 1. The second pass finds no old generation because the first one removed it.
  for (Case c : {Case{true, 2}, Case{false, 1}}) {
    SCOPED_TRACE(c.want);
    ASSERT_TRUE(logging::Setup(log_));
    ::testing::internal::CaptureStderr();
    Print("old line");
    if (c.rotated_present) WriteSized(log_ + ".1", 5, "older");
    ClearResult r = ClearPersistentFiles(log_);
    Print("after clear");
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.status) << r.status.error().text();
    EXPECT_EQ(r.removed, c.want);
    EXPECT_FALSE(fs::exists(log_ + ".1"));
    // Finding only the later line shows that the logger writes to the newly created file and not
    // to the removed one through its old descriptor.
    EXPECT_THAT(Read(log_), MatchesRegex(".{20}after clear\n"));
    EXPECT_EQ(Mode(log_), 0600);
  }
}

TEST_F(LoggingTest, ClearPersistentFilesWithAnotherPathRemovesNothing) {
  ASSERT_TRUE(logging::Setup(log_));
  std::string other = dir_ + "/other/varlo.log";
  WriteSized(other, 3, "abc");
  // The path comparison comes before detaching and removing, so a mismatch leaves both the other
  // file and the attached log as they were.
  ClearResult r = ClearPersistentFiles(other);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().text(), "persistent log path does not match active logger");
  EXPECT_EQ(r.removed, 0);
  EXPECT_TRUE(fs::exists(other));
  ::testing::internal::CaptureStderr();
  Print("still attached");
  ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(Read(log_), HasSubstr("still attached"));
}

TEST_F(LoggingTest, ClearPersistentFilesReportsARemovalErrorAndKeepsLogging) {
  ASSERT_TRUE(logging::Setup(log_));
  // A non-empty directory where the old generation should be cannot be
  // removed as a file.
  fs::create_directories(log_ + ".1/inside");
  ClearResult r = ClearPersistentFiles(log_);
  ASSERT_FALSE(r.status);
  // The log itself goes first and is counted; the removal of the old generation then fails. The
  // count is reported along with the error.
  EXPECT_EQ(r.removed, 1);
  EXPECT_EQ(classifyError(r.status.error()), "class=filesystem");
  EXPECT_THAT(r.status.error().text(), HasSubstr("remove " + log_ + ".1"));
  ::testing::internal::CaptureStderr();
  Print("reopened");
  ::testing::internal::GetCapturedStderr();
  // The failed clear reopened the log after deleting it, so the file starts empty and takes new
  // lines.
  EXPECT_THAT(Read(log_), MatchesRegex(".{20}reopened\n"));
}

TEST_F(LoggingTest, ConcurrentLinesStayWhole) {
  ASSERT_TRUE(logging::Setup(log_));
  ::testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      // The fixed tail of 100 characters ends every line, so a line that was split or mixed with
      // another fails the checks below.
      for (int i = 0; i < 200; ++i) Printf("worker=%d line=%d %s", t, i, std::string(100, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  ::testing::internal::GetCapturedStderr();
  std::istringstream in(Read(log_));
  int per_worker[4] = {};
  const std::string tail = " " + std::string(100, 'x');
  for (std::string line; std::getline(in, line);) {
    // The length is checked first because the substr calls and the index below need a line at
    // least that long.
    ASSERT_GT(line.size(), 20 + tail.size()) << line;
    ASSERT_EQ(line.substr(20, 7), "worker=") << line;
    ASSERT_EQ(line.substr(line.size() - tail.size()), tail) << line;
    // The prefix takes positions 0 to 19 and "worker=" takes 20 to 26, so the thread's digit is at
    // 27. This works only while thread numbers have a single digit.
    ++per_worker[line[27] - '0'];
  }
  // Each of the four threads must account for all of its 200 lines, so a lost line is noticed as
  // well as a damaged one.
  for (int count : per_worker) EXPECT_EQ(count, 200);
}

TEST(LoggingDeathTest, FatalLogsAndExitsWithStatusOne) {
  // This style runs the test program again for the child process, so Fatal starts there with a
  // fresh logger and no attached file.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Fatal ends the process without flushing stream buffers. The message still arrives because
  // Print hands it straight to write.
  EXPECT_EXIT(Fatal("secure local storage", base::MakePathError("chmod", "/x", EPERM)),
              ::testing::ExitedWithCode(1), "secure local storage failed: class=filesystem\n");
}

}  // namespace
}  // namespace varlo::logging
