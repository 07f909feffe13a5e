// Handing files to the desktop: opening a file with its default
// application (systemOpen) and showing a file in the file manager
// (D-Bus). Both take the path as an escaped file URI, never through a shell,
// so no name can become a command.
//
// Thread-safety: plain blocking calls without shared state; any thread.
#pragma once

#include <functional>
#include <string>

#include "internal/base/error.h"

namespace varlo::service {

// The escaped "file://" URI of an absolute path. Errors: "file uri: %s".
base::Result<std::string> fileURI(const std::string& path);

// fileURI, then systemOpen.
base::Status openPath(const std::string& path);

// Asks the file manager to show `path` selected (org.freedesktop.FileManager1
// ShowItems on the session bus, at most five seconds). When no file manager
// takes the call, opens the folder holding `path` with `open_folder`
// instead; the file itself is never launched.
base::Status revealInFileManager(
    const std::string& path,
    const std::function<base::Status(const std::string& folder)>& open_folder = openPath);

}  // namespace varlo::service
