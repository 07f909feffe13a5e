// The network configuration: how the shared HTTP client reaches the
// network (directly, through a SOCKS5 proxy, or through an SSH tunnel), as
// the page edits it and the settings table stores it under
// "network_config".
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"

namespace varlo::netx {

inline constexpr std::string_view kModeDirect = "direct";
inline constexpr std::string_view kModeSOCKS5 = "socks5";
inline constexpr std::string_view kModeSSH = "ssh";

// The fields of the modes not selected are kept as the page sent them, so
// switching modes keeps both sets of values.
struct Config {
  std::string Mode;       // "mode", always written
  std::string SocksHost;  // "socks_host", left out when empty
  int64_t SocksPort = 0;  // "socks_port", left out when 0
  std::string SSHHost;    // "ssh_host", left out when empty
  int64_t SSHPort = 0;    // "ssh_port", left out when 0
  std::string SSHUser;    // "ssh_user", left out when empty

  // The rules of the selected mode; hosts and users are taken as given.
  base::Status Validate() const;
  // The JSON text, as stored.
  std::string String() const;

  bool operator==(const Config&) const = default;
};

// The configuration in `text`; direct (every other field empty) when the
// text does not decode or does not validate.
Config ParseConfig(std::string_view text);

bool validPort(int64_t port);

// "host:port", with the host in square brackets when it holds a colon (an
// IPv6 literal).
std::string JoinHostPort(std::string_view host, int64_t port);

void to_json(nlohmann::ordered_json& j, const Config& c);
// Missing keys and nulls keep the defaults; a value of the wrong type throws.
void from_json(const nlohmann::ordered_json& j, Config& c);

}  // namespace varlo::netx
