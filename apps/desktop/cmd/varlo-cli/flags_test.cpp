/*
 * Runs the parser over tables of argument lists, with a fresh Sample() set for each case so that
 * no value or given name carries over. ParseInterspersed results are flattened by Describe and
 * compared as one string; Parse results are compared as the list of arguments left.
 */
#include "cmd/varlo-cli/flags.h"

#include <gtest/gtest.h>

namespace varlo::cli {
namespace {

// A set with one option of each kind: --to (text), --full (switch),
// --attach (list).
flagSet Sample() {
  flagSet fs;
  fs.Text("to");
  fs.Switch("full");
  fs.List("attach");
  return fs;
}

// Puts values, positional arguments and given names on one line, so a single comparison covers
// them all. at() throws for an unregistered name, so the set must have Sample()'s options. given()
// is a std::set, so its names print sorted, not in order of use.
std::string Describe(const flagSet& fs, const std::vector<std::string>& positional) {
  std::string out =
      "to=" + fs.texts().at("to") + " full=" + (fs.switches().at("full") ? "1" : "0") + " attach=";
  for (const auto& a : fs.lists().at("attach")) out += "[" + a + "]";
  out += " args=";
  for (const auto& a : positional) out += "[" + a + "]";
  out += " set=";
  for (const auto& n : fs.given()) out += n + ",";
  return out;
}

TEST(FlagsTest, InterspersedParsing) {
  struct Case {
    std::vector<std::string> args;
    std::string want;  // Describe(), or the error's text
  };
  // A repeated text option keeps its last value, while a list keeps each one: "--to x" then
  // "--to=y" gives y, but "--attach a" then "--attach=c" gives [a][c].
  const Case cases[] = {
      {{"t_1", "--full"}, "to= full=1 attach= args=[t_1] set=full,"},
      {{"-full", "t_1"}, "to= full=1 attach= args=[t_1] set=full,"},
      {{"--to", "x", "a", "--to=y"}, "to=y full=0 attach= args=[a] set=to,"},
      {{"--to="}, "to= full=0 attach= args= set=to,"},
      {{"--to", "-x"}, "to=-x full=0 attach= args= set=to,"},
      {{"--full=false", "--full=T"}, "to= full=1 attach= args= set=full,"},
      {{"--full", "false"}, "to= full=1 attach= args=[false] set=full,"},
      {{"--attach", "a", "b", "--attach=c"}, "to= full=0 attach=[a][c] args=[b] set=attach,"},
      {{"-", "--", "--full", "--to", "x"}, "to=x full=0 attach= args=[-][--full] set=to,"},
      {{"--", "--", "a"}, "to= full=0 attach= args=[--][a] set="},
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"-x=1"}, "flag provided but not defined: -x"},
      {{"--to"}, "flag needs an argument: -to"},
      {{"--full=maybe"}, "invalid boolean value \"maybe\" for -full: parse error"},
      {{"---full"}, "bad flag syntax: ---full"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"a", "--help"}, "flag: help requested"},
  };
  for (const Case& c : cases) {
    flagSet fs = Sample();
    auto got = fs.ParseInterspersed(c.args);
    // A failed parse is compared by its message, so an unexpected error shows up as a readable
    // mismatch.
    EXPECT_EQ(got ? Describe(fs, *got) : got.error().text(), c.want)
        << ::testing::PrintToString(c.args);
  }
}

TEST(FlagsTest, ParseStopsAtTheFirstArgumentThatIsNotAnOption) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{"--full", "list", "--to", "x"}, {"list", "--to", "x"}},
      {{"--", "--full"}, {"--full"}},
      {{"-", "x"}, {"-", "x"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    flagSet fs = Sample();
    auto got = fs.Parse(c.args);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.rest) << ::testing::PrintToString(c.args);
  }
  // Sample() defines no "h", so parseOne gets past the three maps and returns errHelp.
  flagSet fs = Sample();
  EXPECT_TRUE(base::Is(fs.Parse(std::vector<std::string>{"-h"}).error(), errHelp));
}

}  // namespace
}  // namespace varlo::cli
