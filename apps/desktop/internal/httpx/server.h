// An HTTP server on the loopback interface, run on a task of its own: the
// sign-in's redirect target, and the fake services of tests. Routes are
// added to server() before Start(); it listens on 127.0.0.1 at a port the
// system picks.
//
// Thread-safety: handlers run on the server's threads; Start and Stop
// belong to the owner's thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/error.h"

// Declared only: most includers hold a server and never add a route, so only
// those that do include <httplib.h>.
namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace varlo::httpx {

class LoopbackServer {
 public:
  // Binds at once; bound() tells whether that worked.
  LoopbackServer();
  // Stops, as Stop().
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  bool bound() const { return port_ > 0; }
  int port() const { return port_; }
  httplib::Server& server() { return *server_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string URL(std::string_view path = "") const;

  void Start();
  // Stops listening, lets running handlers finish (each connection's reads
  // and writes are bounded by the server's time-outs) and joins the task.
  void Stop();

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  int port_ = 0;
};

}  // namespace varlo::httpx
