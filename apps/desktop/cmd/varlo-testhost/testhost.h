// The loopback HTTP face of the program's registry, for the page's tests in
// a browser: the page's assets, POST /api/call, GET /api/events (one
// server-sent event stream per client), POST /api/quit and POST
// /api/clipboard, on 127.0.0.1 at a random port. POST /api/fail makes
// named methods fail with a given text, so a test can see how the page
// meets a setter that fails.
//
// Every request must carry the host's random token (header X-Varlo-Token;
// "?token=" on the page load and the event stream; the page load sets a
// same-site cookie so the page's own script and style requests carry it
// too), name the host's own address in Host, and come from the page's own
// origin when it names one; anything else is refused with 403.
//
// Each connection runs on a thread of its own, so a slow call never holds
// back a fast one; connections, calls in progress and event streams are
// bounded, and a request over a bound is refused (503) without touching the
// others.
//
// Thread-safety: Emit may be called from any thread; Start and Stop from the
// owning thread, once each.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/service/common/shell.h"
#include "internal/shell/registry.h"

namespace httplib {
class Server;
}

namespace varlo::testhost {

// One file of the page: its type and bytes.
struct AssetFile {
  std::string mime;
  std::string data;
};
// The asset at a request path ("/" is "/index.html"), or nullopt.
using AssetSource = std::function<std::optional<AssetFile>(std::string_view path)>;

// Serves the files under `dir`; paths that leave it, or name anything but a
// regular file, are not found.
AssetSource FolderAssets(std::string dir);

struct Limits {
  size_t connections = 96;      // connection threads at once
  size_t calls = 64;            // /api/call requests in progress
  size_t event_streams = 8;     // /api/events clients
  size_t queued_events = 4096;  // events waiting for one slow client
  size_t body_bytes = 64u << 20;
};

class Host : public service::ShellContext {
 public:
  struct Options {
    const shell::Registry* registry = nullptr;  // must outlive the Host
    AssetSource assets;                         // may be empty: no page
    // POST /api/quit: called once the answer is on its way; must not wait
    // for the Host to stop (the request's thread is one of the Host's).
    std::function<void()> on_quit;
    Limits limits;
    std::string token;  // "" for a fresh random one
  };

  explicit Host(Options options);
  ~Host() override;  // Stop
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Binds 127.0.0.1 at `port` (0: a free one) and serves in the background.
  base::Status Start(int port = 0);
  // Ends the event streams, stops accepting and waits for every connection
  // thread (each call running on one ends first). Idempotent.
  void Stop();

  int port() const { return port_; }
  const std::string& token() const { return token_; }
  // "http://127.0.0.1:PORT/?token=TOKEN"
  std::string Url() const;
  // The line the test host prints when it is ready.
  std::string ReadyLine() const;

  // Sends "event: <name>\ndata: <json>\n\n" to every event stream.
  void Emit(std::string_view event, const nlohmann::ordered_json& data) override;

  // The texts the page put on the clipboard, oldest first.
  std::vector<std::string> Clipboard();

  // From now on a call of each named method ("Service.Method") fails with
  // its text (which may be blank) without reaching the program; replaces
  // the previous set.
  void SetFailures(std::map<std::string, std::string> failures);

 private:
  struct Stream;
  class ThreadQueue;

  void Routes();

  Options options_;
  std::string token_;
  int port_ = 0;
  std::unique_ptr<httplib::Server> server_;
  std::thread listener_;
  std::atomic<size_t> calls_{0};

  std::mutex mu_;  // guards the fields below
  bool stopped_ = false;
  std::vector<std::shared_ptr<Stream>> streams_;
  std::vector<std::string> clipboard_;
  std::map<std::string, std::string> failures_;
};

}  // namespace varlo::testhost
