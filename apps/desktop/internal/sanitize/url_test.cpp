/*
 * Runs ValidURL over a table of inputs, each with the exact string to store or nullopt. Accepted
 * rows show the rewriting too: outer spaces go, the scheme is lower-cased while the host keeps its
 * case, and "é" becomes %C3%A9.
 */
#include "internal/sanitize/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace varlo::sanitize {
namespace {

TEST(ValidURLTest, AcceptsRewritesOrRefuses) {
  struct Case {
    std::string in;
    // nullopt means the address must be refused, so one comparison covers both outcomes.
    std::optional<std::string> want;
  };
  // The data rows vary one thing at a time from an accepted image: "AAA" is three characters and
  // not a full group of four, "AA==AA==" has data after padding, and a bare "?" or "#" at the end
  // is enough to refuse.
  const Case cases[] = {
      {"http://x.example/a?b=c#d", "http://x.example/a?b=c#d"},
      {"  HTTPS://X.example:8443/p%20q  ", "https://X.example:8443/p%20q"},
      {"http://x.example/é", "http://x.example/%C3%A9"},
      {"mailto:a@b.example?subject=hi", "mailto:a@b.example?subject=hi"},
      {"cid:part1.ab@x", "cid:part1.ab@x"},
      {"/relative/path", "/relative/path"},
      {"page.html#top", "page.html#top"},
      {"//x.example/p", "//x.example/p"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"ftp://x.example/", std::nullopt},
      {"http://x.example/a b", std::nullopt},
      {"http://x.example/a\tb", std::nullopt},
      {"a:b/c", std::nullopt},                 // unknown scheme
      {"java_script:alert(1)", std::nullopt},  // colon in the first segment of a relative address
      {"http://x.example:port/", std::nullopt},
      {"http://x.example/%zz", std::nullopt},
      {"http://[::1/", std::nullopt},
      {"http://x.example/\x01", std::nullopt},
      {"data:image/gif;base64,R0lGODlh", "data:image/gif;base64,R0lGODlh"},
      {"data:image/png;base64,AAA", std::nullopt},  // not a whole number of quanta
      {"data:image/png;base64,AA==AA==", std::nullopt},
      {"data:image/png;base64,AA AA", std::nullopt},
      {"data:image/png;base64,AAAA?", std::nullopt},
      {"data:image/png;base64,AAAA#", std::nullopt},
      {"DATA:image/png;base64,AAAA", "data:image/png;base64,AAAA"},
      {"data:text/html;base64,AAAA", std::nullopt},
      {"data:image/png,raw", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidURL(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace varlo::sanitize
