/*
 * Plays the server side of a connection on loopback TCP, plain or TLS, by running a script
 * supplied by the test. Start binds a port and launches a thread that accepts the connections and
 * gives the script a Peer for each. Reads go through Fill into buf_, from which the line and byte
 * readers take their share. Mismatches do not stop the script; they are gathered under mu_, and
 * Failures returns them once the accept thread has ended.
 */
#include "imapfake/fake.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "internal/base/format.h"

namespace varlo::imapfake {

struct Peer::TLS {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  ~TLS() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
  }
};

void Peer::Fail(std::string what) { server_->AddFailure(std::move(what)); }

// One write may take fewer bytes than offered, so the loop drops what was accepted and sends the
// rest.
void Peer::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n;
    if (tls_) {
      n = SSL_write(tls_->ssl, bytes.data(), static_cast<int>(bytes.size()));
      if (n <= 0) {
        Fail("tls write failed");
        return;
      }
    } else {
      n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        // The client may legitimately have gone; tests check what it saw.
        return;
      }
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// False covers a close, an error and a timeout alike. The plain path waits in poll; the TLS path
// relies on the receive timeout set in Run, because SSL_read may hold decrypted bytes that poll on
// the socket cannot see.
bool Peer::Fill() {
  char tmp[4096];
  ssize_t n;
  if (tls_) {
    n = SSL_read(tls_->ssl, tmp, sizeof tmp);
  } else {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, server_->session_wait_ * 1000) <= 0) return false;
    n = ::recv(fd_, tmp, sizeof tmp, 0);
  }
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

// Bytes after the line end stay in buf_ for the next read. An empty result can be a blank line or
// a failure that has been recorded.
std::string Peer::ReadLine() {
  for (;;) {
    size_t pos = buf_.find("\r\n");
    if (pos != std::string::npos) {
      std::string line = buf_.substr(0, pos);
      buf_.erase(0, pos + 2);
      return line;
    }
    if (!Fill()) {
      Fail(base::Sprintf("connection ended while reading a line (have %q)", buf_));
      return "";
    }
  }
}

// Unlike ReadLine, treats an end between two lines as normal and records a failure only when part
// of a line is left over.
bool Peer::NextLine(std::string* line) {
  for (;;) {
    size_t pos = buf_.find("\r\n");
    if (pos != std::string::npos) {
      *line = buf_.substr(0, pos);
      buf_.erase(0, pos + 2);
      return true;
    }
    if (!Fill()) {
      if (!buf_.empty()) Fail(base::Sprintf("connection ended inside a line (have %q)", buf_));
      return false;
    }
  }
}

void Peer::Expect(std::string_view line) {
  std::string got = ReadLine();
  if (got != line) Fail(base::Sprintf("expected %q, got %q", line, got));
}

std::string Peer::ReadN(size_t n) {
  while (buf_.size() < n) {
    if (!Fill()) {
      Fail(base::Sprintf("connection ended after %d of %d bytes", buf_.size(), n));
      return "";
    }
  }
  std::string out = buf_.substr(0, n);
  buf_.erase(0, n);
  return out;
}

void Peer::ExpectClose() {
  if (!buf_.empty() || Fill()) Fail(base::Sprintf("expected close, got %q", buf_));
}

bool Peer::StartTLS() {
  if (!server_->certs_) {
    Fail("StartTLS without certificates");
    return false;
  }
  // Bytes already in buf_ would be lost to the handshake, since OpenSSL reads from the socket
  // itself. The failure is recorded and the handshake still goes ahead.
  if (!buf_.empty()) Fail(base::Sprintf("bytes before the TLS handshake: %q", buf_));
  auto tls = std::make_shared<TLS>();
  tls->ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_chain_file(tls->ctx, server_->certs_->cert_file.c_str());
  SSL_CTX_use_PrivateKey_file(tls->ctx, server_->certs_->key_file.c_str(), SSL_FILETYPE_PEM);
  tls->ssl = SSL_new(tls->ctx);
  SSL_set_fd(tls->ssl, fd_);
  if (SSL_accept(tls->ssl) != 1) {
    ERR_clear_error();
    return false;  // a client that refuses us is what some tests want
  }
  // Set only after a successful handshake, because Send and Fill choose the TLS path by this
  // pointer.
  tls_ = std::move(tls);
  return true;
}

// Ends the traffic but keeps the descriptor open; Run closes it after the Peer is gone.
void Peer::Close() {
  if (fd_ >= 0) {
    if (tls_) SSL_shutdown(tls_->ssl);
    ::shutdown(fd_, SHUT_RDWR);
  }
}

base::Result<std::unique_ptr<Server>> Server::Start(std::function<void(Peer&)> script,
                                                    std::optional<Certs> certs, bool implicit_tls,
                                                    int connections, bool concurrent,
                                                    int session_wait) {
  // OpenSSL writes to the socket with write(2): a client that hangs up in
  // the middle of a handshake must not kill the test process.
  signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<Server> s(new Server);
  s->script_ = std::move(script);
  s->certs_ = std::move(certs);
  s->implicit_tls_ = implicit_tls;
  s->concurrent_ = concurrent;
  s->session_wait_ = session_wait;
  s->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one and getsockname reads it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (s->listen_fd_ < 0 || bind(s->listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      listen(s->listen_fd_, 4) != 0 ||
      getsockname(s->listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return base::Error::New(std::string("imapfake: listen: ") + std::strerror(errno));
  }
  s->port_ = ntohs(addr.sin_port);
  // The thread starts last, when the fields it reads are set. The raw pointer stays valid because
  // the destructor joins the thread.
  s->thread_ = std::thread([srv = s.get(), connections] { srv->Run(connections); });
  return s;
}

void Server::Run(int connections) {
  // Joins the session threads on every way out of Run, so joining thread_ also waits for them.
  struct joinSessions {
    std::vector<std::thread>& sessions;
    ~joinSessions() {
      for (auto& t : sessions) t.join();
    }
  } join{sessions_};
  for (int i = 0; i < connections; i++) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) {
      AddFailure("no connection within 10 seconds");
      return;
    }
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      AddFailure("accept failed");
      return;
    }
    timeval tv{session_wait_, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // Answers go out in pieces; without this each waits for a delayed ACK.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto serve = [this, fd] {
      {
        // The inner block destroys the Peer, and the TLS state it holds, before the descriptor is
        // closed.
        Peer peer(this, fd);
        if (!implicit_tls_ || peer.StartTLS()) script_(peer);
        peer.Close();
      }
      ::close(fd);
    };
    if (concurrent_) {
      sessions_.emplace_back(serve);
    } else {
      // Without concurrency the script runs on the accept thread, so the next connection waits
      // until this one ends.
      serve();
    }
  }
}

void Server::AddFailure(std::string what) {
  std::lock_guard l(mu_);
  failures_.push_back(std::move(what));
}

std::string Server::Address() const { return base::Sprintf("127.0.0.1:%d", port_); }

std::vector<std::string> Server::Failures() {
  // Joined before taking mu_, since the running sessions need that lock to record their failures.
  if (thread_.joinable()) thread_.join();
  std::lock_guard l(mu_);
  return failures_;
}

Server::~Server() {
  // Run still polls the listening socket until it ends, so the join comes before the close.
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

}  // namespace varlo::imapfake
