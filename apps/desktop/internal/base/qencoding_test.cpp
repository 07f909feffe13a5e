/*
 * Runs the Q decoder over a table of payloads, with nullopt expected for broken escapes.
 */
#include "internal/base/qencoding.h"

#include <gtest/gtest.h>

namespace varlo::base {
namespace {

TEST(DecodeQEncodingTest, Cases) {
  struct Case {
    std::string_view in;
    std::optional<std::string> want;
  };
  // The literal "a\x01" "b" is split because an adjoining b would be read as another digit of the
  // hex escape.
  const Case cases[] = {
      {"", ""},
      {"caf=C3=A9_au_lait", "caf\xC3\xA9 au lait"},
      {"=3d=3D", "=="},
      {"a\x01" "b", "a\x01" "b"},  // bytes outside the escapes pass as they are
      {"=", std::nullopt},
      {"=4", std::nullopt},
      {"x=4G", std::nullopt},
      {"=_A", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeQEncoding(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace varlo::base
