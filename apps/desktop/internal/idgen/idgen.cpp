/*
 * Builds row ids from a prefix, "_" and 16 hexadecimal digits. New takes all its digits from the
 * system's random source; NewOrdered spends eight on the clock and eight on an atomic counter
 * whose first value RandomStart draws from that same source.
 */
#include "internal/idgen/idgen.h"

#include <sys/random.h>

#include <atomic>
#include <chrono>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace varlo::idgen {
namespace {

void FillRandom(uint8_t* buf, size_t n) {
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on from `got` until the buffer is full.
  while (got < n) {
    ssize_t r = getrandom(buf + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "idgen: secure random source failed: %s\n", std::strerror(errno));
      std::abort();
    }
    got += static_cast<size_t>(r);
  }
}

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, uint32_t v) {
  // Highest digit first and padded to eight, so text order equals number order: 0x1f gives
  // "0000001f".
  for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

uint32_t RandomStart() {
  uint8_t bytes[4];
  FillRandom(bytes, sizeof bytes);
  return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
         static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

}  // namespace

std::string NewOrdered(std::string_view prefix) {
  // One counter for the process: two stores writing at once in the same
  // second can then never draw the same id.
  static std::atomic<uint32_t> counter{RandomStart()};
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  std::string id;
  id.reserve(prefix.size() + 1 + 16);
  id.append(prefix);
  id += '_';
  AppendHex(id, static_cast<uint32_t>(seconds));
  // Relaxed order is enough: only the value must be unique. After ffffffff it wraps to 00000000.
  AppendHex(id, counter.fetch_add(1, std::memory_order_relaxed));
  return id;
}

std::string New(std::string_view prefix) {
  uint8_t bytes[8];
  FillRandom(bytes, sizeof bytes);
  std::string id;
  id.reserve(prefix.size() + 1 + 16);
  id.append(prefix);
  id += '_';
  for (uint8_t b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 0xF];
  }
  return id;
}

}  // namespace varlo::idgen
