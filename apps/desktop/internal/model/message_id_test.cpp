/*
 * Checks that ids written in different ways are reduced to one bare form and compared by it. The
 * first test runs a table of inputs through NormalizeMessageID and expects exact results; the
 * second goes through SameMessageID, which normalises both sides before comparing.
 */
#include "internal/model/message_id.h"

#include <gtest/gtest.h>

namespace varlo::model {
namespace {

TEST(MessageIDTest, NormalForms) {
  // With "<" and "@x>" around it this makes 984 input bytes, few enough to be read, but the bare
  // form has 982, over the limit of 980. The run of 100,000 "<" is refused earlier, by its input
  // size.
  const std::string long_local(kMaxMessageIDBytes, 'a');
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"abc@example.com", "abc@example.com"},
      {"<abc@example.com>", "abc@example.com"},
      {"  <abc@example.com>\r\n ", "abc@example.com"},
      {"<abc@example.com", "abc@example.com"},
      {"<<abc@example.com>>", "abc@example.com"},
      {"< abc @ example.com >", "abc@example.com"},
      {"<abc@exa\r\n mple.com>", "abc@example.com"},
      {"<abc@example.com> (sent (by) varlo)", "abc@example.com"},
      {"(note) <abc@example.com>", "abc@example.com"},
      {"<a@b> <c@d>", "a@b"},
      {"<\"abc.def\"@example.com>", "abc.def@example.com"},
      {"<\"a b\"@example.com>", "\"a b\"@example.com"},
      {"<\"a>b\"@example.com>", "\"a>b\"@example.com"},
      {"<\"a\\\"b\"@example.com>", "\"a\\\"b\"@example.com"},
      {"<Abc@Example.COM>", "Abc@Example.COM"},
      {"<>", ""},
      {"   ", ""},
      {"(only a comment)", ""},
      {"<" + long_local + "@x>", ""},
      {std::string(100'000, '<'), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeMessageID(c.in), c.want) << c.in;
}

TEST(MessageIDTest, SameIgnoresFormAndCase) {
  EXPECT_TRUE(SameMessageID("<Abc.Def@Example.COM>", "abc.def@example.com"));
  EXPECT_TRUE(SameMessageID("\"abc.def\"@example.com", " <ABC.DEF@EXAMPLE.COM> (x)"));
  EXPECT_FALSE(SameMessageID("<abc@example.com>", "<abd@example.com>"));
  EXPECT_FALSE(SameMessageID("", ""));
  // Both sides normalise to "", and two empty forms do not match although they are equal.
  EXPECT_FALSE(SameMessageID("<>", "<>"));
}

}  // namespace
}  // namespace varlo::model
