// Search keys, SEARCH/ESEARCH, SORT and THREAD answers, and the charset rule.
#include "internal/imap/imapclient/search.h"

#include <gtest/gtest.h>

#include "internal/imap/imapclient/auth.h"
#include "internal/imap/imapclient/fake_test_peer.h"
#include "internal/imap/imapclient/sort.h"
#include "internal/imap/internal/imapwire/bufio.h"

namespace varlo::imapclient {
namespace {

using imapfake::Peer;
using testing::Fake;
using testing::Greeting;
using namespace std::chrono_literals;

// Stands in for the connection and keeps every byte the encoder sends.
struct StringSink : imapwire::ByteSink {
  std::string out;
  base::Status Write(std::string_view data) override {
    out.append(data);
    return base::Ok();
  }
};

// Gives the keys as they would go over the wire. LiteralPlus lets a literal be written in one go,
// as no server is there to answer with a continuation; the flush is needed because BufWriter may
// still hold bytes when the sink is read.
std::string Keys(const imap::SearchCriteria& c) {
  StringSink sink;
  imapwire::BufWriter w(&sink);
  imapwire::Encoder enc(&w, imapwire::ConnSide::kClient);
  enc.LiteralPlus = true;
  WriteSearchKey(enc, c);
  EXPECT_TRUE(w.Flush());
  return sink.out;
}

// The offset changes the calendar day that is written, not the instant.
base::ZonedTime At(int64_t unix_seconds, std::chrono::seconds offset = 0s) {
  return {base::Time(std::chrono::seconds(unix_seconds)), offset};
}

TEST(SearchKeys, Table) {
  const int64_t feb1 = 1706745600;  // 2024-02-01T00:00:00Z
  struct Case {
    const char* name;
    imap::SearchCriteria c;
    const char* want;
  };
  imap::SearchCriteria empty;
  std::vector<Case> cases;
  cases.push_back({"empty", {}, "ALL"});
  {
    imap::SearchCriteria c;
    // An empty nested criterion must still produce a key, or the parentheses after NOT would be
    // empty.
    c.Not = {empty};
    cases.push_back({"not empty", c, "NOT (ALL)"});
  }
  {
    imap::SearchCriteria c;
    // 20:00 on 1 February to 20:00 on the 2nd: exactly 24 hours make ON, even when the window does
    // not start at midnight.
    c.Since = At(feb1 + 3600 * 20);
    c.Before = At(feb1 + 3600 * 44);
    cases.push_back({"24 hours", c, "ON \"1-Feb-2024\""});
    // One hour more, 21:00 on the 2nd, and the window falls apart into two keys.
    c.Before = At(feb1 + 3600 * 45);
    cases.push_back({"25 hours", c, "SINCE \"1-Feb-2024\" BEFORE \"2-Feb-2024\""});
  }
  {
    imap::SearchCriteria c;
    // Midnight UTC is 02:00 at this offset, still 1 February.
    c.SentBefore = At(feb1, 2h);
    c.Header = {{"from", "ann"}, {"X-Spam", "yes"}};
    // Covers the three ways a flag can go: a key of its own, a keyword, and a system flag in the
    // wrong case, which counts as a keyword.
    c.Flag = {"\\Seen", "$Junk", "\\seen"};
    c.NotFlag = {"\\Flagged"};
    // A negative size counts as no limit, so no LARGER key is expected.
    c.Larger = -5;
    c.Smaller = 100;
    cases.push_back(
        {"headers and flags", c,
         "SENTBEFORE \"1-Feb-2024\" FROM \"ann\" HEADER \"X-Spam\" \"yes\" SEEN KEYWORD "
         "$Junk KEYWORD \\seen UNFLAGGED SMALLER 100"});
  }
  {
    imap::SearchCriteria c;
    c.SeqNum = {imap::SeqSet(imapnum::Set({{1, 3}}))};
    // SearchRes is written as "$", the saved result of an earlier search, and stands as a UID key
    // of its own beside UID 5.
    c.UID = {imap::SearchRes(), imap::UIDSetNum({5})};
    c.ModSeq = imap::SearchCriteriaModSeq{.ModSeq = 9, .MetadataName = "/flags/\\draft"};
    // A line break cannot stand in a quoted string, so the text goes out as a literal of 4 + 2 + 5
    // = 11 bytes.
    c.Body = {"line\r\nbreak"};
    cases.push_back({"sets, modseq without type, literal", c,
                     "1:3 UID $ UID 5 BODY {11+}\r\nline\r\nbreak MODSEQ 9"});
    // With the type present, the entry name appears too, its backslash doubled by the quoting.
    c.ModSeq->MetadataType = "all";
    c.Body.clear();
    c.Or = {{empty, empty}};
    cases.push_back({"modseq with entry, or", c,
                     "1:3 UID $ UID 5 MODSEQ \"/flags/\\\\draft\" all 9 OR (ALL) (ALL)"});
  }
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(Keys(tc.c), tc.want);
  }
}

// And narrows `a` by `b`: the stricter bound wins, lists are joined, and an unset bound gives way
// to a set one. Hence Since becomes the later 2000 and Before takes the 5000 that only `b` has.
TEST(SearchCriteria, And) {
  imap::SearchCriteria a, b;
  a.Smaller = 100;
  b.Smaller = 0;
  a.Larger = 0;
  b.Larger = 7;
  a.Since = At(1000);
  b.Since = At(2000);
  b.Before = At(5000);
  a.Body = {"x"};
  b.Body = {"y"};
  b.ModSeq = imap::SearchCriteriaModSeq{.ModSeq = 3};
  a.And(b);
  EXPECT_EQ(a.Smaller, 100);
  EXPECT_EQ(a.Larger, 7);
  EXPECT_EQ(a.Since.time, At(2000).time);
  EXPECT_EQ(a.Before.time, At(5000).time);
  EXPECT_EQ(a.Body, (std::vector<std::string>{"x", "y"}));
  // And does not take over the ModSeq condition of `b`.
  EXPECT_FALSE(a.ModSeq.has_value());
  // The mirror image of the first check: here the side without a limit is the one merged into, and
  // the 0 must not win as the smaller number.
  imap::SearchCriteria zero;
  zero.Smaller = 0;
  imap::SearchCriteria hundred;
  hundred.Smaller = 100;
  zero.And(hundred);
  EXPECT_EQ(zero.Smaller, 100);
}

// One scripted connection serves six commands. The tags T1 to T6 follow the order of the calls
// further down, so a call added or moved there needs the same change in the script.
TEST(Search, AnswersAndCharset) {
  Fake f;
  testing::Start(f, [](Peer& p) {
    p.Send(Greeting("IMAP4rev1 LITERAL+ ESEARCH ENABLE"));
    // "bödy" is 5 bytes long because ö takes two in UTF-8. The text goes as a literal, and the
    // greeting's LITERAL+ allows the "+" form that needs no continuation from the peer.
    p.Expect("T1 SEARCH CHARSET UTF-8 BODY {5+}");
    // The literal's bytes are not a line, so they are read by count before the rest of the command
    // is matched.
    p.ReadN(5);
    p.Expect(" X-GM-LABELS \"&AOQ-\"");
    p.Send("* SEARCH 2 0 3 4 (MODSEQ 917)\r\nT1 OK\r\n");
    p.Expect("T2 UID SEARCH RETURN (MIN MAX COUNT) X-GM-LABELS \"&AOQ-\"");
    // The T9 answer matches no pending command and must not touch the result of T2; the unknown
    // item FOO is skipped together with its list.
    p.Send(
        "* ESEARCH (TAG \"T9\") UID COUNT 1\r\n* ESEARCH (TAG \"T2\") UID MIN 4 MAX 9 COUNT 3 FOO "
        "(1 2)\r\nT2 OK\r\n");
    p.Expect("T3 UID SEARCH RETURN (ALL) ALL");
    // Without a correlator the answer goes to the only pending search, and the UID marker makes
    // its set one of UIDs.
    p.Send("* ESEARCH UID ALL 1:3,7\r\nT3 OK\r\n");
    p.Expect("T4 SEARCH ALL");
    p.Send("* SEARCH\r\nT4 OK\r\n");
    p.Expect("T5 ENABLE UTF8=ACCEPT");
    p.Send("* ENABLED UTF8=ACCEPT\r\nT5 OK\r\n");
    // With UTF8=ACCEPT enabled, the same text goes out quoted, in raw UTF-8 and without a CHARSET.
    p.Expect("T6 SEARCH BODY \"bödy\"");
    p.Send("T6 OK\r\n");
  });
  ASSERT_TRUE(f->WaitGreeting());
  imap::SearchCriteria body;
  body.Body = {"bödy"};
  body.GmailLabels = {"ä"};
  imap::SearchData data;
  ASSERT_TRUE(f->Search(body)->Wait(&data));
  EXPECT_EQ(data.AllSeqNums().value(), (std::vector<uint32_t>{2, 3, 4}));  // the 0 is skipped
  EXPECT_EQ(data.ModSeq, 917u);
  // Asking a sequence-number result for UIDs gives an empty list, not an error.
  EXPECT_TRUE(data.AllUIDs().value().empty());

  imap::SearchCriteria label;
  label.GmailLabels = {"ä"};  // labels never ask for a charset
  imap::SearchOptions ret{
      .ReturnMin = true, .ReturnMax = true, .ReturnCount = true, .ReturnSave = true};
  ASSERT_TRUE(f->UIDSearch(label, &ret)->Wait(&data));
  EXPECT_EQ(data.Min, 4u);
  EXPECT_EQ(data.Max, 9u);
  EXPECT_EQ(data.Count, 3u);
  // The command started with an empty UID set, but the ESEARCH answer replaced the whole result
  // and carried no ALL.
  EXPECT_FALSE(data.All.has_value());

  imap::SearchOptions all{.ReturnAll = true};
  ASSERT_TRUE(f->UIDSearch({}, &all)->Wait(&data));
  EXPECT_EQ(data.AllUIDs().value(), (std::vector<imap::UID>{1, 2, 3, 7}));

  ASSERT_TRUE(f->Search({})->Wait(&data));
  // A SEARCH answer without numbers means no hits, which differs from the missing set above.
  ASSERT_TRUE(data.All.has_value());
  EXPECT_TRUE(data.AllSeqNums().value().empty());

  EnableData enabled;
  ASSERT_TRUE(f->Enable({"UTF8=ACCEPT"})->Wait(&enabled));
  EXPECT_TRUE(enabled.Caps.Contains("UTF8=ACCEPT"));
  imap::SearchCriteria plain_body;
  plain_body.Body = {"bödy"};
  ASSERT_TRUE(f->Search(plain_body)->Wait(&data));
}

// The peer sends no tagged reply after the bad line, so Wait can end only because the parse error
// fails the pending command. In the THREAD row no THREAD command is pending: the answer is parsed
// before a command is looked for, so it fails all the same.
TEST(Search, MalformedAnswers) {
  struct Case {
    const char* reply;
    const char* want;
  } cases[] = {
      {"* SEARCH 1 (FOO 3)\r\n",
       "in response-data: in search-sort-mod-seq: expected \"MODSEQ\", got \"FOO\""},
      {"* ESEARCH (CORR \"T1\") COUNT 1\r\n",
       "in response-data: in search-correlator: name must be TAG, but got \"CORR\""},
      {"* ESEARCH ALL 1:*\r\n",
       "in response-data: imapclient: server returned a dynamic ALL number set in SEARCH response"},
      {"* THREAD (1 (2) 3)\r\n",
       "in response-data: in thread-list: imapwire: expected ')' or '(', got a number"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.reply);
    Fake f;
    testing::Start(f, [&](Peer& p) {
      p.Send(Greeting());
      p.Expect("T1 SEARCH ALL");
      p.Send(tc.reply);
    });
    base::Status st = f->Search({})->Wait(nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), tc.want);
  }
}

TEST(SortThread, LinesAndAnswers) {
  Fake f;
  testing::Start(f, [](Peer& p) {
    p.Send(Greeting());
    p.Expect("T1 UID SORT (REVERSE DATE SUBJECT) UTF-8 UNSEEN");
    // Two SORT answers are appended in the order of arrival; 5, 3, 9 must stay unsorted. The
    // MODSEQ value is read but not kept.
    p.Send("* SORT 5 3\r\n* SORT 9 (MODSEQ 12)\r\nT1 OK\r\n");
    // An empty criteria list is sent as "()" and left to the server to refuse.
    p.Expect("T2 SORT () UTF-8 ALL");
    p.Send("* SORT\r\nT2 BAD empty sort criteria\r\n");
    p.Expect("T3 THREAD REFERENCES UTF-8 ALL");
    // Three threads: a lone message, a chain 3, 6 with two branches below 6, and two branches
    // whose common parent is missing.
    p.Send("* THREAD (2)(3 6 (4 23)(44 7 96)) ((3)(5))\r\nT3 OK\r\n");
    p.Expect("T4 UID THREAD ORDEREDSUBJECT UTF-8 ALL");
    p.Send("* THREAD\r\nT4 OK\r\n");
  });
  imap::SearchCriteria unseen;
  unseen.NotFlag = {"\\Seen"};
  std::vector<uint32_t> nums;
  ASSERT_TRUE(f->UIDSort({&unseen, {{"DATE", true}, {"SUBJECT", false}}})->Wait(&nums));
  EXPECT_EQ(nums, (std::vector<uint32_t>{5, 3, 9}));
  imap::SearchCriteria all;
  // `nums` still holds 5, 3, 9 here; Wait overwrites it with the empty result even though the
  // command failed.
  base::Status refused = f->Sort({&all, {}})->Wait(&nums);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(nums.empty());

  std::vector<ThreadData> threads;
  ASSERT_TRUE(f->Thread({"REFERENCES", &all})->Wait(&threads));
  ASSERT_EQ(threads.size(), 3u);
  EXPECT_EQ(threads[0].Chain, (std::vector<uint32_t>{2}));
  EXPECT_EQ(threads[1].Chain, (std::vector<uint32_t>{3, 6}));
  ASSERT_EQ(threads[1].SubThreads.size(), 2u);
  EXPECT_EQ(threads[1].SubThreads[0].Chain, (std::vector<uint32_t>{4, 23}));
  EXPECT_EQ(threads[1].SubThreads[1].Chain, (std::vector<uint32_t>{44, 7, 96}));
  EXPECT_TRUE(threads[2].Chain.empty());
  EXPECT_EQ(threads[2].SubThreads.size(), 2u);
  ASSERT_TRUE(f->UIDThread({"ORDEREDSUBJECT", &all})->Wait(&threads));
  EXPECT_TRUE(threads.empty());
}

}  // namespace
}  // namespace varlo::imapclient
