// What a benchmark reads to report the bytes a run has written.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace varlo::bench {

// Bytes this process has had written to storage so far (the kernel's
// write_bytes; wchar where the kernel does not count it).
inline int64_t BytesWritten() {
  std::ifstream in("/proc/self/io");
  std::string key;
  int64_t value = 0, wchar = 0, write_bytes = 0;
  while (in >> key >> value) {
    if (key == "wchar:") wchar = value;
    if (key == "write_bytes:") write_bytes = value;
  }
  return write_bytes > 0 ? write_bytes : wchar;
}

}  // namespace varlo::bench
