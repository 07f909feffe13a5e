// The process-wide log.
//
// Every line goes to standard error and, once Setup has attached it, to the
// profile's persistent log file as well (standard error first). Lines have
// the classic "2006/01/02 15:04:05 " local-time prefix. Failures are logged
// as the failed operation's name and the error's class, never the error's
// text, so no server answer, address or secret ever reaches the log.
//
// Thread-safety: any thread may log at any time and each line is written
// whole. Setup and ClearPersistentFiles serialise on the log lock; lines
// logged while the file is detached go to standard error only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/format.h"

namespace varlo::logging {

// Files larger than this are rotated to "<path>.1" by Setup.
inline constexpr long long kRotateBytes = 5'242'880;

// Writes one line: the time prefix, `message`, and a line break unless
// `message` already ends with one.
void Print(std::string_view message);

template <class... Args>
void Printf(std::string_view format, const Args&... args) {
  Print(base::Sprintf(format, args...));
}

// Attaches the persistent log file at `path`: detaches any earlier file,
// rotates a file larger than kRotateBytes to path + ".1" (replacing an older
// one), then opens `path` privately for appending. On error the logger stays
// on standard error alone.
base::Status Setup(const std::string& path);

// Logs "<operation> failed: <class>". An absent error logs nothing.
void Error(std::string_view operation, const base::Error& err);
void Error(std::string_view operation, const std::optional<base::Error>& err);
template <class T>
void Error(std::string_view operation, const base::Result<T>& result) {
  if (!result) Error(operation, result.error());
}

// Error, then ends the process at once with status 1 (no clean-up runs).
[[noreturn]] void Fatal(std::string_view operation, const base::Error& err);
[[noreturn]] void Fatal(std::string_view operation, const std::optional<base::Error>& err);
template <class T>
[[noreturn]] void Fatal(std::string_view operation, const base::Result<T>& result) {
  Fatal(operation, result ? std::optional<base::Error>() : std::optional(result.error()));
}

// The class of a failure: "" for no error, else classifyError.
std::string Classification(const base::Error& err);
std::string Classification(const std::optional<base::Error>& err);
template <class T>
std::string Classification(const base::Result<T>& result) {
  return result ? std::string() : Classification(result.error());
}

// The first matching class, looking through every wrap:
// "class=canceled", "class=timeout", "class=http status=<n>" (Gmail API
// error, then any HTTP status error, then an OAuth token error with a
// response), "class=oauth" (token error without one), "class=network"
// (URL operation, or network error without a time-out), "class=timeout"
// (network time-out), "class=filesystem", "class=disk-full",
// "class=read-only" and "class=corrupt" (SQLite's full disk, read-only
// database, damaged database or index), else "class=error".
std::string classifyError(const base::Error& err);

struct ClearResult {
  int removed = 0;  // files actually removed, also when `status` is an error
  base::Status status;
};

// Removes the log at `path` and its ".1" generation and starts a new empty
// log there. Fails without removing anything when another log is attached.
// On a removal error the log is reopened and the error returned with the
// count so far; if reopening fails too, both errors come back joined and the
// logger is left on standard error.
ClearResult ClearPersistentFiles(const std::string& path);

}  // namespace varlo::logging
