// Strict readers for the agent methods' parameter records: a value of the
// wrong JSON type is refused (decodeParams turns the throw into
// "invalid_input"), a null keeps the default, and a whole number too large
// for 64 bits reads as the largest one so the method's own bounds refuse it.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/agentapi/protocol.h"
#include "internal/base/format.h"

namespace varlo::agentserver::params {

inline void Refuse(const char* key, const char* kind) {
  throw std::invalid_argument(base::Sprintf("option %q must be %s", key, kind));
}

inline void Take(const agentapi::Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_string()) Refuse(key, "text");
  out = it->get<std::string>();
}

inline void Take(const agentapi::Json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_boolean()) Refuse(key, "true or false");
  out = it->get<bool>();
}

inline void Take(const agentapi::Json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    out = v > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                            : int64_t(v);
    return;
  }
  if (!it->is_number_integer()) Refuse(key, "a whole number");
  out = it->get<int64_t>();
}

inline void Take(const agentapi::Json& j, const char* key, std::vector<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_array()) Refuse(key, "a list of text");
  out.clear();
  for (const auto& v : *it) {
    if (v.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!v.is_string()) Refuse(key, "a list of text");
    out.push_back(v.get<std::string>());
  }
}

}  // namespace varlo::agentserver::params

namespace varlo::agentserver {

// The parameters of the methods that name one account.
struct AccountParams {
  std::string Account;
  static constexpr std::string_view kParamKeys[] = {"account"};
};
inline void from_json(const agentapi::Json& j, AccountParams& p) {
  params::Take(j, "account", p.Account);
}

// The parameters of the methods that name one draft.
struct DraftIDParams {
  std::string ID;
  static constexpr std::string_view kParamKeys[] = {"id"};
};
inline void from_json(const agentapi::Json& j, DraftIDParams& p) { params::Take(j, "id", p.ID); }

}  // namespace varlo::agentserver
