// Between the connection's reader and the caller of a FETCH: the hand-back of
// a section value that the caller reads straight from the connection.
//
// Thread-safety: LiteralRelease is shared by the reader thread (which waits)
// and the caller's thread (which reads and releases).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "internal/imap/internal/imapwire/decoder.h"
#include "internal/imap/literal.h"

namespace varlo::imapclient::fetch_internal {

// Fires once: when a read of the value reports its end or an error, or
// when the caller drops the value unread (it then hands the wire reader back
// so that the reader thread consumes the rest itself). The reader's wait
// also ends when the client stops.
struct LiteralRelease {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  std::unique_ptr<imapwire::LiteralReader> unread;

  void Fire(std::unique_ptr<imapwire::LiteralReader> rest = nullptr) {
    std::lock_guard l(mu);
    if (done) return;
    done = true;
    unread = std::move(rest);
    cv.notify_all();
  }
  // False when `stop` ended the wait first.
  bool Wait(std::stop_token stop, std::unique_ptr<imapwire::LiteralReader>* rest) {
    std::unique_lock l(mu);
    if (!cv.wait(l, stop, [&] { return done; })) return false;
    *rest = std::move(unread);
    return true;
  }
};

// The Literal of a section item whose value streams from the connection.
class FetchLiteralReader final : public imap::LiteralReader {
 public:
  FetchLiteralReader(std::unique_ptr<imapwire::LiteralReader> lit,
                     std::shared_ptr<LiteralRelease> release)
      : lit_(std::move(lit)), release_(std::move(release)) {}
  ~FetchLiteralReader() override {
    std::lock_guard l(mu_);
    if (!ended_) release_->Fire(std::move(lit_));
  }

  int64_t Size() const override { return lit_ ? lit_->Size() : 0; }
  base::Result<size_t> Read(std::span<char> buf) override {
    std::lock_guard l(mu_);
    if (ended_) {
      if (err_) return *err_;
      return size_t{0};
    }
    base::Result<size_t> n = lit_->Read(buf);
    if (!n || *n == 0) {
      ended_ = true;
      if (!n) err_ = n.error();
      release_->Fire();
    }
    return n;
  }

 private:
  std::mutex mu_;
  std::unique_ptr<imapwire::LiteralReader> lit_;
  std::shared_ptr<LiteralRelease> release_;
  bool ended_ = false;
  std::optional<base::Error> err_;
};

// Reads what is left of `lit` into `out` (when not null). With a positive
// `cap`, a value longer than that is read to its end but not kept, and the
// error wraps imapwire::ErrTooLarge.
base::Status ReadAll(imap::LiteralReader& lit, std::string* out, int64_t cap = 0);

}  // namespace varlo::imapclient::fetch_internal
