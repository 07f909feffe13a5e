// TLS client connections over a TCPConn (OpenSSL).
//
// The peer is always verified: its certificate chain against the configured
// roots, and its name (DNS name with SNI, or IP address) against the
// certificate. There is no switch to turn that off; tests trust a test CA
// through `ca_file` or `ca_pem` instead.
//
// Thread-safety: as Conn. OpenSSL objects are not safe for concurrent use, so
// every call into the SSL object happens under one mutex that is never held
// while waiting for the socket; a reader thread and a writer thread can
// therefore use the connection at the same time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/netconn/conn.h"
#include "internal/netconn/tcp.h"

namespace varlo::netconn {

// The certificate chain or host name did not verify.
inline const base::Error ErrCertificateVerify =
    base::Error::New("tls: failed to verify certificate");

struct TLSConfig {
  // Name checked against the certificate: a host name (also sent as SNI) or
  // an IP address. Required.
  std::string server_name;
  // ALPN protocols offered, in order of preference; none when empty.
  std::vector<std::string> alpn;
  // Trusted roots: a PEM file and/or PEM text. When both are empty the
  // system's roots are used.
  std::string ca_file;
  std::string ca_pem;
};

class TLSConn final : public Conn {
 public:
  // Wraps `raw` without touching the network. `replay` holds bytes that were
  // already received from the peer and belong to the TLS stream (read
  // before anything else). Fails only on a bad configuration.
  static base::Result<std::unique_ptr<TLSConn>> Client(std::shared_ptr<TCPConn> raw,
                                                       const TLSConfig& config,
                                                       std::string replay = {});
  ~TLSConn() override;

  // Runs the client handshake. Its waits use the write side of the raw
  // connection (the write deadline bounds the whole handshake, and Close or
  // a watched context interrupts it). Until it ends, Read waits; after a
  // failed handshake Read and Write give the handshake's error.
  base::Status Handshake();

  base::Result<size_t> Read(std::span<char> buf) override;
  base::Status Write(std::string_view data) override;
  void SetReadDeadline(Deadline when) override { raw_->SetReadDeadline(when); }
  void SetWriteDeadline(Deadline when) override { raw_->SetWriteDeadline(when); }
  base::Status Close() override { return raw_->Close(); }
  void Watch(const base::Context& ctx) override { raw_->Watch(ctx); }
  std::string LocalAddr() const override { return raw_->LocalAddr(); }
  std::string RemoteAddr() const override { return raw_->RemoteAddr(); }

  const std::shared_ptr<TCPConn>& raw() const { return raw_; }

  struct Impl;

 private:
  explicit TLSConn(std::shared_ptr<TCPConn> raw);
  std::shared_ptr<TCPConn> raw_;
  std::unique_ptr<Impl> impl_;
};

// Dials `address` and completes a TLS handshake, both within `timeout` and
// until `ctx` ends. An empty config.server_name is taken from the address.
base::Result<std::unique_ptr<TLSConn>> DialTLS(const base::Context& ctx, std::string_view address,
                                               TLSConfig config,
                                               std::chrono::steady_clock::duration timeout);

}  // namespace varlo::netconn
