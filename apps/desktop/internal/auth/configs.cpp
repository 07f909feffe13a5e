/*
 * Fills in the endpoints, the client authentication style and the scopes with which the shared
 * OAuth code signs in to each provider.
 */
#include "internal/auth/configs.h"

namespace varlo::auth {

Config GoogleConfig(std::string client_id, std::string client_secret) {
  Config c;
  c.ClientID = std::move(client_id);
  c.ClientSecret = std::move(client_secret);
  c.Endpoint = {"https://accounts.google.com/o/oauth2/auth",
                "https://oauth2.googleapis.com/device/code", "https://oauth2.googleapis.com/token",
                AuthStyle::kInParams};
  // No scope here asks for offline use; RunLoopback requests it with access_type=offline in the
  // consent URL.
  c.Scopes = {"https://www.googleapis.com/auth/gmail.modify"};
  return c;
}

Config MicrosoftConfig(std::string client_id) {
  // The "consumers" tenant admits personal Microsoft accounts only, not work or school ones.
  static constexpr const char* kTenant = "https://login.microsoftonline.com/consumers";
  Config c;
  c.ClientID = std::move(client_id);
  c.Endpoint = {std::string(kTenant) + "/oauth2/v2.0/authorize",
                std::string(kTenant) + "/oauth2/v2.0/devicecode",
                std::string(kTenant) + "/oauth2/v2.0/token", AuthStyle::kAutoDetect};
  // Without offline_access Microsoft issues no refresh token.
  c.Scopes = {"https://graph.microsoft.com/Mail.ReadWrite", "https://graph.microsoft.com/Mail.Send",
              "https://graph.microsoft.com/User.Read", "offline_access"};
  return c;
}

}  // namespace varlo::auth
