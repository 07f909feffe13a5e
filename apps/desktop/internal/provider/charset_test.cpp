#include "internal/provider/charset.h"

#include <gtest/gtest.h>

#include "internal/provider/helpers.h"

namespace varlo::provider {
namespace {

TEST(ConvertToUTF8Test, ResolvesIANANamesThenWebLabels) {
  struct Case {
    std::string_view label, in;
    std::optional<std::string> want;
  } cases[] = {
      {"ISO-8859-1", "caf\xE9", "café"},
      {" Windows-1252 ", "\x80", "€"},
      {"ISOLatin2", "\xB1", "ą"},              // known only as "csISOLatin2"
      {"iso-8859-16", "\xA1", "Ą"},            // no table in the Unicode library
      {"x-mac-cyrillic", "\x80", "А"},         // web label only
      {"unicode-1-1-utf-8", "\xC3\xA9", "é"},  // web label only
      {"ks_c_5601-1987", "\xB0\xA1", "가"},
      {"sjis", "\x82\xA0", "あ"},
      {"x-user-defined", "a\x80", "a\xEF\x9E\x80"},
      {"replacement", "<\x1B$)C>", "\xEF\xBF\xBD"},
      {"utf-16",
       std::string_view("\xFF\xFE"
                        "A",
                        4),
       "A"},
      {"x-no-such-charset", "abc", std::nullopt},
      {"../../tmp/evil", "abc", std::nullopt},
      {"", "abc", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConvertToUTF8(c.label, c.in, 1 << 20), c.want) << c.label;
  }
}

TEST(LookupCharsetTest, EveryWebEncodingHasAConverter) {
  // One label of each encoding of the web's table that the IANA names miss
  // or map elsewhere.
  for (std::string_view label :
       {"866", "iso-8859-8-i", "iso-8859-16", "koi8-ru", "x-mac-roman", "dos-874", "x-cp1250",
        "x-cp1258", "x-mac-ukrainian", "x-gbk", "gb18030", "x-x-big5", "x-euc-jp", "csiso2022jp",
        "ms_kanji", "ksc5601", "unicodefffe", "unicodefeff", "utf-16le"}) {
    std::optional<Charset> cs = LookupCharset(label);
    ASSERT_TRUE(cs) << label;
    EXPECT_TRUE(ConvertToUTF8(label, "", 1 << 20)) << label << " -> " << cs->converter;
  }
}

}  // namespace
}  // namespace varlo::provider
