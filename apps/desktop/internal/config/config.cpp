/*
 * Turns four build-time macros into a Config and tells whether the values a provider needs are
 * present. Load copies the baked literals into strings and checks nothing, so an absent OAuth
 * value shows only when RequireGoogle or RequireMicrosoft is called on the result.
 */
#include "internal/config/config.h"

// The build passes these as string literals; a build without them (another
// generator, a bare compile) still gets the documented defaults.
#ifndef VARLO_GOOGLE_CLIENT_ID
#define VARLO_GOOGLE_CLIENT_ID ""
#endif
#ifndef VARLO_GOOGLE_CLIENT_SECRET
#define VARLO_GOOGLE_CLIENT_SECRET ""
#endif
#ifndef VARLO_MICROSOFT_CLIENT_ID
#define VARLO_MICROSOFT_CLIENT_ID ""
#endif
#ifndef VARLO_FASTMAIL_SESSION
#define VARLO_FASTMAIL_SESSION "https://api.fastmail.com/jmap/session"
#endif

namespace varlo::config {
namespace {

constexpr const char* bakedGoogleClientID = VARLO_GOOGLE_CLIENT_ID;
constexpr const char* bakedGoogleClientSecret = VARLO_GOOGLE_CLIENT_SECRET;
constexpr const char* bakedMicrosoftClientID = VARLO_MICROSOFT_CLIENT_ID;
constexpr const char* bakedFastmailSession = VARLO_FASTMAIL_SESSION;

}  // namespace

Config Load() {
  // The order must follow the field order in Config: all four are strings, so a swapped pair would
  // still compile.
  return Config{bakedGoogleClientID, bakedGoogleClientSecret, bakedMicrosoftClientID,
                bakedFastmailSession};
}

base::Status Config::RequireGoogle() const {
  // Either half missing is enough to fail, and the message does not tell which one it was.
  if (GoogleClientID.empty() || GoogleClientSecret.empty()) {
    return base::Error::New(
        "config: this build has no Google OAuth client linked in (use build/dev.sh or "
        "build/release.sh) so it "
        "cannot add a Gmail account");
  }
  return base::Ok();
}

base::Status Config::RequireMicrosoft() const {
  if (MicrosoftClientID.empty()) {
    return base::Error::New(
        "config: this build has no Microsoft OAuth client linked in (use build/dev.sh or "
        "build/release.sh) so it "
        "cannot add an Outlook.com account");
  }
  return base::Ok();
}

}  // namespace varlo::config
