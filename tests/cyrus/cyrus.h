// A throwaway Cyrus IMAP server with its JMAP service on 127.0.0.1 for
// tests, with an SMTP sink that receives what EmailSubmission sends.
//
// Server::Start runs start-cyrus.sh (beside this file) in a fresh temporary
// directory: the Cyrus binaries unpacked by fetch-cyrus.sh (scripts/deps
// runs it), its own configuration, spool and free high ports. Every user
// gets an INBOX with Drafts, Sent, Trash, Junk and Archive and a bearer
// token (a JSON Web Token Cyrus checks). The destructor stops both servers
// and removes the directory.
//
// Thread-safety: a Server is used by one test suite; its accessors are
// constant after Start, Submitted reads the sink's files.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace varlo::cyrustest {

// The unpacked Cyrus is not on this machine; tests skip with this text.
inline const base::Error ErrNotInstalled =
    base::Error::New("cyrus is not unpacked (run scripts/deps or tests/cyrus/fetch-cyrus.sh)");

// One message the SMTP sink received.
struct Submitted {
  std::string mailFrom;
  std::vector<std::string> rcptTo;
  std::string data;
};

class Server {
 public:
  static base::Result<std::unique_ptr<Server>> Start(const std::vector<std::string>& users);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const std::string& sessionURL() const { return sessionURL_; }
  // The bearer token of `user` ("" for an unknown user).
  std::string Token(const std::string& user) const;
  // What the sink has received so far, in arrival order.
  std::vector<Submitted> Received() const;

 private:
  Server() = default;
  std::string dir_;
  std::string sessionURL_;
  std::string sinkDir_;
  std::map<std::string, std::string> tokens_;
};

}  // namespace varlo::cyrustest
