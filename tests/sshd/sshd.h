// Real network peers for the tunnel and proxy tests, all on 127.0.0.1:
// an OpenSSH server with a throwaway host key (start-sshd.sh), an ssh-agent
// with or without the client key, and a microsocks SOCKS5 proxy. Each
// destructor stops its process and removes its files.
//
// Thread-safety: used by one test; accessors are constant after Start.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace varlo::sshtest {

// The program is not on this machine; tests skip with this text.
inline const base::Error ErrNotInstalled =
    base::Error::New("sshd, ssh-agent or microsocks is not installed");

// A background process started by a test, stopped with TERM (then KILL).
class Process {
 public:
  static base::Result<std::unique_ptr<Process>> Spawn(const std::vector<std::string>& argv);
  ~Process();
  pid_t pid() const { return pid_; }
  // SIGSTOP / SIGCONT: a peer that stops answering without closing.
  void Pause();
  void Resume();
  // Stops it now (TERM, then KILL) and reaps it.
  void Stop();

 private:
  pid_t pid_ = -1;
};

class Server {
 public:
  static base::Result<std::unique_ptr<Server>> Start();
  ~Server();
  int port() const { return port_; }
  const std::string& user() const { return user_; }
  const std::string& dir() const { return dir_; }
  const std::string& client_key() const { return client_key_; }
  // The server's public host key line ("ssh-ed25519 AAAA… comment").
  const std::string& host_key() const { return host_key_; }
  // The processes serving open connections stop (SIGSTOP) and go on: the
  // connections stay open but nothing answers.
  void Pause();
  void Resume();
  // Ends every open connection (the listener stays).
  void DropConnections();
  // Ends the listener and every connection it serves.
  void Kill();
  std::string Log() const;

  // known_hosts files in the server's folder: the real key for
  // "[127.0.0.1]:port" (hashed with ssh-keygen -H when asked), or another
  // key for it.
  base::Result<std::string> KnownHosts(bool hashed) const;
  base::Result<std::string> WrongKnownHosts() const;

 private:
  Server() = default;
  std::vector<pid_t> Sessions() const;
  int port_ = 0;
  pid_t pid_ = -1;
  std::string user_, dir_, client_key_, host_key_, log_file_;
};

// ssh-agent -D on a socket in a fresh folder, holding the client key when
// one is given.
class Agent {
 public:
  static base::Result<std::unique_ptr<Agent>> Start(const std::string& key_file);
  ~Agent();
  const std::string& socket() const { return socket_; }

 private:
  Agent() = default;
  std::string dir_, socket_;
  std::unique_ptr<Process> proc_;
};

// microsocks on 127.0.0.1 (or the given address) at a free port.
class Socks {
 public:
  static base::Result<std::unique_ptr<Socks>> Start(const std::string& listen = "127.0.0.1");
  int port() const { return port_; }

 private:
  Socks() = default;
  int port_ = 0;
  std::unique_ptr<Process> proc_;
};

}  // namespace varlo::sshtest
