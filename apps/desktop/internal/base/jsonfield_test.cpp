/*
 * Checks both families of JSON field readers against small literal objects holding awkward values:
 * wrong types, null, a fraction, a negative and a number past the signed 64-bit range. The first
 * test expects the lenient readers to give an empty value or the fallback. The second compares the
 * strict readers' outputs and their exact error texts. Its variables carry over from one read to
 * the next, so the order of its statements matters.
 */
#include "internal/base/jsonfield.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace varlo::base {
namespace {

using Json = nlohmann::ordered_json;

TEST(JSONFieldTest, LenientReadersTakeOddFieldsAsEmpty) {
  const Json obj = Json::parse(R"({"s": "x", "n": 7, "neg": -2, "big": 18446744073709551615,
    "f": 1.5, "t": true, "a": [1], "o": {"k": 1}, "e": {}, "ds": "12", "bad": "1x", "z": null})");
  EXPECT_EQ(StringField(obj, "s"), "x");
  EXPECT_EQ(StringField(obj, "n"), "");
  // An array holder reads as having no fields, even though it contains the very text asked for.
  EXPECT_EQ(StringField(Json::array({"s"}), "s"), "");
  EXPECT_EQ(ArrayField(obj, "a").size(), 1u);
  EXPECT_TRUE(ArrayField(obj, "o").is_array());
  EXPECT_TRUE(ObjectField(obj, "a").is_object());
  EXPECT_TRUE(BoolField(obj, "t"));
  EXPECT_FALSE(BoolField(obj, "n"));
  // Present-but-empty differs from absent where it is asked for.
  EXPECT_NE(FindObjectField(obj, "e"), nullptr);
  EXPECT_EQ(FindObjectField(obj, "missing"), nullptr);
  EXPECT_EQ(FindArrayField(obj, "o"), nullptr);

  struct IntCase {
    const char* key;
    int64_t want;
  } ints[] = {{"n", 7}, {"neg", -2}, {"big", -1}, {"f", -1}, {"s", -1}, {"z", -1}};
  // A fallback of -1 makes a refused read visible. "big" is 2^64 - 1, past the int64_t maximum of
  // 2^63 - 1, so it falls back too.
  for (const IntCase& c : ints) EXPECT_EQ(IntField(obj, c.key, -1), c.want) << c.key;

  struct UintCase {
    const char* key;
    std::optional<uint64_t> want;
  } uints[] = {{"n", 7},
               {"big", UINT64_MAX},
               {"ds", 12},
               {"neg", std::nullopt},
               {"bad", std::nullopt},
               {"f", std::nullopt},
               {"z", std::nullopt}};
  for (const UintCase& c : uints) EXPECT_EQ(Uint64Field(obj, c.key), c.want) << c.key;
}

TEST(JSONFieldTest, StrictReadersKeepDefaultsAndNameTheField) {
  const Json obj = Json::parse(R"({"s": "x", "n": 7, "big": 18446744073709551615, "f": 1.5,
    "t": false, "l": ["a", null], "mixed": ["a", 1], "z": null, "u": 4294967296})");
  // A non-empty start value shows that null and missing leave it alone; an empty one could not
  // tell that from being cleared.
  std::string s = "keep";
  EXPECT_TRUE(ReadField(obj, "z", s));
  EXPECT_TRUE(ReadField(obj, "missing", s));
  EXPECT_EQ(s, "keep");
  EXPECT_TRUE(ReadField(obj, "s", s));
  EXPECT_EQ(s, "x");
  int64_t n = 0;
  EXPECT_TRUE(ReadField(obj, "n", n));
  EXPECT_EQ(n, 7);
  bool t = true;
  EXPECT_TRUE(ReadField(obj, "t", t));
  EXPECT_FALSE(t);
  std::vector<std::string> list;
  EXPECT_TRUE(ReadField(obj, "l", list));
  EXPECT_EQ(list, (std::vector<std::string>{"a", ""}));
  std::optional<std::vector<std::string>> unset;
  EXPECT_TRUE(ReadField(obj, "z", unset));
  EXPECT_FALSE(unset.has_value());
  // 4294967296 is 2^32, one more than uint32_t holds, so the same field fits `wide` but is refused
  // for `small` further down.
  uint32_t small = 0;
  uint64_t wide = 0;
  EXPECT_TRUE(ReadField(obj, "u", wide));
  EXPECT_EQ(wide, 4294967296u);

  auto text = [](const Status& st) { return st ? std::string("ok") : st.error().text(); };
  EXPECT_EQ(text(ReadField(obj, "n", s)), R"("n" must be text)");
  EXPECT_EQ(text(ReadField(obj, "s", t)), R"("s" must be true or false)");
  EXPECT_EQ(text(ReadField(obj, "f", n)), R"("f" must be a whole number)");
  EXPECT_EQ(text(ReadField(obj, "big", n)), R"("big" is out of range)");
  // The first item of "mixed" is valid text, so this read also tests that no partial list is
  // stored.
  EXPECT_EQ(text(ReadField(obj, "mixed", list)), R"("mixed" must be a list of text)");
  EXPECT_EQ(text(ReadField(obj, "s", list)), R"("s" must be a list of text)");
  EXPECT_EQ(text(ReadField(obj, "u", small)), R"("u" is out of range)");
  EXPECT_EQ(text(ReadField(Json::parse(R"({"v": -1})"), "v", small)),
            R"("v" must be a whole number of 0 or more)");
  EXPECT_EQ(list, (std::vector<std::string>{"a", ""}));  // a refused read changes nothing
}

}  // namespace
}  // namespace varlo::base
