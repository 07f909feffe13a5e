#include "internal/compose/encoding.h"

#include <gtest/gtest.h>

#include "internal/compose/address.h"

namespace varlo::compose {
namespace {

TEST(QuotedPrintableTest, Encodes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"a=b", "a=3Db"},
      {"caf\xC3\xA9", "caf=C3=A9"},
      // Every line break form becomes CRLF; a blank before a break is encoded.
      {"one \ntwo\t\r\nthree\rfour", "one=20\r\ntwo=09\r\nthree\r\nfour"},
      {"end ", "end=20"},
      {"\n\n", "\r\n\r\n"},
      // 80 letters: 75 on the first line, a soft break, then the rest.
      {std::string(80, 'x'), std::string(75, 'x') + "=\r\n" + std::string(5, 'x')},
      // An escape never straddles the soft break.
      {std::string(74, 'x') + "=", std::string(74, 'x') + "=\r\n=3D"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeQuotedPrintable(c.in), c.want) << c.in;
}

TEST(Base64WrappedTest, SeventySixColumnLines) {
  EXPECT_EQ(EncodeBase64Wrapped(""), "");
  EXPECT_EQ(EncodeBase64Wrapped("hi"), "aGk=\r\n");
  std::string encoded = EncodeBase64Wrapped(std::string(100, '\x01'));
  ASSERT_EQ(encoded.size(), 136u + 4u);
  EXPECT_EQ(encoded.find("\r\n"), 76u);
  EXPECT_EQ(encoded.substr(76 + 2 + 60), "\r\n");
}

TEST(EncodedWordsTest, QAndB) {
  EXPECT_FALSE(NeedsEncoding("Plain subject\twith tab"));
  EXPECT_TRUE(NeedsEncoding("Caf\xC3\xA9"));
  EXPECT_TRUE(NeedsEncoding("a\x7F"));
  EXPECT_TRUE(NeedsEncoding("Re: =?utf-8?q?x?="));
  EXPECT_EQ(EncodeWordsQ("Caf\xC3\xA9 au lait?"), "=?utf-8?q?Caf=C3=A9_au_lait=3F?=");
  // A line break can never reach the header raw.
  EXPECT_EQ(EncodeWordsQ("a\r\nBcc: x"), "=?utf-8?q?a=0D=0ABcc:_x?=");
  // In a phrase only letters, digits and !*+-/ stand as they are.
  EXPECT_EQ(EncodePhraseQ("J\xC3\xB6rg \\ M=?_!*+-/"), "=?utf-8?q?J=C3=B6rg_=5C_M=3D=3F=5F!*+-/?=");
  // The first word can be kept short enough to share the header's line.
  std::string e_acute;
  for (int i = 0; i < 20; ++i) e_acute += "\xC3\xA9";
  std::string first = EncodeWordsQ(e_acute, 30);
  EXPECT_EQ(first.find(' '), 30u) << first;
  // Long text is split into words of at most 75 characters, never inside a
  // character.
  std::string long_text;
  for (int i = 0; i < 30; ++i) long_text += "\xC3\xA9";
  std::string q = EncodeWordsQ(long_text);
  for (size_t start = 0; start < q.size();) {
    size_t end = q.find(' ', start);
    if (end == std::string::npos) end = q.size();
    std::string word = q.substr(start, end - start);
    EXPECT_LE(word.size(), 75u) << word;
    EXPECT_TRUE(word.starts_with("=?utf-8?q?") && word.ends_with("?=")) << word;
    EXPECT_EQ((word.size() - 12) % 6, 0u) << word;  // whole two-byte characters
    start = end + 1;
  }
  EXPECT_EQ(EncodeWordsB("Ren\xC3\xA9 (work)"), "=?utf-8?b?UmVuw6kgKHdvcmsp?=");
  std::string b = EncodeWordsB(long_text + long_text);
  EXPECT_NE(b.find("?= =?utf-8?b?"), std::string::npos);
}

TEST(FoldHeaderTest, FoldsBetweenPiecesOnly) {
  struct Case {
    std::string name, value;
    HeaderKind kind;
    std::string want;
  } cases[] = {
      {"Subject", "short", HeaderKind::kUnstructured, "Subject: short\r\n"},
      {"Subject", "", HeaderKind::kUnstructured, "Subject: \r\n"},
      // 78 characters fit; the 79th moves the last word.
      {"Subject", std::string(60, 'a') + " " + std::string(8, 'b'), HeaderKind::kUnstructured,
       "Subject: " + std::string(60, 'a') + " " + std::string(8, 'b') + "\r\n"},
      {"Subject", std::string(60, 'a') + " " + std::string(9, 'b'), HeaderKind::kUnstructured,
       "Subject: " + std::string(60, 'a') + "\r\n " + std::string(9, 'b') + "\r\n"},
      // A second blank in a row is never where a fold goes.
      {"Subject", std::string(68, 'a') + "  b", HeaderKind::kUnstructured,
       "Subject: " + std::string(68, 'a') + " \r\n b\r\n"},
      // Quoted strings stay whole in structured values, escapes included.
      {"To",
       "\"" + std::string(40, 'q') + " \\\" x\" <a@b>, \"" + std::string(30, 'r') + "\" <c@d>",
       HeaderKind::kStructured,
       "To: \"" + std::string(40, 'q') + " \\\" x\" <a@b>,\r\n \"" + std::string(30, 'r') +
           "\" <c@d>\r\n"},
      // A line with an encoded word ends at 76.
      {"To", std::string(60, 'x') + " =?utf-8?q?ab?=", HeaderKind::kStructured,
       "To: " + std::string(60, 'x') + "\r\n =?utf-8?q?ab?=\r\n"},
      // A piece that fits no line stays on the first one rather than leave it empty.
      {"Message-ID", "<" + std::string(80, 'i') + ">", HeaderKind::kStructured,
       "Message-ID: <" + std::string(80, 'i') + ">\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(FoldHeader(c.name, c.value, c.kind), c.want) << c.value;
}

TEST(MediaTypeTest, ParametersTokenQuotedOrExtended) {
  EXPECT_EQ(FormatMediaType("Text/Calendar", {{"method", "REPLY"}, {"charset", "utf-8"}}),
            "text/calendar; charset=utf-8; method=REPLY");
  EXPECT_EQ(FormatMediaType("application/pdf", {{"name", "Q3 report \"final\".pdf"}}),
            "application/pdf; name=\"Q3 report \\\"final\\\".pdf\"");
  EXPECT_EQ(FormatMediaType("application/pdf", {{"name",
                                                 "Gr\xC3\xBC\xC3\x9F"
                                                 "e 100%.pdf"}}),
            "application/pdf; name*=utf-8''Gr%C3%BC%C3%9Fe%20100%25.pdf");
  // Control characters are encoded, never quoted raw, so a name cannot end
  // the header line.
  EXPECT_EQ(FormatDisposition("attachment", {{"filename", "a\r\nX-Evil: 1.txt"}}),
            "attachment; filename*=utf-8''a%0D%0AX-Evil%3A%201.txt");
  EXPECT_EQ(FormatDisposition("attachment", {{"filename", "tab\there"}}),
            "attachment; filename*=utf-8''tab%09here");
  // RFC 2231 gives "*", "'" and "%" meaning: such values are quoted.
  EXPECT_EQ(FormatDisposition("attachment", {{"filename", "100%*'x'.txt"}}),
            "attachment; filename=\"100%*'x'.txt\"");
  // "=?" would be decoded as an encoded word inside a quoted value.
  EXPECT_EQ(FormatDisposition("attachment", {{"filename", "=?utf-8?q?a?="}}),
            "attachment; filename*=utf-8''%3D%3Futf-8%3Fq%3Fa%3F%3D");
  EXPECT_EQ(FormatDisposition("attachment", {{"filename", "bad\xFF"}}),
            "attachment; filename*=utf-8''bad%EF%BF%BD");
  // Too long for one line: continuations, never splitting a character.
  std::string long_name = std::string(55, 'a') + "\xC3\xA9\xC3\xA9" + std::string(10, 'b');
  EXPECT_EQ(FormatDisposition("attachment", {{"filename", long_name}}),
            "attachment; filename*0*=utf-8''" + std::string(55, 'a') +
                "; filename*1*=%C3%A9%C3%A9" + std::string(10, 'b'));
  EXPECT_EQ(FormatMediaType("text/plain; charset=utf-8", {{"name", "a"}}), "");
  EXPECT_EQ(FormatMediaType("image", {}), "");
  EXPECT_EQ(FormatMediaType("", {}), "");
}

TEST(AddressTest, Formats) {
  struct Case {
    model::Address in;
    std::string want;
  } cases[] = {
      {{"", "ann@example.com"}, "<ann@example.com>"},
      {{"Lee, Ann", "ann@example.com"}, "\"Lee, Ann\" <ann@example.com>"},
      {{"Ann \"the\" Lee", "ann@example.com"}, "\"Ann \\\"the\\\" Lee\" <ann@example.com>"},
      {{"Ren\xC3\xA9", "rene@example.com"}, "=?utf-8?q?Ren=C3=A9?= <rene@example.com>"},
      {{"Ren\xC3\xA9 (work)", "rene@example.com"},
       "=?utf-8?b?UmVuw6kgKHdvcmsp?= <rene@example.com>"},
      // Control characters never reach the words: they become U+FFFD.
      {{"Evil\r\nBcc: x@y", "e@example.com"},
       "=?utf-8?b?RXZpbO+/ve+/vUJjYzogeEB5?= <e@example.com>"},
      {{"J\xC3\xB6rg \\ M\xC3\xBCller", "j@example.de"},
       "=?utf-8?q?J=C3=B6rg_=5C_M=C3=BCller?= <j@example.de>"},
      {{"=?utf-8?q?Admin?=", "a@example.com"},
       "=?utf-8?q?=3D=3Futf-8=3Fq=3FAdmin=3F=3D?= <a@example.com>"},
      // A quoted name fits a folded line of its own; a longer one is encoded.
      {{std::string(75, 'n'), "n@example.com"}, "\"" + std::string(75, 'n') + "\" <n@example.com>"},
      {{std::string(76, 'n'), "n@example.com"},
       "=?utf-8?q?" + std::string(63, 'n') + "?= =?utf-8?q?" + std::string(13, 'n') +
           "?= <n@example.com>"},
      {{"", "first last@example.com"}, "<\"first last\"@example.com>"},
      {{"", "a..b@example.com"}, "<\"a..b\"@example.com>"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatAddress(c.in), c.want) << c.in.Email;
}

TEST(AddressTest, Usable) {
  struct Case {
    std::string email;
    bool usable;
  } cases[] = {
      {"ann@example.com", true},
      {"first last@example.com", true},
      {"j\xC3\xB6rg@b\xC3\xBC"
       "ro.example",
       true},
      {"ann@[192.0.2.1]", true},
      {"", false},
      {"ann.example.com", false},
      {"@example.com", false},
      {"ann@", false},
      {"ann@exa mple.com", false},
      {"ann@example..com", false},
      {"ann\r\n@example.com", false},
      {"ann@example.com>\r\nBcc: x", false},
      {"ann@ex\xFF.com", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UsableAddress({"Name", c.email}), c.usable) << c.email;
  }
}

}  // namespace
}  // namespace varlo::compose
