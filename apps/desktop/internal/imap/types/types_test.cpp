/*
 * Covers result expansion, capability rules and status errors. The expansion test reuses one
 * SearchData, replacing its set before each group of checks. The capability tests build small sets
 * and compare the answers with the implication and limit rules, and the last test follows a typed
 * error through wrapping.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/imap/types/capset.h"
#include "internal/imap/types/search.h"
#include "internal/imap/types/status.h"

namespace varlo::imap {
namespace {

// A server's result is expanded only within the cap, and "*" or "$" in it
// is an error rather than the end of the process.
TEST(SearchData, AllIsCappedAndNeverAborts) {
  SearchData d;
  // The full 32-bit range would expand to more than four billion numbers, so it has to be refused
  // by the cap.
  d.All = UIDSet(imapnum::Set({{1, 4294967295u}}));
  auto huge = d.AllUIDs();
  ASSERT_FALSE(huge.has_value());
  EXPECT_TRUE(base::Is(huge.error(), imapnum::ErrTooManyNums));
  // The 0 end stands for "*", which has no number to expand to.
  d.All = SeqSet(imapnum::Set({{5, 0}}));
  EXPECT_FALSE(d.AllSeqNums().has_value());
  d.All = SearchRes();
  EXPECT_FALSE(d.AllUIDs().has_value());
  // Reversed bounds are accepted: 3 and 1 cover 1, 2 and 3.
  d.All = SeqSet(imapnum::Set({{3, 1}}));
  EXPECT_EQ(d.AllSeqNums().value(), (std::vector<uint32_t>{1, 2, 3}));
  // The result still holds sequence numbers, so asking for UIDs succeeds with an empty list
  // instead of failing.
  EXPECT_TRUE(d.AllUIDs().value().empty());
}

TEST(CapSet, ImplicationRules) {
  struct Case {
    CapSet set;
    const char* name;
    bool want;
  } cases[] = {
      {{"IMAP4rev2"}, "MOVE", true},
      {{"IMAP4rev2"}, "LITERAL-", true},
      {{"IMAP4rev2"}, "ENABLE", true},
      {{"IMAP4rev2"}, "SASL-IR", true},
      {{"IMAP4rev2"}, "LITERAL+", false},
      {{"IMAP4rev2"}, "CONDSTORE", false},  // rules do not chain
      {{"IMAP4rev2"}, "QRESYNC", false},
      {{"IMAP4rev2"}, "UTF8=ACCEPT", false},
      {{"LITERAL+"}, "LITERAL-", true},
      {{"LITERAL-"}, "LITERAL+", false},
      {{"QRESYNC"}, "CONDSTORE", true},
      {{"UTF8=ONLY"}, "UTF8=ACCEPT", true},
      {{"APPENDLIMIT=0"}, "APPENDLIMIT", false},
      {{"APPENDLIMIT=1000"}, "APPENDLIMIT", true},
      {{}, "IMAP4rev1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.set.Has(c.name), c.want) << c.name;
  }
  EXPECT_FALSE(Has(std::nullopt, "IMAP4rev1"));  // absent behaves as empty
}

TEST(CapSet, AppendLimit) {
  using R = std::pair<std::optional<uint32_t>, bool>;
  EXPECT_EQ((CapSet{"APPENDLIMIT=0"}.AppendLimit()), (R{kNoAppendLimit, false}));
  EXPECT_EQ((CapSet{"APPENDLIMIT=1000"}.AppendLimit()), (R{1000u, true}));
  // The bare name wins even beside a number, and its limit is left open.
  EXPECT_EQ((CapSet{"APPENDLIMIT", "APPENDLIMIT=1000"}.AppendLimit()), (R{std::nullopt, true}));
  // 2^32 is one more than uint32_t can hold, so the entry counts as absent.
  EXPECT_EQ((CapSet{"APPENDLIMIT=4294967296"}.AppendLimit()), (R{kNoAppendLimit, false}));
  EXPECT_EQ((CapSet{"APPENDLIMIT=x", "APPENDLIMIT=7"}.AppendLimit()), (R{7u, true}));
}

TEST(CapSet, PrefixLists) {
  CapSet caps{"IMAP4rev1", "AUTH=PLAIN", "AUTH=LOGIN", "THREAD=REFERENCES", "QUOTA=RES-STORAGE"};
  auto mechs = caps.AuthMechanisms();
  // Sorted here so that the check does not rest on the order of the returned list.
  std::sort(mechs.begin(), mechs.end());
  EXPECT_EQ(mechs, (std::vector<std::string>{"LOGIN", "PLAIN"}));
  EXPECT_EQ(caps.ThreadAlgorithms(), std::vector<std::string>{"REFERENCES"});
  EXPECT_EQ(caps.QuotaResourceTypes(), std::vector<std::string>{"STORAGE"});
  // A bare "AUTH=" yields one empty name, unlike a set without the prefix, which yields none.
  EXPECT_EQ(CapSet{"AUTH="}.AuthMechanisms(), std::vector<std::string>{""});
  EXPECT_TRUE(CapSet{}.AuthMechanisms().empty());
}

TEST(StatusError, TextAndWrapping) {
  EXPECT_EQ((Error{"NO", "", ""}.Message()), "imap: NO <unknown>");
  EXPECT_EQ((Error{"BAD", "PARSE", "bad syntax"}.Message()), "imap: BAD [PARSE] bad syntax");
  base::Error err = MakeError({"NO", "AUTHENTICATIONFAILED", "Invalid credentials"});
  EXPECT_EQ(err.text(), "imap: NO [AUTHENTICATIONFAILED] Invalid credentials");
  // The wrapper has only its own text; As finds the typed record through the cause it carries.
  base::Error wrapped = base::Error::Wrap("login: " + err.text(), {err});
  const Error* found = base::As<Error>(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Code, "AUTHENTICATIONFAILED");
  EXPECT_EQ(String(ConnState::kSelected), "selected");
  // The death test runs the call in a child process, so the abort does not end the test run.
  EXPECT_DEATH(String(static_cast<ConnState>(7)), "imap: unknown connection state 7");
}

}  // namespace
}  // namespace varlo::imap
