// Local row ids: a kind prefix, "_" and 16 lower-case hexadecimal digits
// from 8 bytes of the operating system's secure random source
// ("t_3f9a0c1d2e4b5a67").
//
// Thread-safety: New may be called from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace varlo::idgen {

inline constexpr std::string_view kAccount = "a";
inline constexpr std::string_view kFolder = "f";
inline constexpr std::string_view kThread = "t";
inline constexpr std::string_view kMessage = "m";
inline constexpr std::string_view kAttachment = "at";
inline constexpr std::string_view kDraft = "d";
inline constexpr std::string_view kDraftAttachment = "da";
inline constexpr std::string_view kOutboxAction = "ob";
inline constexpr std::string_view kRemoteAction = "ra";

// A new id with the prefix. There is no error result: a random source that
// cannot deliver ends the process, since ids made without it could collide.
std::string New(std::string_view prefix);

// A new id with the prefix whose digits grow with time: 8 of them the
// seconds since 1970, 8 a counter shared by the whole process and started
// at a random value. Rows keyed by such ids are added at the end of their
// indexes, so a batch of new mail touches a few pages of each index instead
// of one page per row; a counter that is never repeated within the process
// keeps them distinct even when the clock steps back.
std::string NewOrdered(std::string_view prefix);

// What code that makes ids takes, so tests can give predictable ones.
using Generator = std::function<std::string(std::string_view prefix)>;

}  // namespace varlo::idgen
