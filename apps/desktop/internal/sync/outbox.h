// The outbox's retry schedule.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace varlo::sync {

// The next attempt after a failure, in the store's UTC form: 1 minute after
// `now` for a first failure, doubling with every earlier one, at most 60
// minutes. A `now` that is not RFC 3339 counts as the current time.
std::string backoffFrom(std::string_view now, int64_t attempts);

}  // namespace varlo::sync
