#include "internal/httpx/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "internal/base/format.h"
#include "internal/base/syserr.h"
#include "internal/base/text.h"

namespace varlo::httpx {

std::string Response::HeaderValue(std::string_view name) const {
  for (const Header& h : headers) {
    if (base::EqualFoldAscii(h.name, name)) return h.value;
  }
  return "";
}

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) std::abort();
  });
}

// What one transfer collects; the callbacks run on the caller's thread
// inside curl_multi_perform.
struct Transfer {
  const base::Context* ctx = nullptr;
  const Options* options = nullptr;
  const Request* request = nullptr;
  CURL* easy = nullptr;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  Response response;
  size_t header_bytes = 0;
  bool too_large = false;
  bool cut = false;  // stopped at Request::read_body_bytes
  bool headers_done = false;
  bool header_timed_out = false;
  std::optional<base::Error> rejected;  // by Request::check_headers
  std::optional<base::Error> refused;   // by Options::check_address
  int accepted_addresses = 0;
};

// The end of one block of headers: the final response's unless it is an
// interim answer or a redirect libcurl goes on to follow.
size_t OnHeadersEnd(Transfer* t, size_t len) {
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status < 200) return len;
  if (t->options->follow_redirects && status >= 300 && status < 400 &&
      !t->response.HeaderValue("Location").empty()) {
    return len;
  }
  t->headers_done = true;
  if (t->request->check_headers) {
    t->response.status = static_cast<int>(status);
    base::Status ok = t->request->check_headers(t->response);
    if (!ok) {
      t->rejected = ok.error();
      return 0;
    }
  }
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (size_t want = t->request->read_body_bytes;
      want > 0 && t->response.body.size() + len >= want) {
    t->response.body.append(data, want - t->response.body.size());
    t->cut = true;
    return 0;  // ends the transfer; Do reports the response
  }
  if (t->response.body.size() + len > t->options->max_body_bytes) {
    t->too_large = true;
    return 0;  // fails the transfer with CURLE_WRITE_ERROR
  }
  t->response.body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  t->header_bytes += len;
  if (t->header_bytes > t->options->max_header_bytes) {
    t->too_large = true;
    return 0;
  }
  std::string_view line(data, len);
  if (line == "\r\n" || line == "\n") return OnHeadersEnd(t, len);
  // A status line starts the headers of a new response (after a redirect or
  // an interim 1xx answer); only the final response's headers are kept.
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t->response.headers.push_back(Header{std::string(base::TrimAsciiSpace(line.substr(0, colon))),
                                       std::string(base::TrimAsciiSpace(line.substr(colon + 1)))});
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->ctx->Done()) return 1;
  if (t->options->header_timeout.count() > 0 && !t->headers_done) {
    // Microseconds from the start until the request was about to go out;
    // zero while it has not.
    curl_off_t sending_at = 0;
    curl_easy_getinfo(t->easy, CURLINFO_PRETRANSFER_TIME_T, &sending_at);
    if (sending_at > 0) {
      auto waited =
          std::chrono::steady_clock::now() - t->started - std::chrono::microseconds(sending_at);
      if (waited > t->options->header_timeout) {
        t->header_timed_out = true;
        return 1;
      }
    }
  }
  return 0;
}

curl_socket_t OnOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN) {
    char ip[INET6_ADDRSTRLEN] = {0};
    const void* raw = nullptr;
    if (addr->family == AF_INET) {
      raw = &reinterpret_cast<const sockaddr_in*>(&addr->addr)->sin_addr;
    } else if (addr->family == AF_INET6) {
      raw = &reinterpret_cast<const sockaddr_in6*>(&addr->addr)->sin6_addr;
    }
    if (raw == nullptr || inet_ntop(addr->family, raw, ip, sizeof ip) == nullptr) {
      t->refused = base::Errorf("httpx: address family %d is not dialled", addr->family);
      return CURL_SOCKET_BAD;
    }
    base::Status ok = t->options->check_address(ip);
    if (!ok) {
      t->refused = ok.error();
      return CURL_SOCKET_BAD;
    }
    ++t->accepted_addresses;
  }
  return socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// Wakes the transfer's poll when the context ends. The flag keeps the wake
// from touching the multi handle once the transfer has let go of it.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
};

base::Error TransportError(const Request& req, std::string_view detail) {
  std::string text = base::Sprintf("%s %q: %s", req.method, req.url, detail);
  return base::Error::Wrap(
      text, {base::Error::Typed(std::string(detail), base::URLError{req.method, req.url})});
}

}  // namespace

// One pool of connections, DNS answers and TLS sessions. Every transfer
// holds the pool it started with, so a pool dropped by CloseIdleConnections
// lives until its last transfer ends.
struct Client::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Shared() {
    share = curl_share_init();
    if (share == nullptr) std::abort();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Shared() { curl_share_cleanup(share); }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[data].unlock();
  }
};

Client::Client(Options options) : options_(std::move(options)) {
  GlobalInit();
  shared_ = std::make_shared<Shared>();
}

Client::~Client() = default;

std::shared_ptr<Client::Shared> Client::CurrentShared() {
  std::lock_guard lock(mu_);
  return shared_;
}

void Client::CloseIdleConnections() {
  auto fresh = std::make_shared<Shared>();
  std::lock_guard lock(mu_);
  shared_.swap(fresh);
}

base::Result<Response> Client::Do(const base::Context& ctx, const Request& req) {
  return DoVia(ctx, req, options_.proxy);
}

namespace {

using EasyHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using MultiHandle = std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// How the client reaches servers: pool, protocols, proxy, time limits, and
// the callbacks that fill `t`.
void SetTransportOptions(CURL* e, CURLM* multi, const Options& options, CURLSH* share,
                         const std::string& proxy, Transfer* t) {
  curl_easy_setopt(e, CURLOPT_SHARE, share);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  if (!options.user_agent.empty()) {
    curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());
  }
  // An empty proxy switches off the proxy environment variables as well.
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  if (options.max_idle.count() > 0) {
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(options.max_idle.count()));
  }
  if (options.tcp_keepalive.count() > 0) {
    long secs = static_cast<long>(options.tcp_keepalive.count());
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, secs);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, secs);
  }
  if (!options.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options.ca_file.c_str());
  if (options.check_address) {
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t);
  }
  if (options.max_idle_connections > 0) {
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, options.max_idle_connections);
  }
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, t);
  if (options.connect_timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connect_timeout.count()));
  }
  if (options.timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  }
}

// The request itself: URL, method, body and headers. The body and the
// returned header list must outlive the transfer; a header that would
// split a line is refused.
base::Result<HeaderList> SetRequest(CURL* e, const Request& req) {
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  bool sends_body = !req.body.empty() || base::IsOneOf(req.method, {"POST", "PUT", "PATCH"});
  if (sends_body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.c_str());
  }
  // No "Expect: 100-continue" round trip before a body.
  HeaderList headers(curl_slist_append(nullptr, "Expect:"), &curl_slist_free_all);
  for (const Header& h : req.headers) {
    if (h.name.find_first_of("\r\n:") != std::string::npos ||
        h.value.find_first_of("\r\n") != std::string::npos) {
      return base::Errorf("httpx: invalid header %q", h.name);
    }
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  return headers;
}

// Drives the one transfer on `multi` until it ends or the context does;
// the context's end wakes the poll at once.
CURLcode RunTransfer(const base::Context& ctx, CURLM* multi, CURL* e) {
  auto waker = std::make_shared<Waker>();
  waker->multi = multi;
  curl_multi_add_handle(multi, e);
  base::Context::AfterFuncHandle wake = ctx.AfterFunc([waker] {
    std::lock_guard lock(waker->mu);
    if (waker->multi != nullptr) curl_multi_wakeup(waker->multi);
  });

  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!finished) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if (ctx.Done()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  wake.Stop();
  {
    std::lock_guard lock(waker->mu);
    waker->multi = nullptr;
  }
  curl_multi_remove_handle(multi, e);
  return result;
}

// The error of a failed transfer, with the cause a caller can test for:
// the context's end, a response too large, a refusal by a check, a
// time-out, a refused address, the proxy.
base::Error TransferError(const base::Context& ctx, const Request& req, const Transfer& t,
                         CURLcode result, const char* errbuf, const std::string& proxy) {
  if (auto err = ctx.Err()) {
    return base::Errorf("%s %q: %w", req.method, req.url, *err);
  }
  if (t.too_large) {
    return base::Errorf("%s %q: %w", req.method, req.url, ErrResponseTooLarge);
  }
  if (t.rejected) return base::Errorf("%s %q: %w", req.method, req.url, *t.rejected);
  if (t.header_timed_out) {
    return base::Error::Wrap(
        base::Sprintf("%s %q: timeout awaiting response headers", req.method, req.url),
        {base::Error::Typed("timeout awaiting response headers", base::NetError{true})});
  }
  if (t.refused && t.accepted_addresses == 0) {
    return base::Error::Wrap(
        base::Sprintf("%s %q: %s", req.method, req.url, t.refused->text()),
        {base::Error::Typed(t.refused->text(), base::URLError{req.method, req.url}), *t.refused});
  }
  std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(result);
  bool proxy_failed = result == CURLE_COULDNT_RESOLVE_PROXY || result == CURLE_PROXY ||
                      (result == CURLE_COULDNT_CONNECT && !proxy.empty());
  if (proxy_failed) {
    return base::Error::Wrap(
        base::Sprintf("%s %q: %s", req.method, req.url, detail),
        {base::Error::Typed(detail, base::URLError{req.method, req.url}), ErrProxy});
  }
  if (result == CURLE_OPERATION_TIMEDOUT) {
    return base::Error::Wrap(base::Sprintf("%s %q: timeout: %s", req.method, req.url, detail),
                             {base::Error::Typed(detail, base::NetError{true})});
  }
  return TransportError(req, detail);
}

}  // namespace

base::Result<Response> Client::DoVia(const base::Context& ctx, const Request& req,
                                     const std::string& proxy) {
  TRY(ctx.Check());
  // Declared before the easy handle, so the pool outlives the transfer.
  std::shared_ptr<Shared> shared = CurrentShared();
  Transfer t;
  t.ctx = &ctx;
  t.options = &options_;
  t.request = &req;

  EasyHandle easy(curl_easy_init(), &curl_easy_cleanup);
  MultiHandle multi(curl_multi_init(), &curl_multi_cleanup);
  if (!easy || !multi) return base::Error::New("httpx: cannot start a transfer");
  CURL* e = easy.get();
  t.easy = e;

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  SetTransportOptions(e, multi.get(), options_, shared->share, proxy, &t);
  HeaderList headers = TRY(SetRequest(e, req));

  CURLcode result = RunTransfer(ctx, multi.get(), e);
  if (result == CURLE_OK || (result == CURLE_WRITE_ERROR && t.cut)) {
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    t.response.status = static_cast<int>(status);
    return std::move(t.response);
  }
  return TransferError(ctx, req, t, result, errbuf, proxy);
}

}  // namespace varlo::httpx
