// The one rule for comparing and looking up Message-IDs.
//
// Servers, headers and callers write the same identifier in many ways: with
// or without angle brackets, folded across lines, with a comment after it,
// with its local part quoted when no quoting is needed, or with the case of
// its letters changed on the way. Everything that stores an id or looks one
// up goes through NormalizeMessageID, and everything that compares two goes
// through SameMessageID, so that a lookup finds on one provider exactly what
// it finds on another.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace varlo::model {

// Longer ids than this cannot be written on one header line (RFC 5322's
// 998 octets, less "Message-ID: <>"); they are not ids of mail we sent.
inline constexpr size_t kMaxMessageIDBytes = 980;

// The bare form of `id`: without white space and comments outside quoted
// strings, without angle brackets (the first id when several are given),
// with a quoted local part unquoted when it reads the same as a plain one.
// The letters keep their case. "" when nothing is left or the result is
// longer than kMaxMessageIDBytes.
std::string NormalizeMessageID(std::string_view id);

// Whether `a` and `b` name the same message: equal normalised forms, compared
// without regard to ASCII case (servers' searches ignore it, and some
// gateways change it). An empty id matches nothing.
bool SameMessageID(std::string_view a, std::string_view b);

}  // namespace varlo::model
