// Reading the desktop program's answers into the commands' own records.
//
// Thread-safety: pure functions.
#pragma once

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

}  // namespace varlo::cli
