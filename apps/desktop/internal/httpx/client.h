// The one HTTP client every cloud provider and the sign-in use.
//
// Client runs each request as a libcurl transfer: HTTP/2 where TLS offers it,
// connections, DNS answers and TLS sessions reused across requests and
// threads through one share handle. The caller's context cancels a transfer
// at once (its deadline also bounds it), the client's own time-out bounds
// every transfer, and response headers and bodies are capped so a hostile
// server cannot fill memory.
//
// Failures come back as errors the log can classify: the context's own
// error when it ended, a base::NetError{timeout=true} when the client's
// time-out passed, a base::URLError for any other transport failure, and
// ErrResponseTooLarge past the caps. An HTTP status of any value is a
// response, not an error.
//
// Proxy: an empty Options::proxy means a direct connection, and then the
// proxy environment variables are ignored; otherwise every request goes
// through that proxy URL (e.g. "socks5h://127.0.0.1:1080"). DoVia names the
// proxy per request instead, so the path can change while the client lives;
// CloseIdleConnections then keeps pooled connections of the old path from
// being reused. A failure to reach or negotiate with the proxy wraps ErrProxy.
//
// Thread-safety: Do may be called from any number of threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace varlo::httpx {

inline const base::Error ErrResponseTooLarge = base::Error::New("httpx: response too large");
inline const base::Error ErrProxy = base::Error::New("proxy failed");

struct Header {
  std::string name;
  std::string value;

  bool operator==(const Header&) const = default;
};

struct Response {
  int status = 0;
  std::vector<Header> headers;  // of the final response, in order
  std::string body;             // decoded (gzip and the like undone)

  // The first header of that name (ASCII case-insensitive); "" when absent.
  std::string HeaderValue(std::string_view name) const;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;  // sent when non-empty (and always for POST, PUT, PATCH)
  // Called once the headers of the final response have arrived, before any
  // of its body is read (Response::body is still empty). An error stops the
  // transfer there and Do fails with it.
  std::function<base::Status(const Response&)> check_headers;
  // When not zero: at most this many bytes of the final response's body
  // are read; the transfer then ends there and Do succeeds with the body
  // cut. For answers whose body matters little (a status is all that
  // counts), so that a large one costs neither time nor memory.
  size_t read_body_bytes = 0;
};

// What code that sends requests depends on, so that a wrapper (adding an
// access token, recording requests) can stand in for the client.
class Doer {
 public:
  virtual ~Doer() = default;
  virtual base::Result<Response> Do(const base::Context& ctx, const Request& request) = 0;
};

struct Options {
  // Bounds each whole transfer; zero for none (the context still applies).
  std::chrono::milliseconds timeout{60'000};
  std::chrono::milliseconds connect_timeout{15'000};
  // Caps on what one response may bring; past them the request fails with
  // ErrResponseTooLarge.
  size_t max_body_bytes = 64u << 20;
  size_t max_header_bytes = 256u << 10;
  std::string proxy;  // "" for a direct connection
  // A pooled connection idle longer than this is closed instead of reused;
  // zero keeps libcurl's default.
  std::chrono::seconds max_idle{0};
  // TCP keep-alive probes after this long without traffic; zero for none.
  std::chrono::seconds tcp_keepalive{0};
  std::string ca_file;               // extra trust anchors (tests); "" for the system's
  std::string user_agent = "varlo";  // "" sends no User-Agent header
  // False hands every redirect back as a response, for callers that follow
  // them one hop at a time under rules of their own.
  bool follow_redirects = true;
  // Asked with the numeric address (IPv4 dotted, IPv6 without brackets) of
  // every connection about to be opened, after name resolution and for each
  // address tried: the check runs on the address actually dialled, so a
  // name whose answer changes between a check and the connect cannot slip
  // past it. An error refuses that address; when no address was accepted
  // the request fails with the (last) refusal. Connections are pooled only
  // within one client, so a client with a check only reuses checked ones.
  std::function<base::Status(const std::string& ip)> check_address;
  // Bounds the wait for the response headers once the request is sent;
  // zero for none. Passing it fails as a time-out.
  std::chrono::milliseconds header_timeout{0};
  // Idle connections the pool keeps; zero keeps libcurl's default.
  long max_idle_connections = 0;
};

class Client : public Doer {
 public:
  explicit Client(Options options = {});
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  base::Result<Response> Do(const base::Context& ctx, const Request& request) override;
  // Do through `proxy` ("" for a direct connection) instead of Options::proxy.
  base::Result<Response> DoVia(const base::Context& ctx, const Request& request,
                               const std::string& proxy);

  // Drops the pool of idle connections: later requests dial afresh, while
  // transfers in flight finish on the connections they have.
  void CloseIdleConnections();

 private:
  struct Shared;
  std::shared_ptr<Shared> CurrentShared();

  Options options_;
  std::mutex mu_;  // guards shared_
  std::shared_ptr<Shared> shared_;
};

}  // namespace varlo::httpx
