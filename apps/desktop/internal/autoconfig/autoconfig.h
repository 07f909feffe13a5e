// Server-settings discovery for an e-mail address.
//
// Detect tries, in this order, the public database of ISP mail settings, the
// mail domain's own configuration files (the autoconfiguration XML format)
// and guessed host names checked by opening a connection to them; the first
// source that gives both an IMAP and an SMTP server wins. Its failures only
// move on to the next source, so the caller sees found or not found.
//
// The web lookups go through the HTTP client the caller passes (the network
// manager's shared client, so the proxy and tunnel settings apply); the
// probes of guessed servers dial directly. Where each source lives is a
// setting of the Detector, which tests point at loopback servers.
//
// Thread-safety: a Detector holds no mutable state; Detect may run on several
// threads at once.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/httpx/client.h"
#include "internal/model/account.h"

namespace varlo::autoconfig {

// The public database of ISP mail settings; the domain is appended after "/".
inline constexpr std::string_view kDefaultISPDBBase = "https://autoconfig.thunderbird.net/v1.1";

inline constexpr std::string_view kAppPasswordHintText =
    "This provider requires an app-specific password for mail apps.";

struct DetectedConfig {
  model::IMAPSettings Settings;   // "settings"
  std::string Source;             // "source": "ispdb", "autoconfig" or "guess"
  std::string AppPasswordHint;    // "app_password_hint"
  std::string AppPasswordDocURL;  // "app_password_doc_url"

  bool operator==(const DetectedConfig&) const = default;
};
void to_json(nlohmann::json& j, const DetectedConfig& c);
void to_json(nlohmann::ordered_json& j, const DetectedConfig& c);

using ProbeFunc = std::function<base::Status(const base::Context& ctx, const std::string& host,
                                             int port, const std::string& security)>;
using ConfigURLsFunc =
    std::function<std::vector<std::string>(const std::string& domain, const std::string& address)>;

struct Detector {
  // Not owned; must outlive the Detector.
  httpx::Doer* HTTPClient = nullptr;
  std::string ISPDBBase;
  ProbeFunc Probe;
  // The domain's own configuration URLs; defaultProviderConfigURLs when
  // unset (tests set it).
  ConfigURLsFunc providerConfigURLs;

  // Never fails: found is false when no source gave a usable pair.
  std::pair<DetectedConfig, bool> Detect(const base::Context& ctx, std::string_view email) const;

  // One web source: GET within 3 seconds, status 200, at most 1 MiB read,
  // then ParseClientConfig.
  base::Result<model::IMAPSettings> fetchClientConfig(const base::Context& ctx,
                                                      const std::string& url,
                                                      const std::string& address) const;
  // Probes the guessed IMAP, then SMTP, candidates in order.
  std::pair<model::IMAPSettings, bool> guess(const base::Context& ctx, const std::string& address,
                                             const std::string& domain) const;
};

// A Detector with the shared client, the public database and probeServer.
Detector NewDetector(httpx::Doer* client);

// The hint text and help page for a mail domain that wants app-specific
// passwords; both empty for other domains.
std::pair<std::string, std::string> AppPasswordHint(std::string_view domain);

// Offline defaults: imap.<domain>:993 tls and smtp.<domain>:587 starttls.
model::IMAPSettings GuessDefaults(std::string_view email);

// The first usable IMAP and SMTP servers of an autoconfiguration document.
base::Result<model::IMAPSettings> ParseClientConfig(std::string_view document,
                                                    std::string_view email);

// Opens (and closes) a connection to host:port within 2 seconds: TLS with
// certificate checks for "tls", plain TCP otherwise.
base::Status probeServer(const base::Context& ctx, const std::string& host, int port,
                         const std::string& security);

std::vector<std::string> defaultProviderConfigURLs(const std::string& domain,
                                                   const std::string& address);
std::string securityFromSocketType(std::string_view socket_type);
std::string substituteUsername(std::string_view tmpl, std::string_view address);

}  // namespace varlo::autoconfig
