/*
 * Carries the network configuration between the settings store and the netx manager. Reads come
 * from the store, not the manager, so they show what was saved even if applying it failed. The
 * activity and refresh calls pass straight to the functions in NetworkDeps, each of which may be
 * left unset.
 */
#include "internal/service/settings/network.h"

#include "internal/base/format.h"
#include "internal/logging/logging.h"

namespace varlo::service {

namespace {
constexpr auto kTestSSHTimeout = std::chrono::seconds(15);
}  // namespace

Network::Network(db::DB& rw, NetworkDeps deps)
    : settings_(rw), accounts_(rw), deps_(std::move(deps)) {
  if (deps_.setTunnel) {
    // The hook copies setTunnel instead of capturing this, so it does not depend on the service's
    // lifetime. The emit hook below does the same.
    deps_.manager->SetStatusFunc(
        [set = deps_.setTunnel](const netx::TunnelStatus& s) { set(s.State, s.Detail); });
  }
  if (deps_.onChange) {
    deps_.onChange([emit = deps_.emit](const nlohmann::ordered_json& snapshot) {
      if (emit) emit(kActivityChangedEvent, snapshot);
    });
  }
  auto stored = settings_.Get(base::Context::Background(), kNetworkConfigKey, "");
  if (!stored) {
    logging::Error("load network configuration", stored.error());
    return;
  }
  if (stored->empty()) return;
  logging::Error("apply network configuration", deps_.manager->Apply(netx::ParseConfig(*stored)));
}

base::Result<netx::Config> Network::GetNetworkConfig() {
  auto stored = settings_.Get(shellContext(deps_.ctx), kNetworkConfigKey, "");
  if (!stored) return stored.error();
  return netx::ParseConfig(*stored);
}

base::Status Network::SetNetworkConfig(const netx::Config& cfg) {
  TRY(cfg.Validate());
  std::lock_guard lock(set_mu_);
  // A failed store returns before Apply, so the manager keeps its old configuration. If Apply
  // fails, the new value stays stored.
  TRY(settings_.Set(shellContext(deps_.ctx), kNetworkConfigKey, cfg.String()));
  return deps_.manager->Apply(cfg);
}

base::Result<std::string> Network::TestSSHConnection(const netx::Config& given) {
  // Starting from a fresh ssh configuration makes Validate check the ssh fields even when the
  // given mode is direct, and leaves the proxy fields out.
  netx::Config cfg{std::string(netx::kModeSSH)};
  cfg.SSHHost = given.SSHHost;
  cfg.SSHPort = given.SSHPort;
  cfg.SSHUser = given.SSHUser;
  TRY(cfg.Validate());
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kTestSSHTimeout);
  auto st = deps_.testSSH(ctx, cfg);
  cancel();
  if (!st) return st.error();
  return base::Sprintf("Connected as %s@%s:%d", cfg.SSHUser, cfg.SSHHost, cfg.SSHPort);
}

nlohmann::ordered_json Network::ActivitySnapshot() {
  return deps_.snapshot ? deps_.snapshot() : nlohmann::ordered_json::object();
}

base::Status Network::RefreshAll() {
  auto accounts = accounts_.List(base::Context::Background());
  if (!accounts) {
    logging::Error("manual refresh: list accounts", accounts.error());
    return accounts.error();
  }
  logging::Printf("manual refresh requested: accounts=%d", accounts->size());
  // syncNow returns nothing, so Ok means only that the accounts were listed.
  for (const model::Account& a : *accounts) {
    if (deps_.syncNow) deps_.syncNow(a.ID, true);
  }
  return base::Ok();
}

void Network::AckErrors() {
  if (deps_.ackErrors) deps_.ackErrors();
}

void Network::ClearErrors() {
  if (deps_.clearErrors) deps_.clearErrors();
}

}  // namespace varlo::service
