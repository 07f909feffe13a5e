#include "internal/netx/manager.h"

#include <mutex>
#include <shared_mutex>

#include "internal/base/format.h"
#include "internal/logging/logging.h"

namespace varlo::netx {

// The manager's state, shared with the client it hands out.
struct Manager::Core {
  struct Path {
    std::string mode;
    std::string proxy;
  };

  mutable std::shared_mutex mu;
  Config cfg;
  std::string socks;  // the proxy URL, in socks5 mode only
  std::shared_ptr<sshSupervisor> supervisor;
  SSHOptions ssh_options;
  std::unique_ptr<httpx::Client> transport;
  std::mutex status_mu;
  StatusFunc status_fn;

  ~Core() { Close(); }

  // The path for a request starting now (the dial function): waits for
  // the tunnel in ssh mode; "ssh tunnel is down" without a supervisor,
  // "socks5 proxy is not configured" without a proxy.
  base::Result<Path> DialPath(const base::Context& ctx);
  // Switches the path; answers the supervisor it retired, for the caller
  // to release once the lock is free (releasing joins its threads).
  [[nodiscard]] std::shared_ptr<sshSupervisor> ApplyLocked(const Config& next);
  void EmitStatus(const TunnelStatus& status);
  void Close();
};

// Sends every request along the manager's path in force, and names the
// proxy or tunnel in the error when that is what failed.
class Manager::SharedClient : public httpx::Doer {
 public:
  explicit SharedClient(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  base::Result<httpx::Response> Do(const base::Context& ctx,
                                   const httpx::Request& request) override {
    auto path = core_->DialPath(ctx);
    if (!path) return base::Errorf("%s %q: %w", request.method, request.url, path.error());
    auto resp = core_->transport->DoVia(ctx, request, path->proxy);
    if (!resp && base::Is(resp.error(), httpx::ErrProxy)) {
      if (path->mode == kModeSSH) return base::Errorf("ssh tunnel: %w", resp.error());
      return base::Errorf("socks5 proxy: %w", resp.error());
    }
    return resp;
  }

 private:
  std::shared_ptr<Core> core_;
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
    : core_(std::make_shared<Core>()) {
  core_->ssh_options = std::move(ssh);
  http.proxy.clear();
  core_->transport = std::make_unique<httpx::Client>(std::move(http));
  client_ = std::make_shared<SharedClient>(core_);
  std::unique_lock lock(core_->mu);
  (void)core_->ApplyLocked(cfg.Validate() ? cfg : Config{std::string(kModeDirect)});
}

Manager::~Manager() { Close(); }

Config Manager::Current() const {
  std::shared_lock lock(core_->mu);
  return core_->cfg;
}

void Manager::SetStatusFunc(StatusFunc fn) {
  std::lock_guard lock(core_->status_mu);
  core_->status_fn = std::move(fn);
}

base::Status Manager::Apply(const Config& cfg) {
  TRY(cfg.Validate());
  std::shared_ptr<sshSupervisor> retired;
  {
    std::unique_lock lock(core_->mu);
    retired = core_->ApplyLocked(cfg);
  }
  retired.reset();
  core_->transport->CloseIdleConnections();
  if (cfg.Mode != kModeSSH) core_->EmitStatus(TunnelStatus{std::string(kTunnelOff), ""});
  return base::Ok();
}

void Manager::Close() { core_->Close(); }

void Manager::Core::EmitStatus(const TunnelStatus& status) {
  StatusFunc fn;
  {
    std::lock_guard lock(status_mu);
    fn = status_fn;
  }
  if (fn) fn(status);
}

std::shared_ptr<sshSupervisor> Manager::Core::ApplyLocked(const Config& next) {
  std::shared_ptr<sshSupervisor> retired;
  if (supervisor && !(next.Mode == kModeSSH && next == cfg)) {
    supervisor->Close();
    retired = std::move(supervisor);
  }
  cfg = next;
  socks.clear();
  if (next.Mode == kModeSSH && !supervisor) {
    // The supervisor is closed before the core goes, so it never reports
    // into a freed core.
    auto sup =
        sshSupervisor::New([this](const TunnelStatus& s) { EmitStatus(s); }, ssh_options, next);
    if (sup) {
      supervisor = std::move(*sup);
    } else {
      logging::Error("start ssh tunnel", sup.error());
    }
  }
  if (next.Mode == kModeSOCKS5) socks = "socks5h://" + JoinHostPort(next.SocksHost, next.SocksPort);
  return retired;
}

void Manager::Core::Close() {
  std::shared_ptr<sshSupervisor> retired;
  {
    std::unique_lock lock(mu);
    retired = std::move(supervisor);
    if (retired) retired->Close();
  }
  retired.reset();
  transport->CloseIdleConnections();
}

base::Result<Manager::Core::Path> Manager::Core::DialPath(const base::Context& ctx) {
  std::string mode, socks_url;
  std::shared_ptr<sshSupervisor> sup;
  {
    std::shared_lock lock(mu);
    mode = cfg.Mode;
    socks_url = socks;
    sup = supervisor;
  }
  if (mode == kModeSSH) {
    if (!sup) return errTunnelDown;
    TRY(sup->WaitUp(ctx));
    return Path{mode, sup->ProxyURL()};
  }
  if (mode == kModeSOCKS5) {
    if (socks_url.empty()) return base::Errorf("socks5 proxy is not configured");
    return Path{mode, socks_url};
  }
  return Path{mode, ""};
}

}  // namespace varlo::netx
