#include "internal/httpx/server.h"

#include <chrono>

#include <httplib.h>

namespace varlo::httpx {

LoopbackServer::LoopbackServer() : server_(std::make_unique<httplib::Server>()) {
  port_ = server_->bind_to_any_port("127.0.0.1");
}

LoopbackServer::~LoopbackServer() { Stop(); }

std::string LoopbackServer::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void LoopbackServer::Start() {
  if (!bound() || thread_.joinable()) return;
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    done_ = true;
  });
}

void LoopbackServer::Stop() {
  if (!bound()) return;
  // The bound socket is only closed by a stop of a running loop.
  if (!thread_.joinable()) Start();
  // A stop that comes before the listen loop has started does nothing, so it
  // is repeated until the loop has ended.
  while (!done_) {
    server_->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  thread_.join();
}

}  // namespace varlo::httpx
