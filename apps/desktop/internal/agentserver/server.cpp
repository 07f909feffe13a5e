#include "internal/agentserver/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <tuple>

#include "internal/agentapi/line.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/syserr.h"
#include "internal/localstorage/files.h"
#include "internal/logging/logging.h"
#include "internal/version/version.h"

namespace varlo::agentserver {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kAcceptRetryPause{100};

base::Result<sockaddr_un> unixAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return base::MakePathError("bind", path, ENAMETOOLONG);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// True when something listens on the socket. A connection refused, or no
// file, means nobody does. A Unix-domain connect does not wait (a full
// backlog answers at once, and means a listener), so the one-second bound
// of the probe is never reached.
bool answering(const std::string& path) {
  auto addr = unixAddress(path);
  if (!addr) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  int err = errno;
  ::close(fd);
  return rc == 0 || err == EAGAIN || err == EINPROGRESS;
}

base::Result<int> listenUnix(const std::string& path) {
  sockaddr_un addr = TRY(unixAddress(path));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::MakePathError("socket", path, errno);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return base::MakePathError("listen", path, err);
  }
  return fd;
}

// Waits up to `d` for the wake descriptor; true when it fired.
bool waitWake(int wake_fd, std::chrono::milliseconds d) {
  pollfd p{wake_fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(d.count())) > 0;
}

// "internal" with the message, for answers that cannot be made otherwise.
agentapi::Error internalError(std::string message) {
  return {std::string(agentapi::kCodeInternal), std::move(message), 0};
}

// The answer when there is no room for a request: no task, thread or
// memory left for it.
agentapi::Error busyError() {
  return {std::string(agentapi::kCodeRateLimited),
          "Varlo is busy with other agent requests. Try again shortly.", 1};
}

// The answer line without a result, or nullopt when it cannot be encoded.
std::optional<std::string> encodeResponse(const agentapi::Response& r) {
  try {
    return base::EncodeJSON(agentapi::Json(r));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The answer line, newline included. The result is spliced in as encoded,
// after the other keys, so a large result is not encoded twice; an answer
// that cannot be encoded becomes "internal".
std::string responseLine(const agentapi::Response& response,
                         std::optional<std::string> result_text) {
  std::optional<std::string> line = encodeResponse(response);
  if (!line) {
    logging::Error("agent response encode", base::Error::New("unencodable response"));
    agentapi::Response fallback;
    fallback.Error = internalError("Varlo could not encode its response.");
    line = base::EncodeJSON(agentapi::Json(fallback));
    result_text.reset();
  }
  if (result_text) {
    line->pop_back();  // the closing brace
    line->append(",\"result\":");
    line->append(*result_text);
    line->push_back('}');
  }
  line->push_back('\n');
  return std::move(*line);
}

}  // namespace

agentapi::Error toAgentError(std::string_view method, const base::Error& err) {
  if (const agentapi::Error* e = agentapi::AsError(err)) return *e;
  logging::Error(base::Sprintf("agent %s", method), err);
  return internalError("Varlo could not complete the request. Details are in Varlo's log.");
}

std::unique_ptr<Server> startAgentServer(std::string_view data_dir, Handlers handlers, Gate gate) {
  auto path = agentapi::SocketPath(data_dir);
  if (!path) {
    logging::Error("resolve agent socket", path.error());
    return nullptr;
  }
  auto server = Server::Start(
      {std::move(*path), version::Current(), std::move(handlers), std::move(gate), {}});
  if (!server) {
    if (base::Is(server.error(), ErrAlreadyServing)) {
      logging::Print("agent server not started: another process serves this profile");
    } else {
      logging::Error("start agent server", server.error());
    }
    return nullptr;
  }
  return std::move(*server);
}

base::Result<std::unique_ptr<Server>> Server::Start(Config config) {
  if (config.RequestTimeout <= std::chrono::nanoseconds::zero()) {
    config.RequestTimeout = kDefaultRequestTimeout;
  }
  if (config.MaxConnections == 0) config.MaxConnections = kDefaultMaxConnections;
  if (config.CloseWait <= std::chrono::nanoseconds::zero()) config.CloseWait = kDefaultCloseWait;
  if (!config.AllocateBuffer) {
    config.AllocateBuffer = [](size_t n) {
      return std::unique_ptr<char[]>(new (std::nothrow) char[n]);
    };
  }
  if (config.IdleTimeout <= std::chrono::nanoseconds::zero()) {
    config.IdleTimeout = kDefaultIdleTimeout;
  }
  const std::string& path = config.SocketPath;
  auto lock = localstorage::LockPrivateFile(path + ".lock");
  if (!lock) {
    if (base::Is(lock.error(), localstorage::ErrLocked)) return ErrAlreadyServing;
    return lock.error();
  }
  // Every failure below releases the lock with the file.
  if (answering(path)) return ErrAlreadyServing;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Errorf("remove stale agent socket: %w",
                        base::MakePathError("remove", path, errno));
  }
  auto listen_fd = listenUnix(path);
  if (!listen_fd) return base::Errorf("listen on agent socket: %w", listen_fd.error());
  if (::chmod(path.c_str(), 0600) != 0) {
    int err = errno;
    ::close(*listen_fd);
    return base::Errorf("restrict agent socket: %w", base::MakePathError("chmod", path, err));
  }
  int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    int err = errno;
    ::close(*listen_fd);
    return base::Errorf("listen on agent socket: %w", base::MakePathError("eventfd", path, err));
  }
  // Every request's context has a deadline, served by the process's one
  // deadline timer, whose thread starts on first use: start it now, while
  // a thread can start, not at the first request after a flood has used
  // them all up (a failure there would end the program).
  base::Context::WithDeadline(base::Context::Background(),
                              SteadyClock::now() + std::chrono::hours(1))
      .second();
  std::unique_ptr<Server> server(
      new Server(std::move(config), *listen_fd, wake_fd, std::move(*lock)));
  server->acceptor_ = std::thread([s = server.get()] { s->acceptLoop(); });
  logging::Print("agent server started");
  return server;
}

Server::Server(Config config, int listen_fd, int wake_fd, localstorage::File lock)
    : config_(std::move(config)), listen_fd_(listen_fd), wake_fd_(wake_fd), lock_(std::move(lock)) {
  agentapi::Response busy;
  busy.AppVersion = config_.AppVersion;
  busy.Error = busyError();
  busy_line_ = encodeResponse(busy).value_or("") + "\n";
  std::tie(serving_, stop_serving_) = base::Context::WithCancel(base::Context::Background());
}

Server::~Server() { (void)Close(); }

void Server::acceptLoop() {
  for (;;) {
    // Accept first and wait only when nothing is pending: under load the
    // next connection is usually there already.
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) > 0 && fds[1].revents != 0) return;
        continue;
      }
      // Out of descriptors and the like: pause rather than spin.
      logging::Error("agent server accept", base::MakePathError("accept", config_.SocketPath, err));
      if (waitWake(wake_fd_, kAcceptRetryPause)) return;
      continue;
    }
    std::shared_ptr<UnixConn> shared;
    try {
      auto accepted = SteadyClock::now();
      // The connection's whole life, reading included, ends at this deadline.
      shared = std::make_shared<UnixConn>(
          fd, accepted + config_.RequestTimeout,
          std::chrono::duration_cast<SteadyClock::duration>(config_.IdleTimeout));
      fd = -1;  // the connection owns it now
      uint64_t id;
      bool full;
      {
        std::lock_guard lock(mu_);
        if (closed_) {
          shared->Close();
          return;
        }
        full = conns_.size() >= config_.MaxConnections;
        if (!full) {
          id = next_id_++;
          conns_.emplace(id, shared);
        }
      }
      if (full) {
        turnAway(*shared, accepted, "over_capacity");
        continue;
      }
      bool started = tasks_.Run([this, id, shared, accepted] {
        try {
          serve(*shared, accepted);
        } catch (const std::bad_alloc&) {
          turnAwayBare(shared->fd());
        }
        removeConn(id);
      });
      if (!started) {
        removeConn(id);
        turnAway(*shared, accepted, "unstarted");
      }
    } catch (const std::bad_alloc&) {
      // Memory ran out while taking the connection on: it alone is turned
      // away.
      if (shared) {
        turnAwayBare(shared->fd());
      } else {
        turnAwayBare(fd);
        ::close(fd);
      }
    }
  }
}

void Server::turnAway(UnixConn& conn, SteadyClock::time_point accepted, std::string_view token) {
  agentapi::Response response;
  response.AppVersion = config_.AppVersion;
  response.Error = busyError();
  // A fresh socket's buffer takes this short line at once; the accept task
  // never waits on a peer.
  std::optional<std::string> line = encodeResponse(response);
  std::string outcome = response.Error->Code;
  if (!line || !conn.TryWrite(*line + "\n")) outcome += "_unsent";
  conn.Close();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - accepted);
  logging::Printf("agent request: method=%s outcome=%s duration_ms=%d", token, outcome, ms.count());
}

void Server::turnAwayBare(int fd) {
  [[maybe_unused]] ssize_t n =
      ::send(fd, busy_line_.data(), busy_line_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_RDWR);
  try {
    logging::Print("agent request: method=unread outcome=rate_limited");
  } catch (const std::bad_alloc&) {
  }
}

void Server::removeConn(uint64_t id) {
  // The descriptor closes with the last reference, outside the lock.
  std::shared_ptr<UnixConn> conn;
  std::lock_guard lock(mu_);
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  conn = std::move(it->second);
  conns_.erase(it);
}

void Server::serve(UnixConn& conn, SteadyClock::time_point accepted) {
  if (!peerIsCurrentUser(conn.fd())) {
    logging::Print("agent request: outcome=refused_peer");
    return;
  }
  agentapi::Response response;
  response.AppVersion = config_.AppVersion;
  std::string token;
  std::optional<std::string> result_text;
  handleRequest(conn, accepted + config_.RequestTimeout, response, token, result_text);

  std::string line = responseLine(response, std::move(result_text));
  std::string outcome = response.Error ? response.Error->Code : std::string("ok");
  if (!conn.Write(line)) outcome += "_unsent";
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - accepted);
  logging::Printf("agent request: method=%s outcome=%s duration_ms=%d", token, outcome, ms.count());
}

void Server::handleRequest(UnixConn& conn, SteadyClock::time_point deadline,
                           agentapi::Response& response, std::string& token,
                           std::optional<std::string>& result_text) {
  // The checks in their fixed order; the first that fails is the answer.
  std::unique_ptr<char[]> buf = config_.AllocateBuffer(agentapi::kReaderBufferBytes);
  if (!buf) {
    token = "unread";
    response.Error = busyError();
    return;
  }
  agentapi::BufferedReader reader([&conn](std::span<char> buf) { return conn.Read(buf); },
                                  std::move(buf), agentapi::kReaderBufferBytes);
  auto line = agentapi::readLine(reader);
  if (!line) {
    token = "unread";
    const agentapi::Error* e = agentapi::AsError(line.error());
    response.Error = e ? *e
                       : agentapi::Error{std::string(agentapi::kCodeInvalidInput),
                                         "Varlo could not read the request.", 0};
    return;
  }
  auto request = agentapi::DecodeRequest(*line);
  std::string().swap(*line);
  if (!request) {
    token = "undecoded";
    response.Error = {std::string(agentapi::kCodeInvalidInput), "The request is not valid JSON.",
                      0};
    return;
  }
  if (request->Protocol != agentapi::ProtocolVersion) {
    token = "unversioned";
    response.Error = {std::string(agentapi::kCodeProtocolMismatch),
                      base::Sprintf("This varlo command speaks protocol %d but Varlo speaks %d. "
                                    "Reinstall the command line tool from Varlo > Settings > AI.",
                                    request->Protocol, agentapi::ProtocolVersion),
                      0};
    return;
  }
  auto handler = config_.Handlers.find(request->Method);
  if (handler == config_.Handlers.end()) {
    token = "unknown";
    response.Error = {std::string(agentapi::kCodeUnknownMethod),
                      base::Sprintf("Varlo has no %q command. Run `varlo-cli help` for the list.",
                                    request->Method),
                      0};
    return;
  }
  token = request->Method;
  auto [ctx, cancel] = base::Context::WithDeadline(serving_, deadline);
  struct Cancel {
    base::CancelFunc& fn;
    ~Cancel() { fn(); }
  } cancel_on_exit{cancel};
  if (config_.Gate) {
    if (auto passed = config_.Gate(ctx, token); !passed) {
      response.Error = toAgentError(token, passed.error());
      return;
    }
  }
  auto result = handler->second(ctx, Call{std::move(request->Agent), std::move(request->Params)});
  if (!result) {
    response.Error = toAgentError(token, result.error());
    return;
  }
  try {
    result_text = base::EncodeJSON(*result);
  } catch (const std::exception& e) {
    logging::Error("agent result encode", base::Error::New(e.what()));
    response.Error = internalError("Varlo could not encode the result.");
  }
}

void Server::CloseConnections() {
  std::lock_guard lock(mu_);
  for (auto& [id, conn] : conns_) conn->Close();
}

base::Status Server::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Ok();
    closed_ = true;
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  if (acceptor_.joinable()) acceptor_.join();
  base::Status listener;
  if (::close(listen_fd_) != 0) {
    listener = base::MakePathError("close", config_.SocketPath, errno);
  }
  CloseConnections();
  stop_serving_();
  base::Status handlers;
  if (!tasks_.WaitFor(std::chrono::duration_cast<SteadyClock::duration>(config_.CloseWait))) {
    size_t open = 0;
    {
      std::lock_guard lock(mu_);
      open = conns_.size();
    }
    handlers =
        base::Errorf("agent requests still running after %v: count=%d",
                     std::chrono::duration_cast<std::chrono::milliseconds>(config_.CloseWait),
                     static_cast<int>(open));
  }
  ::close(wake_fd_);
  base::Status removed;
  if (::unlink(config_.SocketPath.c_str()) != 0 && errno != ENOENT) {
    removed = base::MakePathError("remove", config_.SocketPath, errno);
  }
  // Released only after the file is gone, so a program starting now finds
  // either this server or nothing.
  (void)lock_.Close();
  logging::Print("agent server stopped");
  if (!listener) return listener;
  if (!removed) return removed;
  return handlers;
}

}  // namespace varlo::agentserver
