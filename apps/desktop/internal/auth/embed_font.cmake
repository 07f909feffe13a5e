# Writes OUT: a C++ source holding the bytes of FONT as the callback page's
# embedded typeface. Run with cmake -P at build time.
if(NOT EXISTS "${FONT}")
  message(FATAL_ERROR "callback font ${FONT} is missing: run scripts/deps")
endif()
file(READ "${FONT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUT}" "// Generated from the typeface package at build time. Do not edit.
#include <string_view>

namespace varlo::auth {
namespace {
const unsigned char kFont[] = {${bytes}};
}  // namespace

std::string_view EmbeddedFont() { return {reinterpret_cast<const char*>(kFont), sizeof(kFont)}; }

}  // namespace varlo::auth
")
