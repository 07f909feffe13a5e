// Throwaway SMTP servers on 127.0.0.1 for tests.
//
// FaultServer runs fault-smtpd.py (aiosmtpd, beside this file): implicit TLS
// or STARTTLS with a test CA, one user, and scripted faults (see the script).
// It records every accepted message and every command line. The destructor
// stops it and removes its directory.
//
// Thread-safety: a server is used by one test; accessors are constant after
// Start, Messages and Commands read the files afresh.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "dovecot/dovecot.h"
#include "internal/base/error.h"

namespace varlo::smtptest {

// Debian's aiosmtpd is not on this machine; tests skip with this text.
inline const base::Error ErrNotInstalled = base::Error::New("python3-aiosmtpd is not installed");

struct FaultOptions {
  std::string mode = "tls";  // "tls" or "starttls"
  std::vector<std::string> faults;
  std::string user = "tester";
  std::string password = "secret";
};

// One message the server accepted.
struct Received {
  std::string mail_from;
  std::vector<std::string> mail_options;
  std::vector<std::string> rcpt_tos;
  std::string data;  // as received, dot-stuffing undone
};

class FaultServer {
 public:
  static base::Result<std::unique_ptr<FaultServer>> Start(const FaultOptions& options = {});
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  int port() const { return port_; }
  const std::string& ca_file() const { return ca_->ca_file; }
  const std::string& ca_pem() const { return ca_->ca_pem; }
  std::vector<Received> Messages() const;
  // Command lines as received (EHLO, HELO, AUTH, MAIL, RCPT, STARTTLS, QUIT).
  std::vector<std::string> Commands() const;

 private:
  FaultServer() = default;
  // One test CA per process: making one costs a key generation.
  std::shared_ptr<dovecottest::TestCA> ca_;
  std::string dir_;
  int port_ = 0;
  int pid_ = 0;
};

// Postfix is not on this machine; tests skip with this text.
inline const base::Error ErrPostfixNotInstalled = base::Error::New("postfix is not installed");

// A real Postfix taking submissions (implicit TLS on port(), STARTTLS on
// starttls_port(), logins checked by the Dovecot) and delivering mail for
// example.test into that Dovecot over LMTP. The Dovecot must have been
// started with Options::delivery and must outlive this server.
class Postfix {
 public:
  static base::Result<std::unique_ptr<Postfix>> Start(const dovecottest::Server& dovecot);
  ~Postfix();
  Postfix(const Postfix&) = delete;
  Postfix& operator=(const Postfix&) = delete;

  int port() const { return port_; }
  int starttls_port() const { return starttls_port_; }
  std::string Log() const;
  // No message waits in the queue: everything taken was delivered (or
  // bounced).
  bool QueueEmpty() const;

 private:
  Postfix() = default;
  std::string dir_;
  int port_ = 0;
  int starttls_port_ = 0;
};

}  // namespace varlo::smtptest
