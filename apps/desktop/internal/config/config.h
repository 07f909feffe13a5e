// Values fixed when the program is built: the OAuth installed-application
// clients of Google and Microsoft, and Fastmail's JMAP session address.
//
// The OAuth values are empty unless the build sets them (build/dev.sh and
// build/release.sh pass them as CMake cache variables). A missing value does
// not stop the program; only the sign-in or provider that needs it fails,
// through RequireGoogle / RequireMicrosoft.
//
// Thread-safety: Config is a plain value.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace varlo::config {

struct Config {
  std::string GoogleClientID;
  std::string GoogleClientSecret;
  std::string MicrosoftClientID;
  // URL of Fastmail's JMAP session resource (path "/jmap/session").
  std::string FastmailSession;

  // OK when both Google values are present.
  base::Status RequireGoogle() const;
  // OK when the Microsoft client id is present.
  base::Status RequireMicrosoft() const;
};

// The values this binary was built with.
Config Load();

}  // namespace varlo::config
