// remoteImageFetcher: downloads the remote images of mail for the page and
// hands them back as data: URIs, so the web view itself never reaches out.
//
// Its private HTTP client only ever connects to public Internet addresses:
// the address check runs on every address actually dialled (after name
// resolution, for the first request and for each redirect), so a name
// whose answer changes between a check and the connect cannot reach the
// local network. Redirects are followed here one hop at a time (at most
// four, http and https only); the whole request, redirects and body
// included, is bounded by 20 seconds; the response must be a 2xx image of at
// most 8 MiB, and a declared larger length is refused before any body is
// read. Connections are direct: never through the program's proxy or tunnel
// nor a system proxy.
//
// The fetcher does not look at permissions: whoever calls it has decided
// that the image may load. Nothing is stored or cached.
//
// Thread-safety: one fetcher serves any number of concurrent calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/httpx/client.h"

namespace varlo::service {

// The causes of a failed download, each tested by identity through any
// wrapping.
inline const base::Error errRemoteImageUnsupportedURL =
    base::Error::New("remote image URL is not http(s)");
inline const base::Error errRemoteImageNotPublic =
    base::Error::New("remote image address is not public");
inline const base::Error errRemoteImageStatus =
    base::Error::New("remote image request was not successful");
inline const base::Error errRemoteImageNotImage =
    base::Error::New("remote image response is not an image");
inline const base::Error errRemoteImageTooLarge =
    base::Error::New("remote image exceeds size limit");
// The one failure the page sees; the cause goes to the log.
inline const base::Error errRemoteImageUnavailable =
    base::Error::New("remote image could not be loaded");

inline constexpr size_t kRemoteImageMaxBytes = 8'388'608;
inline constexpr int kRemoteImageMaxRedirects = 4;
inline constexpr std::string_view kRemoteImageAccept =
    "image/avif,image/webp,image/png,image/svg+xml,image/*;q=0.8";

// A numeric IP address: IPv4 in the first four bytes, or IPv6.
struct ipAddress {
  std::array<uint8_t, 16> bytes{};
  bool v4 = false;

  bool operator==(const ipAddress&) const = default;

  // Dotted IPv4 or IPv6 text (no brackets, no zone); nullopt otherwise.
  static std::optional<ipAddress> Parse(std::string_view text);
};

// Whether an address may be dialled: false for loopback, private, shared
// (100.64.0.0/10), benchmarking (198.18.0.0/15), unspecified and "this
// network" (0.0.0.0/8), link-local, multicast and reserved (240.0.0.0/4)
// addresses, and for the IPv6 forms that carry such an IPv4 address
// (::ffff:0:0/96, 64:ff9b::/96, 2002::/16).
bool publicAddress(const ipAddress& ip);

// Decides whether a dialled address may be connected to.
using remoteImageAddressCheck = std::function<bool(const ipAddress&)>;

// The word the log gives for a failure: the fixed errors' own
// (unsupported_url, non_public_address, http_status, not_image, too_large),
// else the failure class without "class=" (canceled, timeout, network ...);
// "" for no error.
std::string remoteImageFailureReason(const std::optional<base::Error>& err);

// The media type of a Content-Type value, lower-cased and without its
// parameters; nullopt when the value is not a media type.
std::optional<std::string> parseMediaType(std::string_view value);

struct remoteImage {
  std::string mediaType;  // "image/png"
  std::string body;
};

class remoteImageFetcher {
 public:
  explicit remoteImageFetcher(remoteImageAddressCheck check);

  // The image as "data:<type>;base64,<body>". Fails only with
  // errRemoteImageUnavailable; every outcome is logged with its reason,
  // status and duration.
  base::Result<std::string> fetch(const base::Context& ctx, std::string_view url);
  // The image itself; `status` is the final response's HTTP status, 0 when
  // none arrived. Errors wrap the fixed errors above or the transport's.
  base::Result<remoteImage> download(const base::Context& ctx, std::string_view url, int& status);

 private:
  std::unique_ptr<httpx::Client> client_;
};

// The fetcher the program uses: only public addresses.
std::unique_ptr<remoteImageFetcher> newRemoteImageFetcher();
// The same with another address check (tests let loopback through).
std::unique_ptr<remoteImageFetcher> newRemoteImageFetcherWithAddressCheck(
    remoteImageAddressCheck check);

}  // namespace varlo::service
