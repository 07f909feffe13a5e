/*
 * Turns an http(s) URL into a data: URI. fetch times and logs one call of download, which sends a
 * GET per hop, follows redirects itself and judges a response by its headers before accepting its
 * body. The constructor wires the address check into the HTTP client, so a redirect target passes
 * the same test as the first URL. The helpers at the top read addresses and header values without
 * touching any shared state; between calls a fetcher holds just its client.
 */
#include "internal/service/reading/remote_images.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>

#include "internal/base/base64.h"
#include "internal/base/format.h"
#include "internal/base/syserr.h"
#include "internal/base/text.h"
#include "internal/httpx/url.h"
#include "internal/logging/logging.h"

namespace varlo::service {

namespace {

using namespace std::chrono_literals;

// Used twice: as the client's own timeout, and in download as one deadline that all hops of a
// redirect chain share.
constexpr auto kWholeRequestLimit = 20s;

const base::Error errTooManyRedirects = base::Error::New("too many redirects");

bool publicIPv4(const uint8_t* b) {
  if (b[0] == 0 || b[0] == 10 || b[0] == 127) return false;
  if (b[0] == 100 && (b[1] & 0xC0) == 64) return false;  // 100.64.0.0/10
  if (b[0] == 169 && b[1] == 254) return false;          // link-local
  if (b[0] == 172 && (b[1] & 0xF0) == 16) return false;  // 172.16.0.0/12
  if (b[0] == 192 && b[1] == 168) return false;          // 192.168.0.0/16
  if (b[0] == 198 && (b[1] & 0xFE) == 18) return false;  // 198.18.0.0/15
  return b[0] < 224;  // multicast 224.0.0.0/4 and reserved 240.0.0.0/4
}

bool allZero(const uint8_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The characters of an HTTP token. Space, ';', '=', '/' and the double quote are not among them,
// so tokenEnd stops at the separators parseMediaType looks for.
bool tchar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Whether a Content-Length value declares more than the limit; a value that
// is not a decimal number declares nothing (libcurl refuses it itself).
bool declaresMoreThan(std::string_view value, size_t limit) {
  // The number is compared as text, so a value of any length cannot overflow. With the limit
  // 8388608, "0008388609" loses its zeros, has the same seven digits' length and sorts higher, so
  // it is too large.
  value = base::TrimAsciiSpace(value);
  if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  // For a value of zeros alone the search gives npos; std::min turns that into the full length,
  // and the empty rest counts as not larger.
  value.remove_prefix(std::min(value.find_first_not_of('0'), value.size()));
  std::string max = std::to_string(limit);
  return value.size() > max.size() || (value.size() == max.size() && value > max);
}

size_t tokenEnd(std::string_view s, size_t at) {
  while (at < s.size() && tchar(s[at])) ++at;
  return at;
}

size_t skipBlanks(std::string_view s, size_t at) {
  while (at < s.size() && (s[at] == ' ' || s[at] == '\t')) ++at;
  return at;
}

// The end of a quoted string that starts at `at`, or npos when it is not
// closed.
size_t quotedEnd(std::string_view s, size_t at) {
  // A backslash makes the loop skip the character after it, so an escaped quote does not close the
  // string. The result is one past the closing quote.
  for (size_t i = at + 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<ipAddress> ipAddress::Parse(std::string_view text) {
  // INET6_ADDRSTRLEN counts the terminating NUL, so a longer text cannot be an address. inet_pton
  // needs a terminated string, hence the copy below.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  std::string s(text);
  ipAddress ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.v4 = true;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

bool publicAddress(const ipAddress& ip) {
  const uint8_t* b = ip.bytes.data();
  if (ip.v4) return publicIPv4(b);
  // Without this line and the next, :: and ::1 would reach the last return and pass as public.
  if (allZero(b, 16)) return false;                        // ::
  if (allZero(b, 15) && b[15] == 1) return false;          // ::1
  if (allZero(b, 10) && b[10] == 0xFF && b[11] == 0xFF) {  // ::ffff:0:0/96
    return publicIPv4(b + 12);
  }
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B && allZero(b + 4, 8)) {
    return publicIPv4(b + 12);  // 64:ff9b::/96
  }
  if (b[0] == 0x20 && b[1] == 0x02) return publicIPv4(b + 2);  // 2002::/16
  if ((b[0] & 0xFE) == 0xFC) return false;                     // fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;     // fe80::/10
  return b[0] != 0xFF;                                         // ff00::/8
}

std::string remoteImageFailureReason(const std::optional<base::Error>& err) {
  if (!err) return "";
  struct Reason {
    const base::Error* err;
    const char* word;
  };
  static const Reason kReasons[] = {
      {&errRemoteImageUnsupportedURL, "unsupported_url"},
      {&errRemoteImageNotPublic, "non_public_address"},
      {&errRemoteImageStatus, "http_status"},
      {&errRemoteImageNotImage, "not_image"},
      {&errRemoteImageTooLarge, "too_large"},
  };
  // The fixed errors are tried before the general class, so a wrapped one still gets its own word.
  for (const Reason& r : kReasons) {
    if (base::Is(*err, *r.err)) return r.word;
  }
  std::string cls = logging::Classification(err);
  if (cls.starts_with("class=")) cls.erase(0, 6);
  return cls;
}

std::optional<std::string> parseMediaType(std::string_view value) {
  size_t at = skipBlanks(value, 0);
  size_t slash = tokenEnd(value, at);
  // Refuses an empty type, a value that ends before the slash, and one with another character in
  // its place.
  if (slash == at || slash >= value.size() || value[slash] != '/') return std::nullopt;
  size_t end = tokenEnd(value, slash + 1);
  if (end == slash + 1) return std::nullopt;
  std::string type = base::ToLowerAscii(value.substr(at, end - at));
  // Parameters: "; name=value" where the value is a token or a quoted
  // string. They are dropped, but a value that does not read as a media type
  // is not one.
  at = skipBlanks(value, end);
  while (at < value.size()) {
    if (value[at] != ';') return std::nullopt;
    at = skipBlanks(value, at + 1);
    // A trailing semicolon with nothing after it is accepted, as in "image/gif ;".
    if (at == value.size()) break;
    size_t name_end = tokenEnd(value, at);
    if (name_end == at || name_end >= value.size() || value[name_end] != '=') return std::nullopt;
    at = name_end + 1;
    if (at < value.size() && value[at] == '"') {
      at = quotedEnd(value, at);
      if (at == std::string_view::npos) return std::nullopt;
    } else {
      size_t v_end = tokenEnd(value, at);
      if (v_end == at) return std::nullopt;
      at = v_end;
    }
    at = skipBlanks(value, at);
  }
  return type;
}

remoteImageFetcher::remoteImageFetcher(remoteImageAddressCheck check) {
  httpx::Options o;
  o.timeout = kWholeRequestLimit;
  // libcurl's connect phase includes the TLS handshake: both within 10 s.
  o.connect_timeout = 10s;
  o.header_timeout = 15s;
  o.max_body_bytes = kRemoteImageMaxBytes;
  o.proxy = "";
  o.max_idle = 60s;
  o.max_idle_connections = 10;
  o.user_agent = "";
  // Redirects come back to download, which counts them and checks the scheme of each target.
  o.follow_redirects = false;
  o.check_address = [check = std::move(check)](const std::string& text) -> base::Status {
    auto ip = ipAddress::Parse(text);
    // Text that does not parse as an address is refused as well, so the check fails closed.
    if (!ip || !check(*ip)) return errRemoteImageNotPublic;
    return {};
  };
  client_ = std::make_unique<httpx::Client>(std::move(o));
}

base::Result<remoteImage> remoteImageFetcher::download(const base::Context& ctx,
                                                       std::string_view url, int& status) {
  // Set first, so that the early returns report 0 and not a value left by the caller.
  status = 0;
  auto target = httpx::ParseURL(url);
  if (!target || (target->scheme != "http" && target->scheme != "https")) {
    return errRemoteImageUnsupportedURL;
  }
  auto [limited, cancel] = base::Context::WithTimeout(ctx, kWholeRequestLimit);
  // Counts redirects already followed. Values 0 to 4 allow five requests; a redirect answer to the
  // fifth one fails.
  for (int redirects = 0;; ++redirects) {
    httpx::Request req{"GET", target->url, {{"Accept", std::string(kRemoteImageAccept)}}, ""};
    // The final response's status once its headers arrived; a failure
    // before that (or on a redirect hop) reports none.
    int final_status = 0;
    std::string media_type;
    req.check_headers = [&](const httpx::Response& r) -> base::Status {
      // A redirect with a target passes unjudged and leaves final_status at 0. Without a Location
      // it falls through and fails as a non-2xx status.
      if (isRedirect(r.status) && !r.HeaderValue("Location").empty()) return {};
      final_status = r.status;
      if (r.status < 200 || r.status > 299) return errRemoteImageStatus;
      auto type = parseMediaType(r.HeaderValue("Content-Type"));
      if (!type || !type->starts_with("image/")) return errRemoteImageNotImage;
      if (declaresMoreThan(r.HeaderValue("Content-Length"), kRemoteImageMaxBytes)) {
        return errRemoteImageTooLarge;
      }
      // Set last, so a non-empty media_type means that the headers passed every test above.
      media_type = std::move(*type);
      return {};
    };
    auto resp = client_->Do(limited, req);
    if (!resp) {
      status = final_status;
      // Once the headers passed, the only cause of a too-large answer is
      // its body.
      if (!media_type.empty() && base::Is(resp.error(), httpx::ErrResponseTooLarge)) {
        return errRemoteImageTooLarge;
      }
      return resp.error();
    }
    std::string location = resp->HeaderValue("Location");
    if (isRedirect(resp->status) && !location.empty()) {
      if (redirects == kRemoteImageMaxRedirects) {
        // This is none of the fixed errors, so its word in the log comes from
        // logging::Classification; the test for /r/5 expects "network".
        return base::Error::Wrap(
            base::Sprintf("GET %q: %w", target->url, errTooManyRedirects),
            {base::Error::Typed(errTooManyRedirects.text(), base::URLError{"GET", target->url})});
      }
      // Resolved against the URL of the current hop, so a relative Location works. The scheme is
      // checked again because a redirect may lead to ftp, for instance.
      auto next = httpx::ParseURL(location, target->url);
      if (!next || (next->scheme != "http" && next->scheme != "https")) {
        return errRemoteImageUnsupportedURL;
      }
      target = std::move(next);
      continue;
    }
    status = resp->status;
    return remoteImage{std::move(media_type), std::move(resp->body)};
  }
}

base::Result<std::string> remoteImageFetcher::fetch(const base::Context& ctx,
                                                    std::string_view url) {
  auto started = std::chrono::steady_clock::now();
  int status = 0;
  auto image = download(ctx, url, status);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  started)
                .count();
  if (!image) {
    logging::Printf(
        "Remote image fetch stopped: outcome=failed reason=%s http_status=%d duration_ms=%d",
        remoteImageFailureReason(image.error()), status, ms);
    // The cause has just been logged; the caller gets one uniform error whatever went wrong.
    return errRemoteImageUnavailable;
  }
  logging::Printf("Remote image fetch completed: http_status=%d bytes=%d duration_ms=%d", status,
                  image->body.size(), ms);
  return "data:" + image->mediaType + ";base64," + base::EncodeBase64(image->body);
}

std::unique_ptr<remoteImageFetcher> newRemoteImageFetcherWithAddressCheck(
    remoteImageAddressCheck check) {
  return std::make_unique<remoteImageFetcher>(std::move(check));
}

std::unique_ptr<remoteImageFetcher> newRemoteImageFetcher() {
  return newRemoteImageFetcherWithAddressCheck(publicAddress);
}

}  // namespace varlo::service
