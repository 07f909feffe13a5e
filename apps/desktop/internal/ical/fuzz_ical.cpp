// Calendar parts come from any sender: reading them, and answering them,
// must never crash, and a reply we could build must read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/ical/invitation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)varlo::ical::Parse(input);
  auto reply = varlo::ical::BuildReply(input, "Ann \"A\" Lee, Jr.", "ann@example.com", "accepted",
                                       varlo::base::Time{});
  if (reply && !varlo::ical::Parse(*reply)) std::abort();
  return 0;
}
