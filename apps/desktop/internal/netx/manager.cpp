#include "internal/netx/manager.h"

#include "internal/base/format.h"
#include "internal/logging/logging.h"

namespace varlo::netx {

// Sends every request along the manager's path in force, and names the
// proxy or tunnel in the error when that is what failed.
class Manager::SharedClient : public httpx::Doer {
 public:
  explicit SharedClient(Manager& m) : m_(m) {}
  base::Result<httpx::Response> Do(const base::Context& ctx,
                                   const httpx::Request& request) override {
    auto path = m_.DialPath(ctx);
    if (!path) return base::Errorf("%s %q: %w", request.method, request.url, path.error());
    auto resp = m_.transport_->DoVia(ctx, request, path->proxy);
    if (!resp && base::Is(resp.error(), httpx::ErrProxy)) {
      if (path->mode == kModeSSH) return base::Errorf("ssh tunnel: %w", resp.error());
      return base::Errorf("socks5 proxy: %w", resp.error());
    }
    return resp;
  }

 private:
  Manager& m_;
};

httpx::Options Manager::DefaultHTTPOptions() {
  httpx::Options o;
  o.timeout = std::chrono::milliseconds(0);
  o.connect_timeout = std::chrono::milliseconds(15'000);
  o.max_idle = std::chrono::seconds(90);
  o.tcp_keepalive = std::chrono::seconds(30);
  return o;
}

Manager::Manager(const Config& cfg, SSHOptions ssh, httpx::Options http)
    : ssh_options_(std::move(ssh)) {
  http.proxy.clear();
  transport_ = std::make_unique<httpx::Client>(std::move(http));
  client_ = std::make_unique<SharedClient>(*this);
  std::unique_lock lock(mu_);
  ApplyLocked(cfg.Validate() ? cfg : Config{std::string(kModeDirect)});
}

Manager::~Manager() { Close(); }

httpx::Doer& Manager::Client() { return *client_; }

Config Manager::Current() const {
  std::shared_lock lock(mu_);
  return cfg_;
}

void Manager::SetStatusFunc(StatusFunc fn) {
  std::lock_guard lock(status_mu_);
  status_fn_ = std::move(fn);
}

void Manager::EmitStatus(const TunnelStatus& status) {
  StatusFunc fn;
  {
    std::lock_guard lock(status_mu_);
    fn = status_fn_;
  }
  if (fn) fn(status);
}

void Manager::ApplyLocked(const Config& cfg) {
  if (supervisor_ && !(cfg.Mode == kModeSSH && cfg == cfg_)) {
    supervisor_->Close();
    supervisor_.reset();  // joins its threads, which end promptly once closed
  }
  cfg_ = cfg;
  socks_.clear();
  if (cfg.Mode == kModeSSH && !supervisor_) {
    auto sup =
        sshSupervisor::New([this](const TunnelStatus& s) { EmitStatus(s); }, ssh_options_, cfg);
    if (sup) {
      supervisor_ = std::move(*sup);
    } else {
      logging::Error("start ssh tunnel", sup.error());
    }
  }
  if (cfg.Mode == kModeSOCKS5) {
    socks_ = "socks5h://" + JoinHostPort(cfg.SocksHost, cfg.SocksPort);
  }
}

base::Status Manager::Apply(const Config& cfg) {
  TRY(cfg.Validate());
  {
    std::unique_lock lock(mu_);
    ApplyLocked(cfg);
  }
  transport_->CloseIdleConnections();
  if (cfg.Mode != kModeSSH) EmitStatus(TunnelStatus{std::string(kTunnelOff), ""});
  return base::Ok();
}

void Manager::Close() {
  {
    std::unique_lock lock(mu_);
    if (supervisor_) {
      supervisor_->Close();
      supervisor_.reset();
    }
  }
  transport_->CloseIdleConnections();
}

base::Result<Manager::Path> Manager::DialPath(const base::Context& ctx) {
  std::string mode, socks;
  std::shared_ptr<sshSupervisor> sup;
  {
    std::shared_lock lock(mu_);
    mode = cfg_.Mode;
    socks = socks_;
    sup = supervisor_;
  }
  if (mode == kModeSSH) {
    if (!sup) return errTunnelDown;
    TRY(sup->WaitUp(ctx));
    return Path{mode, sup->ProxyURL()};
  }
  if (mode == kModeSOCKS5) {
    if (socks.empty()) return base::Errorf("socks5 proxy is not configured");
    return Path{mode, socks};
  }
  return Path{mode, ""};
}

}  // namespace varlo::netx
