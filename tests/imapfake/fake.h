// A scripted IMAP peer on a loopback listener, for what a real server will
// not do (refused greetings, PREAUTH before STARTTLS, bytes injected after
// the STARTTLS OK, stray continuations, connections cut inside a literal,
// malformed answers).
//
// A test gives a script: a function that runs on the server's own thread with
// the accepted connection and plays both sides' lines in order (Expect what
// the client must write, Send what the server answers). Mismatches are
// collected and reported by Failures(); nothing is asserted on the server
// thread. Every blocking step gives up after 10 seconds (a session's, after
// the session_wait it was started with) so a broken client
// cannot hang a test.
//
// Thread-safety: Start, Address, Wait and Failures are for the test thread;
// Peer belongs to the script thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/error.h"

namespace varlo::imapfake {

class Server;

class Peer {
 public:
  // Writes exactly these bytes (no line end added).
  void Send(std::string_view bytes);
  // Reads one line and gives it without its CRLF; empty on failure (and the
  // failure is recorded).
  std::string ReadLine();
  // Like ReadLine, but the client closing between lines is no failure:
  // false then.
  bool NextLine(std::string* line);
  // Reads one line and records a failure unless it equals `line` (without
  // CRLF).
  void Expect(std::string_view line);
  // Reads exactly n bytes.
  std::string ReadN(size_t n);
  // Waits until the client closes its side; records a failure when more
  // bytes arrive first.
  void ExpectClose();
  // Server side of a TLS handshake with the test certificate.
  bool StartTLS();
  // Closes the connection now (the script may end without it).
  void Close();
  void Fail(std::string what);

 private:
  friend class Server;
  explicit Peer(Server* server, int fd) : server_(server), fd_(fd) {}
  bool Fill();
  Server* server_;
  int fd_;
  struct TLS;
  std::shared_ptr<TLS> tls_;
  std::string buf_;
};

class Server {
 public:
  struct Certs {
    std::string cert_file, key_file;
  };
  // Listens on 127.0.0.1 and serves `connections` connections one after
  // another, each with `script` (with `concurrent`, each on a thread of its
  // own as it comes; the script then guards what it shares). With
  // `implicit_tls`, each connection starts with a TLS handshake. A session
  // ends once a read or write has waited `session_wait` seconds.
  static base::Result<std::unique_ptr<Server>> Start(std::function<void(Peer&)> script,
                                                     std::optional<Certs> certs = std::nullopt,
                                                     bool implicit_tls = false, int connections = 1,
                                                     bool concurrent = false, int session_wait = 10);
  ~Server();

  std::string Address() const;
  // Waits until every script has ended and gives the collected failures.
  std::vector<std::string> Failures();

 private:
  friend class Peer;
  Server() = default;
  void Run(int connections);
  void AddFailure(std::string what);

  int listen_fd_ = -1;
  int port_ = 0;
  std::function<void(Peer&)> script_;
  std::optional<Certs> certs_;
  bool implicit_tls_ = false;
  bool concurrent_ = false;
  int session_wait_ = 10;
  std::thread thread_;
  std::vector<std::thread> sessions_;  // Run's own
  std::mutex mu_;
  std::vector<std::string> failures_;
};

}  // namespace varlo::imapfake
