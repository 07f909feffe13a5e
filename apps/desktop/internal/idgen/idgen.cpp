#include "internal/idgen/idgen.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace varlo::idgen {
namespace {

void FillRandom(uint8_t* buf, size_t n) {
  size_t got = 0;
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

}  // namespace

std::string New(std::string_view prefix) {
  static constexpr char kHex[] = "0123456789abcdef";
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
