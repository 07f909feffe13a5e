#include "testhost.h"

#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <httplib.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/logging/logging.h"

namespace varlo::testhost {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr char kCookie[] = "varlo_token";

std::string RandomToken() {
  unsigned char bytes[24];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

// Compares in time independent of where the texts differ.
bool SameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string CookieToken(const httplib::Request& req) {
  std::string cookies = req.get_header_value("Cookie");
  std::string_view rest = cookies;
  while (!rest.empty()) {
    size_t end = rest.find(';');
    std::string_view part = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    std::string_view name = std::string_view(kCookie);
    if (part.size() > name.size() && part.substr(0, name.size()) == name &&
        part[name.size()] == '=') {
      return std::string(part.substr(name.size() + 1));
    }
  }
  return "";
}

std::string_view MimeFor(std::string_view path) {
  struct Type {
    std::string_view ext, mime;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
  };
  for (const Type& t : kTypes) {
    if (path.size() >= t.ext.size() && path.substr(path.size() - t.ext.size()) == t.ext) {
      return t.mime;
    }
  }
  return "application/octet-stream";
}

void JSONError(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_content(base::EncodeJSON(Json{{"error", text}}), "application/json");
}

// Set on a connection run by the accepting thread because every connection
// thread was taken: its request is refused at once.
thread_local bool t_overloaded = false;

}  // namespace

AssetSource FolderAssets(std::string dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path root = fs::weakly_canonical(fs::path(dir), ec);
  return [root](std::string_view path) -> std::optional<AssetFile> {
    std::string rel(path == "/" ? "/index.html" : path);
    if (rel.empty() || rel.front() != '/') return std::nullopt;
    std::error_code ec;
    fs::path full = fs::weakly_canonical(root / fs::path(rel.substr(1)), ec);
    if (ec) return std::nullopt;
    // Inside the folder after every link and ".." is resolved.
    auto [r, f] = std::mismatch(root.begin(), root.end(), full.begin(), full.end());
    if (r != root.end()) return std::nullopt;
    struct stat st {};
    if (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::ifstream in(full, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream data;
    data << in.rdbuf();
    return AssetFile{std::string(MimeFor(rel)), data.str()};
  };
}

// A thread per connection up to the bound. Over it the accepting thread
// runs the connection itself, marked overloaded, which answers 503 at once:
// the connection is closed properly and no thread is started.
class Host::ThreadQueue : public httplib::TaskQueue {
 public:
  explicit ThreadQueue(size_t limit) : limit_(limit) {}
  ~ThreadQueue() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      Reap();
      if (!closed_ && running_.size() < limit_) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        try {
          running_.push_back({std::thread([fn = std::move(fn), done]() mutable {
                                fn();
                                fn = nullptr;
                                done->store(true);
                              }),
                              done});
          return;
        } catch (const std::system_error&) {
          // No thread could be started: refused below like any overload.
        }
      }
    }
    t_overloaded = true;
    fn();
    t_overloaded = false;
  }

  void shutdown() override {
    std::vector<Worker> workers;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      workers.swap(running_);
    }
    for (Worker& w : workers) {
      if (w.thread.joinable()) w.thread.join();
    }
  }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Joins the threads that have finished (they are about to end).
  void Reap() {
    for (auto it = running_.begin(); it != running_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = running_.erase(it);
      } else {
        ++it;
      }
    }
  }

  size_t limit_;
  std::mutex mu_;
  bool closed_ = false;
  std::vector<Worker> running_;
};

// One event-stream client: the events not yet written to it.
struct Host::Stream {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> pending;
  bool closed = false;
};

Host::Host(Options options)
    : options_(std::move(options)),
      token_(options_.token.empty() ? RandomToken() : options_.token),
      server_(std::make_unique<httplib::Server>()) {
  Routes();
}

Host::~Host() { Stop(); }

std::string Host::Url() const {
  return base::Sprintf("http://127.0.0.1:%d/?token=%s", port_, token_);
}

std::string Host::ReadyLine() const {
  return base::EncodeJSON(Json{{"url", Url()}, {"token", token_}, {"port", port_}});
}

base::Status Host::Start(int port) {
  // The library listens with a backlog of five. A burst of connections
  // beyond that (a page's parallel calls, a test's twenty) is dropped by
  // the kernel and waits for the client to send its SYN again, 1, 3, 7 and
  // 15 s later; on a busy machine that outlasts any sensible wait. So the
  // listening socket is noted as it is made and its queue widened.
  int listening = -1;
  server_->set_socket_options([&listening](int sock) {
    httplib::default_socket_options(sock);
    listening = sock;
  });
  if (port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return base::Error::New("testhost: no free port on 127.0.0.1");
  } else {
    if (!server_->bind_to_port("127.0.0.1", port)) {
      return base::Errorf("testhost: cannot listen on 127.0.0.1:%d", port);
    }
    port_ = port;
  }
  server_->set_socket_options(httplib::default_socket_options);
  if (::listen(listening, SOMAXCONN) != 0) {
    return base::Errorf("testhost: cannot widen the listening queue: %s", std::strerror(errno));
  }
  listener_ = std::thread([this] { server_->listen_after_bind(); });
  return base::Ok();
}

void Host::Stop() {
  std::vector<std::shared_ptr<Stream>> streams;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    streams.swap(streams_);
  }
  for (auto& s : streams) {
    std::lock_guard lock(s->mu);
    s->closed = true;
    s->cv.notify_all();
  }
  server_->stop();
  if (listener_.joinable()) listener_.join();
}

void Host::Emit(std::string_view event, const nlohmann::ordered_json& data) {
  // One line of data: the encoder escapes every line break.
  std::string message = base::Sprintf("event: %s\ndata: %s\n\n", event, base::EncodeJSON(data));
  std::lock_guard lock(mu_);
  for (auto& s : streams_) {
    std::lock_guard slock(s->mu);
    if (s->closed) continue;
    if (s->pending.size() >= options_.limits.queued_events) {
      // A client that reads nothing must not grow the program's memory:
      // its stream ends, and it may reconnect.
      s->closed = true;
    } else {
      s->pending.push_back(message);
    }
    s->cv.notify_all();
  }
}

std::vector<std::string> Host::Clipboard() {
  std::lock_guard lock(mu_);
  return clipboard_;
}

void Host::SetFailures(std::map<std::string, std::string> failures) {
  std::lock_guard lock(mu_);
  failures_ = std::move(failures);
}

void Host::Routes() {
  httplib::Server& s = *server_;
  s.new_task_queue = [limit = options_.limits.connections] { return new ThreadQueue(limit); };
  s.set_payload_max_length(options_.limits.body_bytes);
  s.set_keep_alive_timeout(2);
  s.set_read_timeout(10s);

  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    using R = httplib::Server::HandlerResponse;
    if (t_overloaded) {
      res.set_header("Connection", "close");
      JSONError(res, 503, "too many connections");
      return R::Handled;
    }
    std::string host = req.get_header_value("Host");
    if (host != base::Sprintf("127.0.0.1:%d", port_) &&
        host != base::Sprintf("localhost:%d", port_)) {
      JSONError(res, 403, "forbidden host");
      return R::Handled;
    }
    if (req.has_header("Origin") && req.get_header_value("Origin") != "http://" + host) {
      JSONError(res, 403, "forbidden origin");
      return R::Handled;
    }
    bool ok = SameSecret(req.get_header_value("X-Varlo-Token"), token_) ||
              SameSecret(req.get_param_value("token"), token_) ||
              // The page's own script and style requests carry no token of
              // their own; the cookie the page load set stands for it.
              (req.method == "GET" && !req.path.starts_with("/api/") &&
               SameSecret(CookieToken(req), token_));
    if (!ok) {
      JSONError(res, 403, "missing or wrong token");
      return R::Handled;
    }
    return R::Unhandled;
  });

  s.Post("/api/call", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = base::ParseJSON(req.body);
    if (!body || !body->is_object() || !body->contains("method") ||
        !(*body)["method"].is_string()) {
      JSONError(res, 400, R"(the body must be {"method": text, "args": [...]})");
      return;
    }
    size_t running = calls_.fetch_add(1) + 1;
    struct release {
      std::atomic<size_t>& n;
      ~release() { n.fetch_sub(1); }
    } guard{calls_};
    if (running > options_.limits.calls) {
      JSONError(res, 503, "too many calls in progress");
      return;
    }
    std::string method = (*body)["method"].get<std::string>();
    {
      std::lock_guard lock(mu_);
      if (auto it = failures_.find(method); it != failures_.end()) {
        JSONError(res, 500, it->second);
        return;
      }
    }
    // Handed on as parsed: a file's base64 in it is parsed once, not
    // written out and parsed again.
    Json args = Json::array();
    if (auto it = body->find("args"); it != body->end()) args = std::move(it.value());
    auto result = options_.registry->CallParsed(method, std::move(args));
    if (!result) {
      JSONError(res, 500, result.error().text());
      return;
    }
    res.set_content(*result, "application/json");
  });

  s.Get("/api/events", [this](const httplib::Request&, httplib::Response& res) {
    auto stream = std::make_shared<Stream>();
    {
      std::lock_guard lock(mu_);
      if (stopped_) {
        JSONError(res, 503, "stopping");
        return;
      }
      if (streams_.size() >= options_.limits.event_streams) {
        JSONError(res, 503, "too many event streams");
        return;
      }
      streams_.push_back(stream);
    }
    res.set_header("Cache-Control", "no-store");
    bool opened = false;
    res.set_chunked_content_provider(
        "text/event-stream",
        [stream, opened](size_t, httplib::DataSink& sink) mutable {
          if (!opened) {
            opened = true;
            static constexpr std::string_view kHello = ": connected\n\n";
            return sink.write(kHello.data(), kHello.size());
          }
          std::deque<std::string> batch;
          {
            std::unique_lock lock(stream->mu);
            // The wait ends every few seconds to find a client that has gone.
            stream->cv.wait_for(lock, 5s,
                                [&] { return stream->closed || !stream->pending.empty(); });
            batch.swap(stream->pending);
            if (batch.empty() && stream->closed) {
              sink.done();
              return true;
            }
          }
          if (batch.empty()) {
            static constexpr std::string_view kPing = ": ping\n\n";
            return sink.write(kPing.data(), kPing.size());
          }
          for (const std::string& m : batch) {
            if (!sink.write(m.data(), m.size())) return false;
          }
          return true;
        },
        [this, stream](bool) {
          std::lock_guard lock(mu_);
          std::erase(streams_, stream);
        });
  });

  s.Post("/api/quit", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content("null", "application/json");
    if (options_.on_quit) options_.on_quit();
  });

  // {"Service.Method": "error text", ...}: the set of calls that fail.
  s.Post("/api/fail", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = base::ParseJSON(req.body);
    std::map<std::string, std::string> failures;
    bool ok = body && body->is_object();
    if (ok) {
      for (auto& [name, text] : body->items()) {
        if (!text.is_string()) {
          ok = false;
          break;
        }
        failures[name] = text.get<std::string>();
      }
    }
    if (!ok) {
      JSONError(res, 400, R"(the body must be {"Service.Method": text, ...})");
      return;
    }
    SetFailures(std::move(failures));
    res.set_content("true", "application/json");
  });

  s.Post("/api/clipboard", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = base::ParseJSON(req.body);
    if (!body || !body->is_object() || !body->contains("text") || !(*body)["text"].is_string()) {
      JSONError(res, 400, R"(the body must be {"text": text})");
      return;
    }
    {
      std::lock_guard lock(mu_);
      clipboard_.push_back((*body)["text"].get<std::string>());
    }
    res.set_content("true", "application/json");
  });

  s.Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
    std::optional<AssetFile> file;
    if (options_.assets) file = options_.assets(req.path);
    if (!file) {
      JSONError(res, 404, "not found");
      return;
    }
    if (req.path == "/" || req.path == "/index.html") {
      // The page's later requests for its own files carry the token this way.
      res.set_header("Set-Cookie",
                     base::Sprintf("%s=%s; Path=/; HttpOnly; SameSite=Strict", kCookie, token_));
    }
    res.set_header("Cache-Control", "no-store");
    // Sent as it is: the server would otherwise brotli-compress each large
    // script at top quality for every browser that offers "br", which takes
    // seconds per page load and buys nothing on loopback.
    auto data = std::make_shared<std::string>(std::move(file->data));
    res.set_content_provider(data->size(), file->mime,
                             [data](size_t offset, size_t length, httplib::DataSink& sink) {
                               return sink.write(data->data() + offset, length);
                             });
  });
}

}  // namespace varlo::testhost
