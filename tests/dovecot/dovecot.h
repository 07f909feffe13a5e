// A throwaway Dovecot IMAP server on 127.0.0.1 for tests.
//
// Server::Start runs start-dovecot.sh (beside this file) in a fresh temporary
// directory: its own base, state and mail directories, passwd-file users,
// free high ports for IMAP (plain and STARTTLS) and IMAPS, and a test CA
// whose server certificate names localhost and 127.0.0.1. The destructor
// stops the server (TERM to its master pid) and removes the directory.
//
// Thread-safety: a Server is used by one test; its accessors are constant
// after Start.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace varlo::dovecottest {

// The dovecot binary is not on this machine; tests skip with this text.
inline const base::Error ErrNotInstalled = base::Error::New("dovecot is not installed");

struct Options {
  // User names and passwords; the default is one user "tester"/"secret".
  std::vector<std::pair<std::string, std::string>> users = {{"tester", "secret"}};
  // When not empty, replaces the IMAP capability list after login
  // (imap_capability), to exercise a client's fallbacks.
  std::string capability;
  // Enables the ACL, QUOTA (10 MiB of storage per user) and METADATA
  // plugins.
  bool extensions = false;
  // One namespace with the prefix "INBOX." and the separator ".".
  bool inbox_prefix = false;
  // No special-use attributes and no mailbox made in advance.
  bool no_special_use = false;
  // Also serves LMTP and the authentication service on loopback, so that an
  // SMTP server can deliver into it and check logins against it.
  bool delivery = false;
};

class Server {
 public:
  static base::Result<std::unique_ptr<Server>> Start(const Options& options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const std::string& host() const { return host_; }
  int imap_port() const { return imap_port_; }
  int imaps_port() const { return imaps_port_; }
  // With Options::delivery: the LMTP and the authentication-service ports.
  int lmtp_port() const { return lmtp_port_; }
  int auth_port() const { return auth_port_; }
  // "127.0.0.1:PORT" of the plain/STARTTLS and of the implicit-TLS listener.
  std::string ImapAddress() const;
  std::string ImapsAddress() const;
  // The test CA that signed the server certificate: a PEM file and its text.
  const std::string& ca_file() const { return ca_file_; }
  const std::string& ca_pem() const { return ca_pem_; }
  const std::string& dir() const { return dir_; }
  const std::vector<std::pair<std::string, std::string>>& users() const { return users_; }
  // The server's log so far (for failure messages).
  std::string Log() const;

  // Puts `message` (RFC 5322 text) into `mailbox` of `user` by writing the
  // maildir directly, creating the mailbox when it does not exist ("INBOX",
  // or a name with "/" as separator). Dovecot sees it at its next look.
  base::Status Deliver(const std::string& user, const std::string& mailbox,
                       const std::string& message);

 private:
  Server() = default;
  std::string host_ = "127.0.0.1";
  int imap_port_ = 0;
  int imaps_port_ = 0;
  int lmtp_port_ = 0;
  int auth_port_ = 0;
  std::string ca_file_, ca_pem_, dir_, log_file_;
  std::vector<std::pair<std::string, std::string>> users_;
};

// A test CA and a server certificate naming localhost and 127.0.0.1, made by
// make-test-ca.sh in a temporary directory that the destructor removes.
struct TestCA {
  std::string dir;
  std::string ca_file, ca_pem;
  std::string cert_file, key_file;
  TestCA() = default;
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;
  ~TestCA();
};
base::Result<std::unique_ptr<TestCA>> MakeTestCA();

// The KEY=VALUE lines of a start script's output; other lines are skipped.
std::map<std::string, std::string> ParseKeyValues(const std::string& out);

// Runs argv (no shell) and gives (exit status, standard output). Standard
// error goes to the test's own.
base::Result<std::pair<int, std::string>> RunProcess(const std::vector<std::string>& argv);

}  // namespace varlo::dovecottest
