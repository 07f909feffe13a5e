/*
 * Checks the registry through its text interface, using a small table of four methods that answer,
 * fail or throw in different ways. Sample builds a fresh registry for each test, and the tests
 * compare exact strings, so a change in the wording of an error shows up here.
 */
#include "internal/shell/registry.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace varlo::shell {
namespace {

using Json = nlohmann::ordered_json;

// The methods are added out of name order, so lookups and Names work only if the constructor sorts
// them.
Registry Sample() {
  std::vector<Method> methods;
  methods.push_back({"Threads.Get", 1, [](const Json& args) -> base::Result<Json> {
                       // get throws on an element that is not a string, which is how "[7]" reaches
                       // the registry's handler for JSON exceptions.
                       return Json{{"id", args[0].get<std::string>()}};
                     }});
  methods.push_back({"Actions.Undo", 1, [](const Json&) -> base::Result<Json> {
                       return base::Error::New("remote_gone");
                     }});
  methods.push_back(
      {"Network.RefreshAll", 0, [](const Json&) -> base::Result<Json> { return Json(nullptr); }});
  // With two arguments this throws an exception that is not the JSON library's, and with one the
  // handler is not reached.
  methods.push_back({"Print.Document", 2,
                     [](const Json&) -> base::Result<Json> { throw std::runtime_error("boom"); }});
  return Registry(std::move(methods));
}

TEST(RegistryTest, AnswersOrRefusesEveryCallWithReadableText) {
  Registry r = Sample();
  struct Case {
    std::string name, args, want;  // want: the answer, or "error: " and its text
  };
  const Case cases[] = {
      {"Threads.Get", R"(["t1"])", R"({"id":"t1"})"},
      {"Threads.Get", R"( [ "<&>" ] )", R"({"id":"\u003c\u0026\u003e"})"},
      {"Network.RefreshAll", "", "null"},
      {"Network.RefreshAll", "[]", "null"},
      // A service's error reaches the page with its text untouched.
      {"Actions.Undo", R"(["ob_1"])", "error: remote_gone"},
      {"Threads.Nope", "[]", R"(error: unknown method "Threads.Nope")"},
      {"", "[]", R"(error: unknown method "")"},
      {"Threads.Get", R"(["a","b"])", "error: Threads.Get: expected 1 argument, got 2"},
      {"Threads.Get", "", "error: Threads.Get: expected 1 argument, got 0"},
      {"Print.Document", "[1]", "error: Print.Document: expected 2 arguments, got 1"},
      {"Threads.Get", R"({"id":"t1"})",
       "error: Threads.Get: arguments must be a JSON array, got object"},
      {"Threads.Get", R"("t1")", "error: Threads.Get: arguments must be a JSON array, got string"},
      {"Threads.Get", "[", "error: Threads.Get: arguments: unexpected end of JSON input"},
      // The library's exception is caught at the edge.
      {"Threads.Get", "[7]", "error: Threads.Get: json: type must be string, but is number"},
      {"Print.Document", "[1,2]", "error: Print.Document: internal error: boom"},
  };
  for (const Case& c : cases) {
    auto got = r.Call(c.name, c.args);
    // Answers and errors are folded into one string so that a single comparison covers both, and
    // an answer can't pass for an expected error.
    std::string text = got ? *got : "error: " + got.error().text();
    EXPECT_EQ(text, c.want) << c.name << " " << c.args;
  }
}

TEST(RegistryTest, NamesAreSorted) {
  EXPECT_EQ(Sample().Names(), (std::vector<std::string>{"Actions.Undo", "Network.RefreshAll",
                                                        "Print.Document", "Threads.Get"}));
}

TEST(RegistryTest, RefusesNestingDeeperThanTheParserAllows) {
  // The brackets balance and the outer array holds exactly one element, so neither a syntax error
  // nor the argument count can refuse this text: only the depth of 20001 levels can.
  std::string deep = "[" + std::string(20000, '[') + std::string(20000, ']') + "]";
  auto got = Sample().Call("Threads.Get", deep);
  // Ends the test here on success, since the next line reads an error that would not exist.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "Threads.Get: arguments: json: exceeded max depth");
}

}  // namespace
}  // namespace varlo::shell
