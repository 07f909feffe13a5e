/*
 * Tests the configuration rules through the public functions: validation per mode, the exact JSON
 * text and its way back, the fallback to direct, and the joining of host and port.
 */
#include "internal/netx/config.h"

#include <gtest/gtest.h>

namespace varlo::netx {
namespace {

// Rows list the fields in declaration order, and those left off keep their defaults. The second
// row has impossible ports that pass because direct mode ignores them; 65535 and 65536 sit on
// either side of the upper limit.
TEST(ConfigTest, ValidateByMode) {
  struct Case {
    Config cfg;
    std::string want;  // "" for valid
  };
  const Case cases[] = {
      {{"direct", "", 0, "", 0, ""}, ""},
      {{"direct", "", 99999, "", -1, ""}, ""},
      {{"socks5", "", 1080}, "socks5 proxy host is required"},
      {{"socks5", "proxy", 0}, "socks5 proxy port must be between 1 and 65535"},
      {{"socks5", "proxy", 65536}, "socks5 proxy port must be between 1 and 65535"},
      {{"socks5", "proxy", 65535}, ""},
      {{"ssh", "", 0, "", 0, ""}, "ssh host is required"},
      {{"ssh", "", 0, "h", 0, ""}, "ssh user is required"},
      {{"ssh", "", 0, "h", 0, "u"}, "ssh port must be between 1 and 65535"},
      {{"ssh", "", 0, "h", 22, "u"}, ""},
      {{"SSH", "", 0, "h", 22, "u"}, "unknown network mode \"SSH\""},
      {{"", "", 0, "", 0, ""}, "unknown network mode \"\""},
  };
  for (const Case& c : cases) {
    auto st = c.cfg.Validate();
    EXPECT_EQ(st ? "" : st.error().text(), c.want) << c.cfg.String();
  }
}

// The ssh port of 0 is absent from the text yet reads back as 0, so the round trip gives an equal
// Config.
TEST(ConfigTest, StringLeavesOutEmptyFieldsAndKeepsOtherModes) {
  Config c{"socks5", "::1", 1080, "jump", 0, "me"};
  EXPECT_EQ(c.String(), R"({"mode":"socks5","socks_host":"::1","socks_port":1080,)"
                        R"("ssh_host":"jump","ssh_user":"me"})");
  EXPECT_EQ(ParseConfig(c.String()), c);
  EXPECT_EQ(Config{"direct"}.String(), R"({"mode":"direct"})");
}

// Covers text that is not JSON, a non-object, a missing host, ports of the wrong type and trailing
// text. In the last case the host must be gone too, as a failed parse keeps none of the fields.
TEST(ConfigTest, ParseFallsBackToDirect) {
  const Config direct{"direct"};
  for (const char* text : {"", "not json", "[]", R"({"mode":"socks5"})",
                           R"({"mode":"socks5","socks_host":"p","socks_port":"1080"})",
                           R"({"mode":"ssh","ssh_host":"h","ssh_user":"u","ssh_port":22.5})",
                           R"({"mode":"direct","socks_host":"kept?"} trailing)"}) {
    EXPECT_EQ(ParseConfig(text), direct) << text;
  }
  // A valid direct configuration keeps the other modes' values.
  EXPECT_EQ(ParseConfig(R"({"mode":"direct","ssh_host":"h","unknown":1})"),
            (Config{"direct", "", 0, "h", 0, ""}));
}

TEST(ConfigTest, JoinHostPortBracketsIPv6) {
  EXPECT_EQ(JoinHostPort("::1", 1080), "[::1]:1080");
  EXPECT_EQ(JoinHostPort("proxy.example", 1080), "proxy.example:1080");
}

}  // namespace
}  // namespace varlo::netx
