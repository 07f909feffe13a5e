// Putting a file on the desktop's clipboard, the way file managers do, so
// that pasting into a file manager or a mail composer pastes the file.
//
// Called from worker threads; the clipboard is set on the GTK thread, and
// the clipboard keeps serving the file while the program runs.
#pragma once

#include <chrono>
#include <string>

#include "internal/base/error.h"

namespace varlo::native {

// How long the caller waits for the GTK thread to take the clipboard.
inline constexpr std::chrono::seconds kClipboardWait{5};

// Replaces the clipboard's contents, text included, by the file at the full
// path `path`, offered as "text/uri-list" and "x-special/gnome-copied-files".
// Errors: "clipboard: %q is not a full path", "clipboard: no display",
// "clipboard: the desktop refused the file",
// "clipboard: the desktop did not answer" (the GTK thread did not run it in
// time, or the caller is the GTK thread).
base::Status copyFileToClipboard(const std::string& path);

}  // namespace varlo::native
