#include "internal/logging/logging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/syserr.h"
#include "internal/localstorage/files.h"

namespace varlo::logging {
namespace {

// The logger's output: standard error, plus the log file while one is
// attached. `out_mu` only guards writing and swapping the file descriptor,
// so a line is never split and never written to a closed descriptor.
struct Output {
  std::mutex out_mu;
  int file_fd = -1;
};

// The log lock and what it guards: attaching, detaching, rotating, clearing.
struct Attachment {
  std::mutex mu;
  std::string path;  // "" when no file is attached
  localstorage::File file;
};

// Never destroyed, so threads that log during exit find it intact.
Output& TheOutput() {
  static Output* out = new Output();
  return *out;
}

Attachment& TheAttachment() {
  static Attachment* a = new Attachment();
  return *a;
}

void WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    off += static_cast<size_t>(n);
  }
}

std::string Prefix() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Detach and Attach run under the log lock.
void Detach(Attachment& a) {
  Output& out = TheOutput();
  {
    std::lock_guard lock(out.out_mu);
    out.file_fd = -1;
  }
  // A failed close of an append-only log loses nothing that a report
  // could save, and there is no log left to report it to.
  if (a.file.is_open()) (void)a.file.Close();
  a.path.clear();
}

base::Status Attach(Attachment& a, const std::string& path) {
  a.file = TRY(localstorage::OpenPrivateAppend(path));
  a.path = path;
  Output& out = TheOutput();
  std::lock_guard lock(out.out_mu);
  out.file_fd = a.file.fd();
  return base::Ok();
}

base::Status Rotate(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_size <= kRotateBytes) return base::Ok();
  TRY(localstorage::HardenPrivateFile(path));
  std::string rotated = path + ".1";
  if (::rename(path.c_str(), rotated.c_str()) != 0) {
    int e = errno;
    return base::Error::Typed("rename " + path + " " + rotated + ": " + base::ErrnoText(e),
                              base::PathError{"rename", path, e});
  }
  return base::Ok();
}

// Removes one file; false with no error when it did not exist.
base::Result<bool> RemoveIfPresent(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return true;
  int e = errno;
  if (e == ENOENT) return false;
  return base::MakePathError("remove", path, e);
}

}  // namespace

void Print(std::string_view message) {
  std::string line = Prefix();
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  Output& out = TheOutput();
  std::lock_guard lock(out.out_mu);
  WriteAll(STDERR_FILENO, line);
  if (out.file_fd >= 0) WriteAll(out.file_fd, line);
}

base::Status Setup(const std::string& path) {
  Attachment& a = TheAttachment();
  std::lock_guard lock(a.mu);
  Detach(a);
  TRY(Rotate(path));
  return Attach(a, path);
}

void Error(std::string_view operation, const base::Error& err) {
  Printf("%s failed: %s", operation, classifyError(err));
}

void Error(std::string_view operation, const std::optional<base::Error>& err) {
  if (err) Error(operation, *err);
}

void Fatal(std::string_view operation, const base::Error& err) {
  Error(operation, err);
  std::_Exit(1);
}

void Fatal(std::string_view operation, const std::optional<base::Error>& err) {
  Error(operation, err);
  std::_Exit(1);
}

std::string Classification(const base::Error& err) { return classifyError(err); }

std::string Classification(const std::optional<base::Error>& err) {
  return err ? classifyError(*err) : std::string();
}

std::string classifyError(const base::Error& err) {
  if (base::Is(err, base::ErrCanceled)) return "class=canceled";
  if (base::Is(err, base::ErrDeadlineExceeded)) return "class=timeout";
  if (const auto* gmail = base::As<base::GmailAPIError>(err)) {
    return base::Sprintf("class=http status=%d", gmail->code);
  }
  if (const auto* http = base::As<base::HTTPStatusError>(err)) {
    return base::Sprintf("class=http status=%d", http->status);
  }
  if (const auto* oauth = base::As<base::OAuthTokenError>(err)) {
    if (oauth->status) return base::Sprintf("class=http status=%d", *oauth->status);
    return "class=oauth";
  }
  if (base::As<base::URLError>(err)) return "class=network";
  if (const auto* net = base::As<base::NetError>(err)) {
    return net->timeout ? "class=timeout" : "class=network";
  }
  if (base::As<base::PathError>(err)) return "class=filesystem";
  if (const auto* sql = base::As<base::SqliteError>(err)) {
    switch (sql->code) {
      case base::kSqliteFull:
        return "class=disk-full";
      case base::kSqliteReadOnly:
        return "class=read-only";
      case base::kSqliteCorrupt:
      case base::kSqliteNotADatabase:
        return "class=corrupt";
    }
  }
  return "class=error";
}

ClearResult ClearPersistentFiles(const std::string& path) {
  Attachment& a = TheAttachment();
  std::lock_guard lock(a.mu);
  if (!a.path.empty() && a.path != path) {
    return {0, base::Error::New("persistent log path does not match active logger")};
  }
  Detach(a);
  int removed = 0;
  for (const std::string& file : {path, path + ".1"}) {
    auto gone = RemoveIfPresent(file);
    if (!gone) {
      base::Status reopened = Attach(a, path);
      if (!reopened) return {removed, base::Join({gone.error(), reopened.error()})};
      return {removed, gone.error()};
    }
    if (*gone) ++removed;
  }
  return {removed, Attach(a, path)};
}

}  // namespace varlo::logging
