// The desktop program's end of the agent socket.
//
// Start takes the profile's agent lock, makes sure no other process
// answers on the socket, replaces a file left by a crashed run, listens
// (the socket file 0600 inside the 0700 data directory) and serves in the
// background: one task accepts, one task per connection refuses peers of
// another user, reads one request line, checks the protocol number, the
// method and the gate in that order, runs the handler and writes one answer
// line. Every connection, reading included, ends at the request time-out
// from its acceptance; the handler's context has the same deadline.
//
// What a local process can make the server hold is bounded: at most
// MaxConnections connections are served at once, and one that sends
// nothing for IdleTimeout while its request is read is answered and closed.
// A connection over the cap, or one whose task cannot start or whose
// memory cannot be had (no memory or threads left), is answered
// "rate_limited" and closed; the server goes on serving the others.
//
// The lock ("agent.sock.lock" beside the socket, held with flock from
// before the probe until Close) makes probing, removing and listening one
// step between processes, so two programs starting together cannot delete
// each other's live socket.
//
// Thread-safety: Close and CloseConnections may be called from any thread,
// also concurrently. The mutex guards only the set of open connections and
// the closed flag and is never held across reading, writing or a handler.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/agentserver/conn.h"
#include "internal/agentserver/gate.h"
#include "internal/agentserver/workers.h"
#include "internal/base/error.h"
#include "internal/localstorage/files.h"

namespace varlo::agentserver {

inline const base::Error ErrAlreadyServing =
    base::Error::New("another Varlo process is serving agent requests for this profile");

inline constexpr std::chrono::seconds kDefaultRequestTimeout{75};
// Local agents send one request per connection, a few at a time.
inline constexpr size_t kDefaultMaxConnections = 32;
inline constexpr std::chrono::seconds kDefaultIdleTimeout{10};
// A cancelled handler ends within a second; quitting does not wait longer.
inline constexpr std::chrono::seconds kDefaultCloseWait{1};

struct Config {
  std::string SocketPath;
  std::string AppVersion;  // written into every answer
  agentserver::Handlers Handlers;
  agentserver::Gate Gate;                      // may be empty
  std::chrono::nanoseconds RequestTimeout{0};  // 0: 75 seconds
  size_t MaxConnections = 0;                   // 0: kDefaultMaxConnections
  std::chrono::nanoseconds IdleTimeout{0};     // 0: kDefaultIdleTimeout
  // Starts the connection tasks' threads; empty: std::thread.
  ThreadStarter StartThread;
  // A connection's read buffer of that many bytes, or null when memory is
  // short; empty: the heap's.
  std::function<std::unique_ptr<char[]>(size_t)> AllocateBuffer;
  // How long Close waits for handlers once their contexts are cancelled;
  // 0: kDefaultCloseWait.
  std::chrono::nanoseconds CloseWait{0};
};

class Server {
 public:
  // Serves in the background before it returns. ErrAlreadyServing when
  // another process holds the profile's agent lock or answers on the
  // socket; otherwise "remove stale agent socket: %w", "listen on agent
  // socket: %w", "restrict agent socket: %w" or a failure to open or lock
  // the lock file.
  static base::Result<std::unique_ptr<Server>> Start(Config config);

  // Closes the server if that has not happened yet.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stops for good: stops listening, closes every connection, cancels the
  // handlers' contexts and waits for the accept task and, at most
  // CloseWait, for every connection task; removes the socket file and
  // releases the lock. A handler that has not ended by then fails Close
  // with "agent requests still running after %v: count=%d" (destroying
  // the server waits for it). A second call returns no error.
  base::Status Close();

  // Closes every open connection and keeps listening: their answers can no
  // longer be written.
  void CloseConnections();

 private:
  Server(Config config, int listen_fd, int wake_fd, localstorage::File lock);
  void acceptLoop();
  void serve(UnixConn& conn, std::chrono::steady_clock::time_point accepted);
  // Reads the request, runs its checks in their fixed order and then its
  // handler, until `deadline`: the answer goes into `response` (the result,
  // encoded, into `result_text`), and `token` names the request in the log.
  void handleRequest(UnixConn& conn, std::chrono::steady_clock::time_point deadline,
                     agentapi::Response& response, std::string& token,
                     std::optional<std::string>& result_text);
  // Answers "rate_limited" without reading the request, and closes.
  void turnAway(UnixConn& conn, std::chrono::steady_clock::time_point accepted,
                std::string_view token);
  // The same answer for when memory ran out: written from a line made at
  // start, without allocating.
  void turnAwayBare(int fd);
  void removeConn(uint64_t id);

  Config config_;
  std::string busy_line_;  // the "rate_limited" answer, made at start
  std::thread acceptor_;
  int listen_fd_;
  int wake_fd_;  // wakes the accept task at Close
  localstorage::File lock_;
  std::mutex mu_;
  bool closed_ = false;
  uint64_t next_id_ = 0;
  std::map<uint64_t, std::shared_ptr<UnixConn>> conns_;
  // The parent of every handler's context: Close cancels it, so a handler
  // waiting (a send's wait for its outcome, the limiter) ends at once
  // instead of holding the program's shutdown until its deadline.
  base::Context serving_ = base::Context::Background();
  base::CancelFunc stop_serving_;
  Workers tasks_{
      std::chrono::seconds(10),
      config_.StartThread};  // the connection tasks; last, so destroyed (and waited for) first
};

// The desktop program's start of its agent server for the profile whose
// data directory is `data_dir`, with the build's version in every answer
// and a request time-out of 75 seconds. On any failure it logs and returns
// nullptr: that run has no agent server ("resolve agent socket" when the
// path is too long, "agent server not started: another process serves
// this profile", else "start agent server").
std::unique_ptr<Server> startAgentServer(std::string_view data_dir, Handlers handlers, Gate gate);

// True when the peer of the Unix-domain connection `fd` runs as this
// program's real user. Anything that cannot be checked is refused.
bool peerIsCurrentUser(int fd);

// The agent error to answer with: the agent error in the chain of `err`
// unchanged, else (logged as a failure of "agent <method>") "internal".
agentapi::Error toAgentError(std::string_view method, const base::Error& err);

}  // namespace varlo::agentserver
