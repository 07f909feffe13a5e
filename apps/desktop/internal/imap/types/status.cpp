/*
 * Gives connection states and server failures their text, and packs a failure into a base::Error
 * that carries both the text and the typed record.
 */
#include "internal/imap/types/status.h"

#include <cstdio>
#include <cstdlib>
#include "internal/imap/bug.h"

namespace varlo::imap {

std::string String(ConnState state) {
  switch (state) {
    case ConnState::kNone:
      return "none";
    case ConnState::kNotAuthenticated:
      return "not authenticated";
    case ConnState::kAuthenticated:
      return "authenticated";
    case ConnState::kSelected:
      return "selected";
    case ConnState::kLogout:
      return "logout";
  }
  // Reached only by a value cast from outside the enumerators, since each case above returns.
  Bug("imap: unknown connection state " + std::to_string(static_cast<int>(state)));
}

std::string Error::Message() const {
  std::string out = "imap: " + Type;
  if (!Code.empty()) out += " [" + Code + "]";
  out += " " + (Text.empty() ? std::string("<unknown>") : Text);
  return out;
}

base::Error MakeError(Error err) {
  // Built before the next line, which moves err away.
  std::string text = err.Message();
  return base::Error::Typed(std::move(text), std::move(err));
}

}  // namespace varlo::imap
