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
#include <type_traits>
#include <vector>

#include "internal/agentapi/protocol.h"
#include "internal/base/format.h"
#include "internal/base/jsonfield.h"

namespace varlo::agentserver::params {

inline void Refuse(const char* key, const char* kind) {
  throw std::invalid_argument(base::Sprintf("option %q must be %s", key, kind));
}

// Reads `key` into `out` by the program's strict field rule, naming the
// option in the refusal.
template <class T>
void Take(const agentapi::Json& j, const char* key, T& out) {
  if constexpr (std::is_same_v<T, int64_t>) {
    auto it = j.find(key);
    if (it != j.end() && it->is_number_unsigned() &&
        it->template get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
      out = std::numeric_limits<int64_t>::max();
      return;
    }
  }
  if (auto st = base::ReadField(j, key, out); !st) {
    throw std::invalid_argument("option " + st.error().text());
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
