// Buffered byte input and output between the wire codec and a connection.
//
// ByteSource and ByteSink are what a connection offers (a socket, a TLS
// session, an in-memory buffer in tests); they carry their own deadlines and
// cancellation (a socket waits with poll and a wake fd), so reads and writes
// here take no Context. BufReader and BufWriter add the buffering the decoder
// and encoder need: single-byte reads with one byte of push-back, peeking,
// the count of buffered bytes, and bulk reads that bypass the buffer for
// literal contents.
//
// Thread-safety: none; a BufReader is used by one thread at a time (the
// connection's reader task, or the task reading a streamed literal while the
// reader task waits), and a BufWriter under the connection's write lock.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace varlo::imapwire {

// The input ended cleanly (between elements); inside an element the decoder
// reports ErrUnexpectedEOF instead.
inline const base::Error ErrEOF = base::Error::New("EOF");
inline const base::Error ErrUnexpectedEOF = base::Error::New("unexpected EOF");

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at least one byte into buf (buf is never empty) and gives the
  // count, or 0 at the end of the input. Errors (time-outs, a reset
  // connection) are returned as they are.
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes all of `data` or fails.
  virtual base::Status Write(std::string_view data) = 0;
};

// An in-memory source, handing out at most `chunk` bytes per read so that
// tests exercise buffer refills at every position.
class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string data, size_t chunk = 0)
      : data_(std::move(data)), chunk_(chunk) {}
  base::Result<size_t> Read(std::span<char> buf) override;

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
};

// An in-memory sink that keeps everything written.
class StringSink : public ByteSink {
 public:
  base::Status Write(std::string_view data) override {
    data_.append(data);
    return base::Ok();
  }
  const std::string& data() const { return data_; }
  void clear() { data_.clear(); }

 private:
  std::string data_;
};

class BufReader {
 public:
  static constexpr size_t kDefaultSize = 4096;

  // `src` must outlive the reader (or be replaced with Reset first).
  explicit BufReader(ByteSource* src, size_t size = kDefaultSize);

  // One byte; ErrEOF at the end of the input, or the source's error.
  base::Result<unsigned char> ReadByte() {
    if (r_ < w_) {
      can_unread_ = true;
      return static_cast<unsigned char>(buf_[r_++]);
    }
    return ReadByteSlow();
  }
  // Pushes back the byte just taken by ReadByte; false when there is none.
  bool UnreadByte();
  // The next byte without consuming it.
  base::Result<unsigned char> PeekByte();
  // Bytes already buffered (readable without touching the source).
  size_t Buffered() const { return w_ - r_; }
  // The buffered bytes, for scanning without a call per byte; Consume(n)
  // then takes n of them.
  std::string_view BufferedView() const { return std::string_view(buf_.get() + r_, w_ - r_); }
  void Consume(size_t n) {
    r_ += n;
    can_unread_ = n > 0;
  }
  // Refills an empty buffer from the source: ErrEOF at the end of input.
  base::Status Fill();

  // Bulk read: buffered bytes first; an empty buffer and a large request
  // read straight from the source into buf. 0 at the end of the input.
  base::Result<size_t> Read(std::span<char> buf);

  // Drops buffered bytes and reads from `src` from now on (STARTTLS).
  void Reset(ByteSource* src);

 private:
  base::Result<unsigned char> ReadByteSlow();

  ByteSource* src_;
  std::unique_ptr<char[]> buf_;
  size_t size_;
  size_t r_ = 0;
  size_t w_ = 0;
  bool can_unread_ = false;
};

class BufWriter {
 public:
  static constexpr size_t kDefaultSize = 4096;

  explicit BufWriter(ByteSink* sink, size_t size = kDefaultSize);

  // Appends to the buffer, writing out full buffers. The first failure
  // stays: later writes and flushes report it.
  base::Status Write(std::string_view data);
  base::Status Flush();
  size_t Buffered() const { return buf_.size(); }
  // Drops buffered bytes and any failure, writing to `sink` from now on.
  void Reset(ByteSink* sink);

 private:
  ByteSink* sink_;
  size_t size_;
  std::string buf_;
  std::optional<base::Error> err_;
};

}  // namespace varlo::imapwire
