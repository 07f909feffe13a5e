// The desktop program's answers: read into the commands' own records, and
// printed as text a terminal can show safely.
//
// Thread-safety: pure functions, but for writeText, which writes to the
// invocation's output.
#pragma once

#include <string>
#include <string_view>

#include "cmd/varlo-cli/cli.h"

namespace varlo::cli {

// Reads j[key] into `out` when j is an object holding the key with a
// non-null value; missing keys keep the default and unknown keys are
// ignored. A value of another type throws, which `call` reports as "decode
// Varlo's answer: ...".
template <class T>
void field(const Json& j, const char* key, T& out) {
  if (!j.is_object()) return;
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

// `text` with every control character but the line feed and the tab (C0,
// DEL and C1) shown as U+FFFD. What the desktop program sends comes from
// mail, and an escape sequence in a subject or a body would otherwise drive
// the user's terminal.
std::string printable(std::string_view text);

// Writes a command's text output through `printable`.
base::Status writeText(invocation& inv, std::string_view text);

}  // namespace varlo::cli
