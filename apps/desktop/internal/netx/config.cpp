#include "internal/netx/config.h"

#include <nlohmann/json.hpp>

#include "internal/base/format.h"
#include "internal/base/json.h"

namespace varlo::netx {

using base::Errorf;

bool validPort(int64_t port) { return port >= 1 && port <= 65535; }

std::string JoinHostPort(std::string_view host, int64_t port) {
  if (host.find(':') != std::string_view::npos) return base::Sprintf("[%s]:%d", host, port);
  return base::Sprintf("%s:%d", host, port);
}

base::Status Config::Validate() const {
  if (Mode == kModeDirect) return base::Ok();
  if (Mode == kModeSOCKS5) {
    if (SocksHost.empty()) return Errorf("socks5 proxy host is required");
    if (!validPort(SocksPort)) return Errorf("socks5 proxy port must be between 1 and 65535");
    return base::Ok();
  }
  if (Mode == kModeSSH) {
    if (SSHHost.empty()) return Errorf("ssh host is required");
    if (SSHUser.empty()) return Errorf("ssh user is required");
    if (!validPort(SSHPort)) return Errorf("ssh port must be between 1 and 65535");
    return base::Ok();
  }
  return Errorf("unknown network mode %q", Mode);
}

void to_json(nlohmann::ordered_json& j, const Config& c) {
  j = nlohmann::ordered_json::object();
  j["mode"] = c.Mode;
  if (!c.SocksHost.empty()) j["socks_host"] = c.SocksHost;
  if (c.SocksPort != 0) j["socks_port"] = c.SocksPort;
  if (!c.SSHHost.empty()) j["ssh_host"] = c.SSHHost;
  if (c.SSHPort != 0) j["ssh_port"] = c.SSHPort;
  if (!c.SSHUser.empty()) j["ssh_user"] = c.SSHUser;
}

namespace {

void ReadString(const nlohmann::ordered_json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_string()) throw std::invalid_argument(std::string(key) + " is not a string");
  out = it->get<std::string>();
}

// Whole numbers only, as a Go int field reads them: 1.5 or "80" is an error.
void ReadInt(const nlohmann::ordered_json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    out = it->get<int64_t>();
    return;
  }
  if (it->is_number_unsigned() && it->get<uint64_t>() <= uint64_t(INT64_MAX)) {
    out = static_cast<int64_t>(it->get<uint64_t>());
    return;
  }
  throw std::invalid_argument(std::string(key) + " is not a whole number");
}

}  // namespace

void from_json(const nlohmann::ordered_json& j, Config& c) {
  if (!j.is_object()) throw std::invalid_argument("network config is not an object");
  ReadString(j, "mode", c.Mode);
  ReadString(j, "socks_host", c.SocksHost);
  ReadInt(j, "socks_port", c.SocksPort);
  ReadString(j, "ssh_host", c.SSHHost);
  ReadInt(j, "ssh_port", c.SSHPort);
  ReadString(j, "ssh_user", c.SSHUser);
}

std::string Config::String() const {
  nlohmann::ordered_json j;
  to_json(j, *this);
  return base::EncodeJSON(j);
}

Config ParseConfig(std::string_view text) {
  auto parsed = base::DecodeJSON<Config>(text);
  if (!parsed || !parsed->Validate()) return Config{std::string(kModeDirect)};
  return *parsed;
}

}  // namespace varlo::netx
