// Typed errors that the error classes of the log look for. HTTP, socket and
// file code produce these (wrapped in whatever context they add), and
// As<T>() finds them again.
#pragma once

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace varlo::base {

// A failed HTTP exchange with a status code (provider API errors).
struct HTTPStatusError {
  int status = 0;
};

// The Gmail REST API client's error record: its HTTP code and the reasons
// of the answer's error list, in order.
struct GmailAPIError {
  int code = 0;
  std::vector<std::string> reasons;
};

// An OAuth 2 token request that failed; `status` is set when the server
// answered at all, `error_code` holds the answer's "error" value ("" when
// it gave none).
struct OAuthTokenError {
  std::optional<int> status;
  std::string error_code;
};

// A failed HTTP client operation on a URL (connection refused, TLS, time-out
// inside the transfer).
struct URLError {
  std::string op;
  std::string url;
};

// A network failure outside an HTTP request (dial, read, write).
struct NetError {
  bool timeout = false;
};

// A failed file-system operation on a path.
struct PathError {
  std::string op;
  std::string path;
  int err = 0;  // errno value
};

// A failure reported by SQLite: its primary and extended result codes
// (SQLITE_CONSTRAINT, SQLITE_CONSTRAINT_UNIQUE, ...).
struct SqliteError {
  int code = 0;
  int extended_code = 0;
};

// The primary result codes the log tells apart, as SQLite numbers them, for
// code that does not include SQLite's header.
inline constexpr int kSqliteReadOnly = 8;
inline constexpr int kSqliteCorrupt = 11;
inline constexpr int kSqliteFull = 13;
inline constexpr int kSqliteNotADatabase = 26;

// "open /x/y: no such file or directory", carrying a PathError. The errno
// text is lower-cased as Go's syscall errors are.
Error MakePathError(const std::string& op, const std::string& path, int errnum);

// The lower-case text of an errno value ("no such file or directory").
std::string ErrnoText(int errnum);

}  // namespace varlo::base
