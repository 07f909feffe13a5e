/*
 * Runs a TLS client over a TCPConn. OpenSSL talks to the socket through a custom BIO that never
 * blocks; when it needs the socket to become ready, the calling method waits in TCPConn::WaitReady
 * and repeats the call. CallSSL holds the lock on the SSL object just for one OpenSSL call, so a
 * waiting reader does not keep a writer out. Client prepares the connection, Handshake has to
 * follow, and Read and Write first pass through AwaitHandshake. DialTLS performs the whole
 * sequence under one time limit.
 */
#include "internal/netconn/tls.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <cerrno>
#include <mutex>

#include "internal/base/format.h"
#include "internal/base/syserr.h"

namespace varlo::netconn {

using base::Error;
using base::Errorf;
using base::Result;
using base::Status;

struct TLSConn::Impl {
  // Borrowed; the shared pointer in TLSConn keeps it alive.
  TCPConn* raw = nullptr;
  std::mutex ssl_mu;  // every SSL_* call on `ssl`
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  std::string replay;  // read before the socket; guarded by ssl_mu
  size_t replay_pos = 0;
  int last_errno = 0;  // of the BIO's last failed system call; guarded by ssl_mu

  // Starts as kPending, and Handshake moves it to one of the other two. It is atomic because Read
  // and Write look at it without taking ssl_mu.
  enum { kPending, kDone, kFailed };
  std::atomic<int> handshake{kPending};
  std::optional<Error> handshake_err;  // written before `handshake` turns kFailed

  ~Impl() {
    // Frees the BIO as well, which SSL_set_bio handed over.
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
  }
};

namespace {

// A BIO over the non-blocking socket that first gives the replay bytes; all
// waiting happens outside OpenSSL, in TCPConn::WaitReady.
int BioWrite(BIO* bio, const char* data, int len) {
  auto* impl = static_cast<TLSConn::Impl*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  ssize_t n = ::send(impl->raw->fd(), data, static_cast<size_t>(len), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    BIO_set_retry_write(bio);
  } else {
    impl->last_errno = errno;
  }
  return -1;
}

int BioRead(BIO* bio, char* out, int len) {
  auto* impl = static_cast<TLSConn::Impl*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (impl->replay_pos < impl->replay.size()) {
    // With 5 replay bytes and len 3, the first call gives 3 and the second 2; only the call after
    // that reads the socket. One call never mixes the two sources.
    size_t n = std::min(static_cast<size_t>(len), impl->replay.size() - impl->replay_pos);
    std::memcpy(out, impl->replay.data() + impl->replay_pos, n);
    impl->replay_pos += n;
    if (impl->replay_pos == impl->replay.size()) {
      impl->replay.clear();
      impl->replay_pos = 0;
    }
    return static_cast<int>(n);
  }
  ssize_t n = ::recv(impl->raw->fd(), out, static_cast<size_t>(len), MSG_DONTWAIT);
  // A result of 0, the peer's end of stream, is passed on for OpenSSL to interpret.
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    BIO_set_retry_read(bio);
  } else {
    impl->last_errno = errno;
  }
  return -1;
}

// OpenSSL flushes the BIO during the handshake and takes a result of 0 as failure. Nothing is
// buffered here, so a flush succeeds at once; 0 tells it that other commands are unsupported.
long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* bio) {
  // OpenSSL refuses to read from or write to a BIO that is not marked as initialized.
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* SocketBioMethod() {
  // Built once, on first use, and kept for the life of the process, as all connections share it.
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "varlo socket");
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

// Returns the newest error's text and empties the thread's queue, so that old entries cannot be
// taken for the result of a later call. Empty means that nothing was queued.
std::string OpenSSLReason() {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "";
  const char* reason = ERR_reason_error_string(code);
  if (reason) return reason;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

bool IsIPAddress(const std::string& s) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// For failures that are not time-outs; the typed NetError says so to callers that ask.
Error TLSError(const std::string& text) {
  return Error::Typed(text, base::NetError{false});
}

}  // namespace

TLSConn::TLSConn(std::shared_ptr<TCPConn> raw) : raw_(std::move(raw)), impl_(new Impl) {
  impl_->raw = raw_.get();
}

TLSConn::~TLSConn() = default;

// Only sets things up: no byte is sent before Handshake. Until it returns no other thread can know
// the connection, so ssl_mu is not needed. Early returns release whatever exists through ~Impl.
Result<std::unique_ptr<TLSConn>> TLSConn::Client(std::shared_ptr<TCPConn> raw,
                                                 const TLSConfig& config, std::string replay) {
  if (config.server_name.empty())
    return TLSError("tls: a server name is required to verify the certificate");
  std::unique_ptr<TLSConn> conn(new TLSConn(std::move(raw)));
  Impl& impl = *conn->impl_;
  impl.replay = std::move(replay);
  ERR_clear_error();
  impl.ctx = SSL_CTX_new(TLS_client_method());
  if (!impl.ctx) return TLSError("tls: " + OpenSSLReason());
  SSL_CTX_set_min_proto_version(impl.ctx, TLS1_2_VERSION);
  // Without a callback OpenSSL's own verdict stands, and a certificate that fails verification
  // ends the handshake.
  SSL_CTX_set_verify(impl.ctx, SSL_VERIFY_PEER, nullptr);
  // Servers commonly close without close_notify; IMAP has its own framing.
  SSL_CTX_set_options(impl.ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Partial writes let SSL_write_ex return after part of the data, which Write then steps past.
  // The second mode allows a repeated write to pass its bytes from a different address.
  SSL_CTX_set_mode(impl.ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // The system roots are loaded only if the configuration names none. Roots from a file and from
  // PEM text add up.
  if (config.ca_file.empty() && config.ca_pem.empty()) {
    if (SSL_CTX_set_default_verify_paths(impl.ctx) != 1)
      return TLSError("tls: load system roots: " + OpenSSLReason());
  }
  if (!config.ca_file.empty() &&
      SSL_CTX_load_verify_locations(impl.ctx, config.ca_file.c_str(), nullptr) != 1) {
    return TLSError(base::Sprintf("tls: load roots from %s: %s", config.ca_file, OpenSSLReason()));
  }
  if (!config.ca_pem.empty()) {
    X509_STORE* store = SSL_CTX_get_cert_store(impl.ctx);
    BIO* mem = BIO_new_mem_buf(config.ca_pem.data(), static_cast<int>(config.ca_pem.size()));
    int added = 0;
    // Runs until no further certificate can be read. The store takes its own reference, so each
    // one is freed here. Reaching the end of the text queues an error as well, which is why the
    // queue is cleared after the loop.
    while (X509* cert = PEM_read_bio_X509(mem, nullptr, nullptr, nullptr)) {
      if (X509_STORE_add_cert(store, cert) == 1) added++;
      X509_free(cert);
    }
    BIO_free(mem);
    ERR_clear_error();
    if (added == 0) return TLSError("tls: no certificate in the PEM roots");
  }
  if (!config.alpn.empty()) {
    // ALPN wants each name preceded by its length in one byte: "imap" becomes the byte 4 and then
    // the four letters. That is why empty names and those above 255 bytes are refused.
    std::string wire;
    for (const std::string& p : config.alpn) {
      if (p.empty() || p.size() > 255) return TLSError("tls: invalid ALPN protocol");
      wire += static_cast<char>(p.size());
      wire += p;
    }
    // Unlike the calls around it, this one returns 0 on success.
    if (SSL_CTX_set_alpn_protos(impl.ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned>(wire.size())) != 0)
      return TLSError("tls: set ALPN: " + OpenSSLReason());
  }
  impl.ssl = SSL_new(impl.ctx);
  if (!impl.ssl) return TLSError("tls: " + OpenSSLReason());
  if (IsIPAddress(config.server_name)) {
    // No SNI for addresses (RFC 6066); the certificate must name the address.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(impl.ssl), config.server_name.c_str());
  } else {
    SSL_set_tlsext_host_name(impl.ssl, config.server_name.c_str());
    // Refuses wildcards that cover part of a label, such as "w*.example.org"; "*.example.org"
    // still matches.
    SSL_set_hostflags(impl.ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(impl.ssl, config.server_name.c_str()) != 1)
      return TLSError("tls: set host name: " + OpenSSLReason());
  }
  BIO* bio = BIO_new(SocketBioMethod());
  // The BIO callbacks find the socket, replay bytes and errno slot through this pointer. Impl sits
  // on the heap, so the pointer stays valid when the owning unique_ptr moves.
  BIO_set_data(bio, &impl);
  // Passing one BIO for both directions hands over a single reference, which SSL_free releases.
  SSL_set_bio(impl.ssl, bio, bio);
  SSL_set_connect_state(impl.ssl);
  return conn;
}

namespace {

// Snapshot of one call: sys_errno is 0 if no system call failed, and reason is empty if OpenSSL
// queued no error.
struct SSLOutcome {
  int rc;
  int err;
  int sys_errno;
  std::string reason;
  long verify;
};

// Runs one OpenSSL call under the SSL lock and collects, before the lock is
// let go, what only stays true right after it: its error code, the errno our
// BIO saw and the thread's error queue.
template <class Call>
SSLOutcome CallSSL(TLSConn::Impl& impl, Call call) {
  SSLOutcome out{};
  std::lock_guard l(impl.ssl_mu);
  // SSL_get_error looks at this thread's queue too; a leftover entry would make a plain retry look
  // like a protocol failure.
  ERR_clear_error();
  impl.last_errno = 0;
  out.rc = call(impl.ssl);
  // Has to come before OpenSSLReason, which empties the queue that this call inspects.
  out.err = SSL_get_error(impl.ssl, out.rc);
  out.sys_errno = impl.last_errno;
  out.reason = OpenSSLReason();
  out.verify = SSL_get_verify_result(impl.ssl);
  return out;
}

// Waits out a handshake still running on another thread, then checks the
// connection is still usable for `op`.
Status AwaitHandshake(TCPConn& raw, TLSConn::Impl& impl, TCPConn::Side side, const char* op) {
  for (;;) {
    int hs = impl.handshake.load();
    if (hs == TLSConn::Impl::kPending) {
      // With no events this waits for a signal rather than for socket data, which belongs to the
      // thread running the handshake. The state is read afresh after each return.
      TRY(raw.WaitReady(side, 0, op));
      continue;
    }
    // A failed handshake is final: later reads and writes get the same stored error.
    if (hs == TLSConn::Impl::kFailed) return *impl.handshake_err;
    return raw.CheckLive(side, op);
  }
}

}  // namespace

// Repeats SSL_do_handshake until it succeeds or fails for good, and publishes the outcome in
// impl.handshake. Its waits, even those for incoming data, use the write side. That leaves the
// read side to a reader already waiting in AwaitHandshake, as each side allows one waiter, and
// puts the handshake under the write deadline.
Status TLSConn::Handshake() {
  Impl& impl = *impl_;
  auto fail = [&](Error err) -> Status {
    // The order matters: the error is stored before the state, so a thread that sees kFailed can
    // read it without a lock, and the reader is woken last, when both are in place.
    impl.handshake_err = err;
    impl.handshake.store(Impl::kFailed);
    raw_->Wake(TCPConn::Side::kRead);
    return err;
  };
  for (;;) {
    SSLOutcome out = CallSSL(impl, [](SSL* ssl) { return SSL_do_handshake(ssl); });
    if (out.rc == 1) {
      impl.handshake.store(Impl::kDone);
      raw_->Wake(TCPConn::Side::kRead);
      return base::Ok();
    }
    Status waited = base::Ok();
    if (out.err == SSL_ERROR_WANT_READ) {
      waited = raw_->WaitReady(TCPConn::Side::kWrite, POLLIN, "tls handshake");
    } else if (out.err == SSL_ERROR_WANT_WRITE) {
      waited = raw_->WaitReady(TCPConn::Side::kWrite, POLLOUT, "tls handshake");
    } else if (out.verify != X509_V_OK) {
      // Wraps ErrCertificateVerify so that callers can tell a rejected certificate from other
      // handshake failures.
      return fail(Error::Wrap(
          base::Sprintf("%s: x509: %s", ErrCertificateVerify.text(),
                        X509_verify_cert_error_string(out.verify)),
          {ErrCertificateVerify, Error::Typed("x509", base::NetError{false})}));
    } else if (raw_->Interrupted()) {
      // After Interrupted returned true CheckLive is sure to fail, as closed and cause are never
      // reset; taking its error is therefore valid.
      return fail(raw_->CheckLive(TCPConn::Side::kWrite, "tls handshake").error());
    } else if (out.sys_errno != 0) {
      return fail(raw_->ErrnoError("tls handshake", out.sys_errno));
    } else if (out.err == SSL_ERROR_ZERO_RETURN || (out.err == SSL_ERROR_SYSCALL && out.reason.empty())) {
      // Neither an errno nor a queued reason is left, so the peer simply ended the stream before
      // the handshake was complete.
      return fail(TLSError("tls: handshake: unexpected EOF"));
    } else {
      return fail(TLSError("tls: handshake: " + (out.reason.empty() ? std::string("failed") : out.reason)));
    }
    // A passed deadline or a cancellation also marks the handshake as failed; it cannot be
    // resumed.
    if (!waited) return fail(waited.error());
  }
}

// Returns the decrypted bytes of one successful SSL_read_ex, or 0 at the end of the stream.
Result<size_t> TLSConn::Read(std::span<char> buf) {
  Impl& impl = *impl_;
  for (;;) {
    TRY(AwaitHandshake(*raw_, impl, TCPConn::Side::kRead, "read"));
    size_t n = 0;
    SSLOutcome out = CallSSL(impl, [&](SSL* ssl) { return SSL_read_ex(ssl, buf.data(), buf.size(), &n); });
    if (out.rc == 1) return n;
    switch (out.err) {
      case SSL_ERROR_WANT_READ:
        TRY(raw_->WaitReady(TCPConn::Side::kRead, POLLIN, "read"));
        continue;
      case SSL_ERROR_WANT_WRITE:
        // Reading may require TLS to send something first. The reader then waits for room to send,
        // but still on the read side and under the read deadline.
        TRY(raw_->WaitReady(TCPConn::Side::kRead, POLLOUT, "read"));
        continue;
      case SSL_ERROR_ZERO_RETURN:
        // The shutdown made by Close or by a cancelled context also looks like an end of stream,
        // so that case is ruled out before 0 is returned.
        if (raw_->Interrupted()) return raw_->CheckLive(TCPConn::Side::kRead, "read").error();
        return size_t{0};
      default:
        if (raw_->Interrupted()) return raw_->CheckLive(TCPConn::Side::kRead, "read").error();
        if (out.sys_errno != 0) return raw_->ErrnoError("read", out.sys_errno);
        if (out.err == SSL_ERROR_SYSCALL && out.reason.empty()) return size_t{0};
        return TLSError("tls: read: " + (out.reason.empty() ? std::string("failed") : out.reason));
    }
  }
}

// Sends all of data, piece by piece. After a wait data is unchanged, so the repeated call offers
// the same bytes, as OpenSSL demands of a retried write.
Status TLSConn::Write(std::string_view data) {
  Impl& impl = *impl_;
  while (!data.empty()) {
    TRY(AwaitHandshake(*raw_, impl, TCPConn::Side::kWrite, "write"));
    size_t n = 0;
    SSLOutcome out = CallSSL(impl, [&](SSL* ssl) { return SSL_write_ex(ssl, data.data(), data.size(), &n); });
    if (out.rc == 1) {
      // If each call takes one full record of 16384 bytes, 40000 bytes go out as 16384, 16384 and
      // 7232.
      data.remove_prefix(n);
      continue;
    }
    switch (out.err) {
      case SSL_ERROR_WANT_READ:
        TRY(raw_->WaitReady(TCPConn::Side::kWrite, POLLIN, "write"));
        continue;
      case SSL_ERROR_WANT_WRITE:
        TRY(raw_->WaitReady(TCPConn::Side::kWrite, POLLOUT, "write"));
        continue;
      default:
        if (raw_->Interrupted()) return raw_->CheckLive(TCPConn::Side::kWrite, "write").error();
        if (out.sys_errno != 0) return raw_->ErrnoError("write", out.sys_errno);
        return TLSError("tls: write: " + (out.reason.empty() ? std::string("failed") : out.reason));
    }
  }
  return base::Ok();
}

Result<std::unique_ptr<TLSConn>> DialTLS(const base::Context& ctx, std::string_view address,
                                         TLSConfig config, Clock::duration timeout) {
  auto [host, port] = TRY(SplitHostPort(address));
  // The certificate is checked against the dialed host unless another name was configured.
  // SplitHostPort has removed any brackets, so an IPv6 literal is recognized as an address.
  if (config.server_name.empty()) config.server_name = host;
  // Taken before dialing so that one limit spans both phases: with a 30 s timeout and 12 s spent
  // connecting, the handshake has 18 s left.
  auto start = Clock::now();
  std::shared_ptr<TCPConn> raw = TRY(DialTCP(ctx, address, timeout));
  auto conn = TRY(TLSConn::Client(raw, config));
  // The dial's time-out and context cover the handshake too.
  raw->Watch(ctx);
  // Handshake waits on the write side, so this is the deadline that bounds it.
  raw->SetWriteDeadline(timeout > Clock::duration::zero() ? Deadline(start + timeout) : std::nullopt);
  Status hs = conn->Handshake();
  // Cleared whatever the outcome; a deadline left in place would make writes fail once the dial's
  // time had run out. Unwatch likewise keeps a later end of ctx from cutting off the finished
  // connection.
  raw->SetWriteDeadline(std::nullopt);
  raw->Unwatch();
  if (!hs) return hs.error();
  return conn;
}

}  // namespace varlo::netconn
