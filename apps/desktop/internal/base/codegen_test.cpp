// Guards the optimised build against a g++ 12 code-generation fault that once
// turned every formatted time into garbage ("-13087-01-29T16:38:19+2621...").
//
// g++ 12's inter-procedural mod/ref analysis (-fipa-modref) loses the read of
// a structure member that a function passes by value to a callee which was
// only "pure" when the caller was summarised and is proven "const" later.
// Callers of the function then drop their stores to the structure as dead.
// In the time formatters the shape was
//   FormatRFC3339(Time t) -> FormatRFC3339(ZonedTime{t, 0}) -> ToCivil(z.time, z.offset)
// and the reduced shape below, built with -O2, prints 1970 instead of 2024.
// The top-level CMakeLists.txt builds with -fno-ipa-modref for g++; this
// test fails in the optimised build when that flag is dropped.

#include <chrono>

#include <gtest/gtest.h>

// External linkage on purpose: local functions get their parameters split
// into scalars first, which hides the fault.
namespace varlo::base::codegen_test {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;
using std::chrono::seconds;

struct Zoned {
  Time time;
  seconds offset;
};

struct Civil {
  long year, month, day;
};

// Calls a pure library function on a local, so it is summarised as pure and
// proven const only once that call has been looked through.
[[gnu::noinline]] static Civil ToCivil(Time t, seconds offset) {
  std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t + offset)};
  return {int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day())};
}

[[gnu::noinline]] long Year(const Zoned& z) { return ToCivil(z.time, z.offset).year; }

[[gnu::noinline]] long Year(Time t) { return Year(Zoned{t, seconds(0)}); }

TEST(CodegenTest, MemberPassedByValueToLaterConstFunctionIsRead) {
  EXPECT_EQ(Year(Time{seconds(1714644000)}), 2024);
}

}  // namespace varlo::base::codegen_test
