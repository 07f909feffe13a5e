#include "internal/agentapi/line.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "internal/base/json.h"

namespace varlo::agentapi {
namespace {

// Big enough that a 48 MiB line is a dozen allocations, small enough that
// the last, partly used one wastes little.
constexpr size_t kChunkBytes = 4 * 1024 * 1024;

// The joined pieces of one line.
class LineBuffer {
 public:
  size_t size() const { return size_; }

  void Append(std::string_view bytes) {
    size_ += bytes.size();
    while (!bytes.empty()) {
      if (chunks_.empty() || chunks_.back().size() == kChunkBytes) {
        chunks_.emplace_back();
        // The first chunk grows from nothing, so that a short request costs
        // a short buffer; later ones are known to be needed whole.
        if (chunks_.size() > 1) chunks_.back().reserve(kChunkBytes);
      }
      std::string& chunk = chunks_.back();
      size_t take = std::min(bytes.size(), kChunkBytes - chunk.size());
      if (chunk.capacity() < chunk.size() + take) {
        chunk.reserve(std::min(kChunkBytes, std::max(2 * chunk.capacity(), chunk.size() + take)));
      }
      chunk.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
    }
  }

  // The line as one string. Each chunk is freed as soon as it is copied.
  std::string Take() {
    if (chunks_.size() == 1) return std::move(chunks_.front());
    std::string out;
    out.reserve(size_);
    for (std::string& chunk : chunks_) {
      out += chunk;
      std::string().swap(chunk);
    }
    return out;
  }

 private:
  std::vector<std::string> chunks_;
  size_t size_ = 0;
};

}  // namespace

BufferedReader::BufferedReader(ReadFunc read, size_t size)
    : read_(std::move(read)),
      buf_(new char[std::max<size_t>(size, 16)]),
      size_(std::max<size_t>(size, 16)) {}

BufferedReader::BufferedReader(ReadFunc read, std::unique_ptr<char[]> buf, size_t size)
    : read_(std::move(read)), buf_(std::move(buf)), size_(size) {}

base::Result<BufferedReader::Piece> BufferedReader::ReadLinePiece() {
  for (;;) {
    std::string_view pending(buf_.get() + r_, w_ - r_);
    if (size_t nl = pending.find('\n'); nl != std::string_view::npos) {
      r_ += nl + 1;
      std::string_view line = pending.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return Piece{line, false};
    }
    if (pending.size() == size_) {
      // Full without a line feed: hand it over, but keep a trailing CR
      // with whatever follows it.
      size_t n = pending.back() == '\r' ? size_ - 1 : size_;
      r_ += n;
      return Piece{pending.substr(0, n), true};
    }
    if (err_) {
      if (pending.empty()) return *err_;
      r_ = w_;
      // The stream ended (or failed) inside the line: what came is the
      // line; a failure shows at the next call.
      if (!base::Is(*err_, ErrEndOfStream)) return *err_;
      if (pending.back() == '\r') pending.remove_suffix(1);
      return Piece{pending, false};
    }
    if (r_ > 0) {
      std::memmove(buf_.get(), buf_.get() + r_, w_ - r_);
      w_ -= r_;
      r_ = 0;
    }
    auto n = read_(std::span<char>(buf_.get() + w_, size_ - w_));
    if (!n) {
      err_ = n.error();
    } else if (*n == 0) {
      err_ = ErrEndOfStream;
    } else {
      w_ += *n;
    }
  }
}

base::Result<std::string> readLine(BufferedReader& reader) {
  LineBuffer line;
  bool started = false;
  for (;;) {
    auto piece = reader.ReadLinePiece();
    if (!piece) {
      // The stream ended right after a piece that filled the buffer: that
      // piece was the line's end.
      if (started && base::Is(piece.error(), ErrEndOfStream)) break;
      return piece.error();
    }
    started = true;
    if (line.size() + piece->bytes.size() > MaxMessageBytes) {
      return Errorf(kCodeInvalidInput, "message is larger than %d bytes", MaxMessageBytes);
    }
    line.Append(piece->bytes);
    if (!piece->more) break;
  }
  return line.Take();
}

std::string EncodeLine(const Request& r) {
  std::string out = base::EncodeJSON(Json(r));
  out += '\n';
  return out;
}

std::string EncodeLine(const Response& r) {
  std::string out = base::EncodeJSON(Json(r));
  out += '\n';
  return out;
}

}  // namespace varlo::agentapi
