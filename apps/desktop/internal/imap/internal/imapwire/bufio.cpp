/*
 * Implements the buffers between the wire codec and a connection. BufReader serves bytes from the
 * window between r_ and w_ and refills it through Fill once it is empty, keeping one old byte for
 * push-back. BufWriter collects small writes and stores its first sink error until Reset.
 */
#include "internal/imap/internal/imapwire/bufio.h"

#include <algorithm>
#include <cstring>

namespace varlo::imapwire {

base::Result<size_t> StringSource::Read(std::span<char> buf) {
  size_t n = std::min(buf.size(), data_.size() - pos_);
  if (chunk_ > 0) n = std::min(n, chunk_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

// At least two bytes: a refill keeps the byte just read for UnreadByte.
BufReader::BufReader(ByteSource* src, size_t size)
    : src_(src), buf_(new char[std::max<size_t>(size, 2)]), size_(std::max<size_t>(size, 2)) {}

base::Status BufReader::Fill() {
  if (r_ < w_) return base::Ok();
  // Keep the byte just read at the front, so UnreadByte works across a fill.
  size_t keep = 0;
  // With size 4 and all bytes read, the last one moves to slot 0, r_ and w_ become 1, and the
  // source may fill the other three slots.
  if (can_unread_ && r_ > 0) {
    buf_[0] = buf_[r_ - 1];
    keep = 1;
  }
  r_ = w_ = keep;
  auto n = src_->Read(std::span<char>(buf_.get() + keep, size_ - keep));
  if (!n) return n.error();
  if (*n == 0) return ErrEOF;
  w_ += *n;
  return base::Ok();
}

base::Result<unsigned char> BufReader::ReadByteSlow() {
  if (auto st = Fill(); !st) return st.error();
  can_unread_ = true;
  return static_cast<unsigned char>(buf_[r_++]);
}

// Works once per byte read, because the slot before r_ is kept across a refill for one byte only.
bool BufReader::UnreadByte() {
  if (!can_unread_ || r_ == 0) return false;
  --r_;
  can_unread_ = false;
  return true;
}

base::Result<unsigned char> BufReader::PeekByte() {
  if (r_ == w_) {
    if (auto st = Fill(); !st) return st.error();
  }
  return static_cast<unsigned char>(buf_[r_]);
}

base::Result<size_t> BufReader::Read(std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  can_unread_ = false;
  if (r_ == w_) {
    // Copying through the buffer would gain nothing for a request at least as large as the buffer
    // itself.
    if (buf.size() >= size_) {
      r_ = w_ = 0;
      auto n = src_->Read(buf);
      if (!n) return n.error();
      return *n;
    }
    auto st = Fill();
    can_unread_ = false;
    if (!st) {
      if (base::Is(st.error(), ErrEOF)) return size_t{0};
      return st.error();
    }
  }
  size_t n = std::min(buf.size(), w_ - r_);
  std::memcpy(buf.data(), buf_.get() + r_, n);
  r_ += n;
  return n;
}

void BufReader::Reset(ByteSource* src) {
  src_ = src;
  r_ = w_ = 0;
  can_unread_ = false;
}

BufWriter::BufWriter(ByteSink* sink, size_t size) : sink_(sink), size_(size) { buf_.reserve(size); }

base::Status BufWriter::Write(std::string_view data) {
  if (err_) return *err_;
  if (buf_.size() + data.size() <= size_) {
    buf_.append(data);
    return base::Ok();
  }
  if (auto st = Flush(); !st) return st;
  // Earlier bytes were flushed just above, so writing directly keeps the order.
  if (data.size() >= size_) {
    if (auto st = sink_->Write(data); !st) {
      err_ = st.error();
      return st;
    }
    return base::Ok();
  }
  buf_.append(data);
  return base::Ok();
}

base::Status BufWriter::Flush() {
  if (err_) return *err_;
  if (buf_.empty()) return base::Ok();
  auto st = sink_->Write(buf_);
  if (!st) {
    err_ = st.error();
    return st;
  }
  buf_.clear();
  return base::Ok();
}

void BufWriter::Reset(ByteSink* sink) {
  sink_ = sink;
  buf_.clear();
  err_.reset();
}

}  // namespace varlo::imapwire
