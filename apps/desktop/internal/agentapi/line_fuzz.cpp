// Fuzzes the line reader and the request and answer decoders on arbitrary
// bytes, read through a small buffer in uneven reads so that every piece
// boundary (a CR held back, a line feed at a buffer's end) is reached.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/agentapi/line.h"
#include "internal/agentapi/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t pos = 0;
  size_t step = size == 0 ? 1 : 1 + data[0] % 7;
  varlo::agentapi::BufferedReader reader(
      [&](std::span<char> buf) -> varlo::base::Result<size_t> {
        size_t n = std::min({buf.size(), step, in.size() - pos});
        std::copy_n(in.data() + pos, n, buf.data());
        pos += n;
        return n;
      },
      16);
  size_t total = 0;
  for (;;) {
    auto line = varlo::agentapi::readLine(reader);
    if (!line) break;
    total += line->size();
    if (total > size) std::abort();  // a line never holds more than was sent
    (void)varlo::agentapi::DecodeRequest(*line);
    (void)varlo::agentapi::DecodeResponse(*line);
  }
  return 0;
}
