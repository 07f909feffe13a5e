/*
 * Runs both readers over tables of inputs. The first table checks the UTF-8 text that
 * DecodeEncodedWords returns; the second puts a client-side decoder over an in-memory string and
 * checks whether ExpectDelim accepts it, and with which code point.
 */
#include "internal/imap/imapclient/readers.h"

#include <gtest/gtest.h>

namespace varlo::imapclient {
namespace {

TEST(DecodeEncodedWords, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"plain text", "plain text"},
      {"=?UTF-8?B?w6k=?=", "\xC3\xA9"},
      {"=?iso-8859-1?q?caf=E9_au_lait?=", "caf\xC3\xA9 au lait"},
      {"=?utf-8?q?a?= =?utf-8?q?b?=", "ab"},  // space between words dropped
      {"x =?utf-8?q?a?= y", "x a y"},
      {"=?utf-8?x?bad?= tail", "=?utf-8?x?bad?= tail"},  // not a word: kept
  };
  for (const auto& c : cases) {
    auto got = DecodeEncodedWords(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // A well-formed word in a charset outside the handled ones fails the whole call, unlike the
  // table's word with encoding "x", which comes back as it stood.
  auto unknown = DecodeEncodedWords("=?koi8-r?q?x?=");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().text(), "mime: unhandled charset \"koi8-r\"");
}

TEST(ExpectDelim, OneRuneOrNIL) {
  struct Case {
    const char* in;
    bool ok;
    char32_t want;
  } cases[] = {
      {"\"/\" ", true, U'/'}, {"NIL ", true, 0},      {"\"\xC3\xA9\" ", true, U'\u00e9'},
      {"\"\" ", false, 0},    {"\"ab\" ", false, 0},  {"\"\xC3\" ", false, 0},
      {"nil ", false, 0},
  };
  for (const auto& c : cases) {
    // Each row gets its own decoder, so the error left by a refused input cannot reach the next
    // row.
    imapwire::StringSource src(c.in);
    imapwire::BufReader br(&src);
    imapwire::Decoder dec(&br, imapwire::ConnSide::kClient);
    auto got = ExpectDelim(dec);
    EXPECT_EQ(got.has_value(), c.ok) << c.in;
    // In refused rows `want` is a mere filler and is not compared.
    if (got) {
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

}  // namespace
}  // namespace varlo::imapclient
