// Feeds arbitrary server output through the readers of FETCH answer items
// (envelopes, body structures, section specifications, Gmail's items), the
// way the reader thread reads an item list. Any crash, hang or sanitizer
// report is a bug.
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/imap/imapclient/fetch_internal.h"
#include "internal/imap/imapclient/fetch_reader.h"
#include "internal/imap/internal/imapwire/decoder.h"

namespace {

class MemorySource : public varlo::imapwire::ByteSource {
 public:
  MemorySource(const uint8_t* data, size_t size)
      : data_(reinterpret_cast<const char*>(data)), size_(size) {}
  varlo::base::Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), size_ - pos_);
    std::copy_n(data_ + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  const char* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemorySource src(data, size);
  varlo::imapwire::BufReader br(&src);
  varlo::imapwire::Decoder dec(&br, varlo::imapwire::ConnSide::kClient);
  dec.MaxSize = 1 << 20;
  varlo::imapclient::FetchReader reader(dec, [](const std::string& s) { return s; });
  (void)dec.ExpectList([&]() -> varlo::base::Status {
    auto item = reader.ReadItem();
    if (!item) return item.error();
    if (item->wire) TRY(varlo::imapclient::fetch_internal::ReadAll(*item->wire, nullptr));
    return varlo::base::Ok();
  });
  return 0;
}
