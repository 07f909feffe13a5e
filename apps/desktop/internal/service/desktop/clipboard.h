// Putting a file on the system clipboard for the bound services (copying a
// draft's or a received message's attachment).
//
// Thread-safety: called from worker threads, never from the GTK thread.
#pragma once

#include <string>

namespace varlo::service {

// Replaces the clipboard's contents by the file at the full path `path`.
// Reports no failure to the caller; a failure is logged as "copy file to
// clipboard" with its class.
void copyFileToClipboard(const std::string& path);

}  // namespace varlo::service
