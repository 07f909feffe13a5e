// Line framing of the agent protocol, the same on both sides: one compact
// JSON object per line, ended by a line feed.
//
// readLine reads through a BufferedReader of 64 KiB; a longer line comes in
// pieces that it joins. The joined length is checked after every piece, so a
// sender that never ends its line costs at most MaxMessageBytes plus one
// piece of memory before it is refused. The joined bytes are kept in chunks
// of a few MiB and copied into one string only once the line ends, so no
// buffer growth doubles the memory a long line takes.
//
// Thread-safety: a BufferedReader is used by one thread at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/agentapi/protocol.h"
#include "internal/base/error.h"

namespace varlo::agentapi {

// The reader's size on both sides.
inline constexpr size_t kReaderBufferBytes = 65536;

// The reader's end-of-stream error: the stream ended before any byte of a
// line.
inline const base::Error ErrEndOfStream = base::Error::New("EOF");

class BufferedReader {
 public:
  // Fills `buf` with at least one byte, or returns 0 at the end of the
  // stream, or fails.
  using ReadFunc = std::function<base::Result<size_t>(std::span<char> buf)>;

  explicit BufferedReader(ReadFunc read, size_t size = kReaderBufferBytes);
  // Reads into `buf` of `size` bytes (at least 16), which the caller
  // allocated.
  BufferedReader(ReadFunc read, std::unique_ptr<char[]> buf, size_t size);

  // One piece of the current line, without its line feed (or carriage
  // return and line feed). `more` is set when the line did not end within
  // the buffer; a carriage return at the end of a full buffer is held back
  // for the next piece, so a CR LF pair is never split. At the end of the
  // stream the remaining bytes end the line; with none left it fails with
  // ErrEndOfStream. The piece stays valid until the next call.
  struct Piece {
    std::string_view bytes;
    bool more = false;
  };
  base::Result<Piece> ReadLinePiece();

 private:
  ReadFunc read_;
  std::unique_ptr<char[]> buf_;
  size_t size_;
  size_t r_ = 0;                    // start of unread bytes
  size_t w_ = 0;                    // end of buffered bytes
  std::optional<base::Error> err_;  // a read failure or the end, kept until the buffer drains
};

// Reads one line (see above). A line whose joined length passes
// MaxMessageBytes fails with the agent error "invalid_input", "message is
// larger than 50331648 bytes", without reading the rest of it. A failure of
// the underlying reader is returned unchanged.
base::Result<std::string> readLine(BufferedReader& reader);

// The encoded message and its line feed.
std::string EncodeLine(const Request& r);
std::string EncodeLine(const Response& r);

}  // namespace varlo::agentapi
