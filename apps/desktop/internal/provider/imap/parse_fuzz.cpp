// Fuzzes message parsing: the record of a message, then every part number it
// listed (and one past them) fetched again by number.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/provider/imap/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto m = varlo::imapprovider::parseMessage(raw, "1/INBOX/1");
  if (!m) {
    if (varlo::imapprovider::attachmentPartByIndex(raw, "1")) std::abort();
    return 0;
  }
  for (const auto& a : m->Attachments) {
    auto got = varlo::imapprovider::attachmentPartByIndex(raw, a.ProviderPartID);
    if (!got || got->attachment.Size != a.Size) std::abort();
  }
  (void)varlo::imapprovider::attachmentPartByIndex(raw, std::to_string(m->Attachments.size() + 1));
  return 0;
}
