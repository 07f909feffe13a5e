/*
 * Checks the network configuration and turns it into JSON and back. String writes through to_json,
 * while ParseConfig decodes through from_json and then applies Validate, so a stored text is used
 * only if it is both readable and complete for its mode. Anything else becomes a plain direct
 * configuration instead of an error for the caller.
 */
#include "internal/netx/config.h"

#include <nlohmann/json.hpp>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/jsonfield.h"

namespace varlo::netx {

using base::Errorf;

bool validPort(int64_t port) { return port >= 1 && port <= 65535; }

std::string JoinHostPort(std::string_view host, int64_t port) {
  if (host.find(':') != std::string_view::npos) return base::Sprintf("[%s]:%d", host, port);
  return base::Sprintf("%s:%d", host, port);
}

base::Status Config::Validate() const {
  // Only the selected mode's fields are checked, and the first problem found is the one reported.
  // Mode names must match exactly, so "SSH" is unknown.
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
  // Only 0 counts as unset: an out-of-range port of an unselected mode, such as -1, is still
  // written.
  if (c.SocksPort != 0) j["socks_port"] = c.SocksPort;
  if (!c.SSHHost.empty()) j["ssh_host"] = c.SSHHost;
  if (c.SSHPort != 0) j["ssh_port"] = c.SSHPort;
  if (!c.SSHUser.empty()) j["ssh_user"] = c.SSHUser;
}

namespace {

// A value of the wrong type makes the whole config unreadable, as a Go
// record field would; 1.5 or "80" for a port is such a value.
template <class T>
void Read(const nlohmann::ordered_json& j, const char* key, T& out) {
  // The nlohmann conversion hook returns nothing, so an exception is its way to report a bad
  // field. Fields read before it keep their new values, so a Config whose conversion threw must
  // not be used.
  if (auto st = base::ReadField(j, key, out); !st) throw std::invalid_argument(st.error().text());
}

}  // namespace

void from_json(const nlohmann::ordered_json& j, Config& c) {
  if (!j.is_object()) throw std::invalid_argument("network config is not an object");
  Read(j, "mode", c.Mode);
  Read(j, "socks_host", c.SocksHost);
  Read(j, "socks_port", c.SocksPort);
  Read(j, "ssh_host", c.SSHHost);
  Read(j, "ssh_port", c.SSHPort);
  Read(j, "ssh_user", c.SSHUser);
}

std::string Config::String() const {
  nlohmann::ordered_json j;
  to_json(j, *this);
  return base::EncodeJSON(j);
}

Config ParseConfig(std::string_view text) {
  auto parsed = base::DecodeJSON<Config>(text);
  // The decode result is tested first, as there is no value to validate without it. For example,
  // {"mode":"socks5"} decodes but has no host, so the result is direct.
  if (!parsed || !parsed->Validate()) return Config{std::string(kModeDirect)};
  return *parsed;
}

}  // namespace varlo::netx
