// Network: the bound service through which the page reads, stores, tests
// and applies the network configuration (direct, SOCKS5 proxy or SSH
// tunnel), sees the activity indicator's snapshot and refreshes every
// account.
//
// The service reaches the activity tracker and the sync runner through the
// functions of NetworkDeps, which the start-up wiring binds to them.
// Construction wires the manager's tunnel status into the tracker and the
// tracker's change notices to the page ("activity:changed"), then applies
// the stored configuration, so a stored ssh configuration's first
// "connecting" is seen.
//
// Thread-safety: every method may be called from several threads at once;
// the manager and the tracker guard their own state. SetNetworkConfig
// calls are serialised, so the configuration stored last is the one
// applied last.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"
#include "internal/netx/config.h"
#include "internal/netx/manager.h"
#include "internal/repo/accounts.h"
#include "internal/repo/settings.h"
#include "internal/service/common/ctx.h"

namespace varlo::service {

inline constexpr std::string_view kNetworkConfigKey = "network_config";
inline constexpr std::string_view kActivityChangedEvent = "activity:changed";

struct NetworkDeps {
  netx::Manager* manager = nullptr;
  // The activity tracker: SetTunnel, OnChange (its hook gets each coalesced
  // snapshot as JSON), Snapshot, AckErrors, ClearErrors.
  std::function<void(const std::string& state, const std::string& detail)> setTunnel;
  std::function<void(std::function<void(const nlohmann::ordered_json& snapshot)>)> onChange;
  std::function<nlohmann::ordered_json()> snapshot;
  std::function<void()> ackErrors;
  std::function<void()> clearErrors;
  // The sync runner's syncNow: a pass of the account with a forced folder
  // refresh, or one queued after the running one.
  std::function<void(const std::string& account_id, bool force)> syncNow;
  // Sends an event to the page; sends nothing while there is no window.
  std::function<void(std::string_view event, const nlohmann::ordered_json& data)> emit;
  CtxFn ctx;
  // The trial connection; netx::TestSSH unless a test replaces it.
  std::function<base::Status(const base::Context&, const netx::Config&)> testSSH = netx::TestSSH;
};

class Network {
 public:
  // NewNetwork; `rw` is the read-write handle, and it and the manager must
  // outlive the service.
  Network(db::DB& rw, NetworkDeps deps);

  // The stored configuration, direct when absent or invalid; a store error
  // comes back with an empty Config.
  base::Result<netx::Config> GetNetworkConfig();
  // Validates, stores, applies.
  base::Status SetNetworkConfig(const netx::Config& cfg);
  // One trial SSH connection with the configuration's ssh fields, whatever
  // its mode; nothing is stored or applied. "Connected as user@host:port".
  base::Result<std::string> TestSSHConnection(const netx::Config& cfg);

  nlohmann::ordered_json ActivitySnapshot();
  // Starts a forced sync of every account, in list order.
  base::Status RefreshAll();
  void AckErrors();
  void ClearErrors();

 private:
  repo::Settings settings_;
  repo::Accounts accounts_;
  NetworkDeps deps_;
  std::mutex set_mu_;
};

}  // namespace varlo::service
