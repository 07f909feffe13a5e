// Connection states and the status-response error of the IMAP client.
//
// Thread-safety: plain values.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace varlo::imap {

// The state of one connection. Only these five values are ever stored.
enum class ConnState : int {
  kNone = 0,              // the greeting has not been handled
  kNotAuthenticated = 1,  // greeting OK, or after UNAUTHENTICATE
  kAuthenticated = 2,     // after LOGIN/AUTHENTICATE/PREAUTH, UNSELECT, CLOSE
  kSelected = 3,          // after SELECT or EXAMINE
  kLogout = 4,            // after LOGOUT, a refused greeting, or the end
};

// "none", "not authenticated", "authenticated", "selected", "logout". Any
// other value is a programming error and aborts with
// "imap: unknown connection state N".
std::string String(ConnState state);

using StatusResponseType = std::string;  // "OK", "NO", "BAD", "PREAUTH", "BYE"
using ResponseCode = std::string;        // "CAPABILITY", "COPYUID", ...

// A NO, BAD or BYE answer reported as a failure. It travels inside a
// base::Error (MakeError) and is found again with base::As<imap::Error>
// through any wrapping.
struct Error {
  StatusResponseType Type;
  ResponseCode Code;
  std::string Text;

  // "imap: NO [AUTHENTICATIONFAILED] Invalid credentials"; "<unknown>" for
  // an empty text.
  std::string Message() const;
};

base::Error MakeError(Error err);

}  // namespace varlo::imap
