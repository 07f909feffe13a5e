// The reader of one literal's content that command results expose (FETCH body
// sections). Implemented by the wire decoder's literal reader.
//
// Thread-safety: one reader is read by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/base/error.h"

namespace varlo::imap {

class LiteralReader {
 public:
  virtual ~LiteralReader() = default;
  // The length the server announced (the content may end early when the
  // connection does).
  virtual int64_t Size() const = 0;
  // Up to buf.size() bytes of the content; 0 once the content has ended.
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
};

}  // namespace varlo::imap
