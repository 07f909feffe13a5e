// FETCH, STORE, the mailbox-changing commands, SEARCH, SORT, THREAD,
// AUTHENTICATE, IDLE, ID, ACL, METADATA and QUOTA against a real Dovecot on
// loopback (tests/dovecot) with its ACL, QUOTA and METADATA plugins.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "dovecot/dovecot.h"
#include "internal/base/format.h"
#include "internal/imap/imapclient/auth.h"
#include "internal/imap/imapclient/client.h"
#include "internal/imap/imapclient/dovecot_test_server.h"
#include "internal/imap/imapclient/extensions.h"
#include "internal/imap/imapclient/fetch.h"
#include "internal/imap/imapclient/idle.h"
#include "internal/imap/imapclient/mutate.h"
#include "internal/imap/imapclient/search.h"
#include "internal/imap/imapclient/sort.h"

namespace varlo::imapclient {
namespace {

using namespace std::chrono_literals;
using testing::StartDovecot;
using testing::TLSOptions;

// Runs client commands end to end against one shared Dovecot, plus a second server where a shorter
// capability list is needed. A test delivers or appends mail, dials over TLS with the server's own
// CA, logs in, then checks the parsed answers and the client's mailbox snapshot. A command call
// returns an object, and Wait, Collect or Close on it finishes the exchange and yields the status.
// UIDs and sequence numbers can be written as constants because a test works in mailboxes that no
// other test fills. Dialling returns null after recording a failure, so the pointer must be tested
// before use.
std::unique_ptr<Client> Dial(const dovecottest::Server& s, Options opts = {}) {
  opts.TLSConfig = netconn::TLSConfig{.ca_file = s.ca_file()};
  auto client = DialTLS(base::Context::Background(), s.ImapsAddress(), &opts);
  EXPECT_TRUE(client.has_value()) << client.error().text();
  return client ? std::move(*client) : nullptr;
}

// Null means the dial failed. A refused login is recorded as a test failure, but the connected
// client is still returned, so a non-null result does not prove that the session is authenticated.
std::unique_ptr<Client> LoggedIn(const dovecottest::Server& s, const std::string& user,
                                 Options opts = {}) {
  auto c = Dial(s, std::move(opts));
  if (!c) return nullptr;
  base::Status st = c->Login(user, "secret")->Wait();
  EXPECT_TRUE(st) << st.error().text();
  return c;
}

// Dovecot adds \Recent on the session that first sees a message.
std::vector<imap::Flag> NoRecent(std::vector<imap::Flag> flags) {
  std::erase(flags, "\\Recent");
  return flags;
}

std::string Simple(const std::string& subject, int n, const std::string& extra = "") {
  return base::Sprintf(
      "From: Ann <ann@example.org>\r\nTo: tester@example.org\r\nSubject: %s\r\n"
      "Date: Wed, %d Mar 2024 10:00:00 +0100\r\nMessage-ID: <m%d@example.org>\r\n%s\r\n"
      "body %d\r\n",
      subject, 1 + n % 28, n, extra, n);
}

// Covers what the FETCH test parses: encoded words in From and Subject, two recipients, two reply
// ids, a zone offset, and a text part followed by a base64 attachment. The expectations there
// repeat its exact values, so the two must change together.
const char* kMultipart =
    "From: =?UTF-8?Q?J=C3=BCrgen?= <j@example.org>\r\n"
    "To: a@example.org, b@example.org\r\n"
    "Subject: =?UTF-8?B?R3LDvMOfZQ==?=\r\n"
    "Date: Tue, 5 Mar 2024 09:12:40 +0200\r\n"
    "Message-ID: <mp1@example.org>\r\n"
    "In-Reply-To: <a@x.org> <b@x.org>\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"BB\"\r\n\r\n"
    "--BB\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nhello there\r\n"
    "--BB\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\n"
    "Content-Disposition: attachment; filename=\"data.bin\"\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\nAAECAwQF\r\n"
    "--BB--\r\n";

// One server for all tests here; each test uses its own user.
struct CommandsConfig {
  static dovecottest::Options Options() {
    dovecottest::Options o;
    o.extensions = true;
    // A test's login name must be listed here with the password LoggedIn sends. The "fetch"
    // account has a second role as the user granted rights in the ACL test.
    o.users = {{"fetch", "secret"}, {"big", "secret"},  {"mutate", "secret"}, {"search", "secret"},
               {"auth", "secret"},  {"idle", "secret"}, {"ext", "secret"}};
    return o;
  }
};
using DovecotCommands = testing::SharedDovecot<CommandsConfig>;

TEST_F(DovecotCommands, FetchItemsSectionsAndChangedSince) {
  ASSERT_TRUE(shared_->Deliver("fetch", "INBOX", kMultipart));
  ASSERT_TRUE(shared_->Deliver("fetch", "INBOX", Simple("second", 2)));
  auto c = LoggedIn(*shared_, "fetch");
  ASSERT_TRUE(c);
  // CONDSTORE makes the server track and report mod-sequences for this session, which the
  // conditional STORE and CHANGEDSINCE steps below depend on.
  imap::SelectOptions so{.CondStore = true};
  ASSERT_TRUE(c->Select("INBOX", &so)->Wait());

  // Peek keeps the FETCH from setting \Seen. Without it, reading a body would change the flags and
  // the mod-sequence that the later steps start from.
  imap::FetchItemBodySection subject{
      .Specifier = "HEADER", .HeaderFields = {"subject"}, .Peek = true};
  imap::FetchItemBodySection text_part{.Part = {1}, .Peek = true};
  // Offset 0 and length 5 cut "hello there" down to "hello". It names the same part as text_part,
  // so the lookups below also prove that the partial range counts when a section is matched to its
  // request.
  imap::FetchItemBodySection partial{
      .Part = {1}, .Partial = imap::SectionPartial{0, 5}, .Peek = true};
  imap::FetchOptions opts;
  opts.BodyStructure = imap::FetchItemBodyStructure{.Extended = true};
  opts.Envelope = opts.Flags = opts.InternalDate = opts.RFC822Size = opts.ModSeq = true;
  opts.BodySection = {subject, text_part, partial};
  // BINARY has the server undo the transfer encoding, so part 2 arrives as six raw bytes instead
  // of its eight base64 characters.
  opts.BinarySection = {{.Part = {2}, .Peek = true}};
  opts.BinarySectionSize = {{.Part = {2}}};
  std::vector<FetchMessageBuffer> msgs;
  base::Status st = c->Fetch(imap::UIDSetNum({1}), &opts)->Collect(&msgs);
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_EQ(msgs.size(), 1u);
  const FetchMessageBuffer& m = msgs[0];
  EXPECT_EQ(m.UID, 1u);
  EXPECT_EQ(m.SeqNum, 1u);
  EXPECT_GT(m.RFC822Size, 0);
  EXPECT_GT(m.ModSeq, 0u);
  EXPECT_FALSE(base::IsZeroTime(m.InternalDate.time));
  ASSERT_TRUE(m.Envelope.has_value());
  EXPECT_EQ(m.Envelope->Subject, "Grüße");
  ASSERT_EQ(m.Envelope->From.size(), 1u);
  EXPECT_EQ(m.Envelope->From[0].Name, "Jürgen");
  EXPECT_EQ(m.Envelope->From[0].Addr(), "j@example.org");
  EXPECT_EQ(m.Envelope->To.size(), 2u);
  // The angle brackets of the header are stripped from message ids, here and in the InReplyTo
  // list.
  EXPECT_EQ(m.Envelope->MessageID, "mp1@example.org");
  EXPECT_EQ(m.Envelope->InReplyTo, (std::vector<std::string>{"a@x.org", "b@x.org"}));
  EXPECT_EQ(m.Envelope->Date.offset, 2h);

  ASSERT_NE(m.BodyStructure, nullptr);
  EXPECT_EQ(m.BodyStructure->MediaType(), "multipart/mixed");
  std::vector<std::string> walked;
  // The path holds part numbers from the root down, so its length is the depth: 0 for the
  // multipart itself and 1 for both children. Returning true lets the walk go on into the
  // children.
  m.BodyStructure->Walk([&](const std::vector<int>& path, const imap::BodyStructure& part) {
    walked.push_back(base::Sprintf("%d:%s", path.size(), part.MediaType()));
    return true;
  });
  EXPECT_EQ(walked, (std::vector<std::string>{"0:multipart/mixed", "1:text/plain",
                                              "1:application/octet-stream"}));
  auto* mp = dynamic_cast<const imap::BodyStructureMultiPart*>(m.BodyStructure.get());
  ASSERT_NE(mp, nullptr);
  // Children counts from 0 while IMAP part numbers count from 1, so Children[1] is the part
  // fetched above as {2}.
  auto* att = dynamic_cast<const imap::BodyStructureSinglePart*>(mp->Children[1].get());
  ASSERT_NE(att, nullptr);
  EXPECT_EQ(att->Filename(), "data.bin");
  EXPECT_EQ(att->Encoding, "base64");
  auto* text = dynamic_cast<const imap::BodyStructureSinglePart*>(mp->Children[0].get());
  ASSERT_NE(text, nullptr);
  ASSERT_TRUE(text->Text.has_value());
  EXPECT_EQ(text->Params.at("charset"), "utf-8");

  // Dovecot answers HEADER.FIELDS (SUBJECT): the request still finds it.
  const std::string* subj = m.FindBodySection(subject);
  ASSERT_NE(subj, nullptr);
  EXPECT_EQ(*subj, "Subject: =?UTF-8?B?R3LDvMOfZQ==?=\r\n\r\n");
  ASSERT_NE(m.FindBodySection(text_part), nullptr);
  EXPECT_EQ(*m.FindBodySection(text_part), "hello there");
  ASSERT_NE(m.FindBodySection(partial), nullptr);
  EXPECT_EQ(*m.FindBodySection(partial), "hello");
  const std::string* bin = m.FindBinarySection({.Part = {2}});
  ASSERT_NE(bin, nullptr);
  // The explicit length is needed because the data starts with a NUL, which would otherwise end
  // the string at once.
  EXPECT_EQ(*bin, std::string("\0\1\2\3\4\5", 6));
  // The pair is the decoded size and whether the server's answer held that part.
  EXPECT_EQ(m.FindBinarySectionSize({2}), (std::pair<uint32_t, bool>(6, true)));

  // Only what changed after the mod-sequence comes back; a conditional
  // STORE succeeds against the current one.
  uint64_t before = m.ModSeq;
  imap::StoreFlags seen{imap::StoreFlagsOp::kAdd, false, {"\\Seen"}};
  // The server applies the change only if the message's mod-sequence is still no higher than this
  // value. The first STORE raises it, so the same options are out of date when they are used again
  // below.
  imap::StoreOptions cond{.UnchangedSince = before};
  std::vector<FetchMessageBuffer> stored;
  ASSERT_TRUE(c->Store(imap::UIDSetNum({1}), seen, &cond)->Collect(&stored));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(NoRecent(stored[0].Flags), (std::vector<imap::Flag>{"\\Seen"}));
  imap::FetchOptions changed;
  changed.Flags = true;
  changed.ChangedSince = before;
  std::vector<FetchMessageBuffer> since;
  // CHANGEDSINCE selects strictly newer mod-sequences, so message 2 is left out though it was
  // asked for. The option also brings MODSEQ into the answer, which is why it can be compared
  // without being requested.
  ASSERT_TRUE(c->Fetch(imap::UIDSetNum({1, 2}), &changed)->Collect(&since));
  ASSERT_EQ(since.size(), 1u);
  EXPECT_EQ(since[0].UID, 1u);
  EXPECT_GT(since[0].ModSeq, before);
  // Now outdated: the server refuses to change the message.
  imap::StoreFlags flagged{imap::StoreFlagsOp::kAdd, true, {"\\Flagged"}};
  // A STORE held back by UNCHANGEDSINCE still completes with OK, so success here says nothing
  // about the flag. The plain FETCH that follows shows that \Flagged was not set.
  ASSERT_TRUE(c->Store(imap::UIDSetNum({1}), flagged, &cond)->Close());
  std::vector<FetchMessageBuffer> after;
  imap::FetchOptions flags_only;
  flags_only.Flags = true;
  ASSERT_TRUE(c->Fetch(imap::SeqSet(imapnum::Set({{1, 1}})), &flags_only)->Collect(&after));
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(NoRecent(after[0].Flags), (std::vector<imap::Flag>{"\\Seen"}));
}

// Streaming a mailbox whose bodies add up to megabytes: the client never
// holds more than a small window of what it has read from the connection.
TEST_F(DovecotCommands, StreamingKeepsMemoryBounded) {
  // 120 bodies of at least 128 KiB make over 15 MiB in total, far above the 1 MiB bound checked at
  // the end, so a client that buffered the mailbox would clearly fail.
  constexpr int kMessages = 120;
  constexpr size_t kBody = 128 * 1024;
  std::string line(76, 'x');
  for (int i = 0; i < kMessages; i++) {
    std::string body;
    while (body.size() < kBody) body += line + "\r\n";
    // Simple already ends inside the body, so the filler extends it. Lines of 78 bytes with CRLF
    // pass 131072 after 1681 of them, giving 131118 bytes.
    ASSERT_TRUE(shared_->Deliver("big", "INBOX", Simple("big", i) + body));
  }
  std::atomic<int64_t> seen{0};
  Options opts;
  // Counts the bytes passed to the debug hook, login traffic included, so the gap to consumed is
  // if anything overstated. The counter is atomic because the hook may run on another thread than
  // the reading loop, and it is declared before the client so that it outlives it.
  opts.DebugWriter = [&](std::string_view bytes) { seen += static_cast<int64_t>(bytes.size()); };
  auto c = LoggedIn(*shared_, "big", opts);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Select("INBOX")->Wait());
  imap::FetchOptions fo;
  fo.BodySection = {{.Peek = true}};
  fo.Flags = true;
  // The 0 as upper end leaves the range open, like 1:* in IMAP, so all 120 messages are asked for
  // in one command.
  auto cmd = c->Fetch(imap::UIDSet(imapnum::Set({{1, 0}})), &fo);
  int64_t consumed = 0, worst = 0;
  int count = 0;
  std::vector<char> buf(8192);
  while (auto msg = cmd->Next()) {
    ++count;
    while (FetchItemData* item = msg->Next()) {
      auto* sec = std::get_if<FetchItemDataBodySection>(item);
      // Flags and other small items carry no literal and are passed over. A body has to be drained
      // here, since its bytes are handed out as a stream and not stored with the item.
      if (!sec || !sec->Literal) continue;
      for (;;) {
        auto n = sec->Literal->Read(buf);
        ASSERT_TRUE(n.has_value());
        if (*n == 0) break;
        consumed += static_cast<int64_t>(*n);
        // The gap is sampled after each read and its peak kept, because a final comparison would
        // miss a buffer that grew in the middle and was emptied again.
        worst = std::max(worst, seen.load() - consumed);
      }
    }
  }
  ASSERT_TRUE(cmd->Close());
  EXPECT_EQ(count, kMessages);
  EXPECT_GT(consumed, static_cast<int64_t>(kMessages * kBody));
  // Read but not yet handed out: buffers and the small items, never bodies.
  EXPECT_LT(worst, 1 << 20) << "consumed " << consumed;
}

TEST_F(DovecotCommands, AppendCopyMoveAndExpunge) {
  auto c = LoggedIn(*shared_, "mutate");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Create("Src")->Wait());
  ASSERT_TRUE(c->Create("Dst")->Wait());
  // A second Create of the same name is answered with NO. The error carries the response code, and
  // the connection stays usable for the rest of the test.
  base::Status exists = c->Create("Dst")->Wait();
  ASSERT_FALSE(exists);
  EXPECT_EQ(base::As<imap::Error>(exists.error())->Code, "ALREADYEXISTS");

  // A small message goes out with LITERAL+, a large one synchronised.
  std::string small = Simple("small", 1);
  std::string large = Simple("large", 2, std::string(6000, 'y') + "\r\n");
  AppendOptions ao{.Flags = {"\\Seen", "$Label1"},
                   .Time = base::ZonedTime{base::Time(std::chrono::seconds(1700000000)), 1h}};
  uint32_t validity = 0;
  // The appends receive UIDs 1 to 4 in this order, so the large message is UID 2. The size is
  // announced before the data and must equal the bytes written. Close ends the literal, and Wait
  // then reads the status with the UID and UIDVALIDITY the server assigned.
  for (const std::string* msg : {&small, &large, &small, &small}) {
    auto app = c->Append("Src", static_cast<int64_t>(msg->size()), &ao);
    ASSERT_TRUE(app->Write(*msg));
    ASSERT_TRUE(app->Close());
    AppendData data;
    base::Status st = app->Wait(&data);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_NE(data.UID, 0u);
    validity = data.UIDValidity;
  }
  EXPECT_NE(validity, 0u);
  auto sel = c->Select("Src");
  ASSERT_TRUE(sel->Wait());
  EXPECT_EQ(sel->Data().NumMessages, 4u);
  imap::FetchOptions fo;
  fo.Flags = fo.InternalDate = true;
  // A section with no part or specifier means the whole message, which allows a byte-for-byte
  // comparison with what was appended.
  fo.BodySection = {{.Peek = true}};
  std::vector<FetchMessageBuffer> got;
  ASSERT_TRUE(c->Fetch(imap::UIDSetNum({2}), &fo)->Collect(&got));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].BodySection[0].Bytes, large);
  EXPECT_EQ(NoRecent(got[0].Flags), (std::vector<imap::Flag>{"\\Seen", "$Label1"}));
  // Compares the instant alone; the one-hour offset given at APPEND is not checked.
  EXPECT_EQ(got[0].InternalDate.time, ao.Time.time);

  CopyData copied;
  ASSERT_TRUE(c->Copy(imap::UIDSetNum({1, 2}), "Dst")->Wait(&copied));
  // Dst was empty, so the copies of 1 and 2 become UIDs 1 and 2 there. The message moved later
  // therefore gets UID 3.
  EXPECT_EQ(copied.SourceUIDs.String(), "1:2");
  EXPECT_EQ(copied.DestUIDs.String(), "1:2");
  EXPECT_NE(copied.UIDValidity, 0u);

  // A missing target gives TRYCREATE, the server's hint that creating the mailbox first could make
  // the copy work. Passing null drops the copy data.
  base::Status missing = c->Copy(imap::UIDSetNum({1}), "Nowhere")->Wait(nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(base::As<imap::Error>(missing.error())->Code, "TRYCREATE");

  // MOVE with its COPYUID; the move's expunges are not collected by it.
  MoveData moved;
  base::Status mv = c->Move(imap::UIDSetNum({3}), "Dst")->Wait(&moved);
  ASSERT_TRUE(mv) << mv.error().text();
  EXPECT_EQ(moved.SourceUIDs.String(), "3");
  EXPECT_EQ(moved.DestUIDs.String(), "3");
  // The expunge caused by the move still has to reach the snapshot: 4 messages less 1 leaves 3.
  EXPECT_EQ(c->Mailbox()->NumMessages, 3u);

  // Messages 1, 2 and 4 remain; UID EXPUNGE removes only the named one.
  imap::StoreFlags del{imap::StoreFlagsOp::kAdd, true, {"\\Deleted"}};
  // After the move, sequence numbers 1, 2 and 3 stand for UIDs 1, 2 and 4, so this range marks all
  // that remain.
  ASSERT_TRUE(c->Store(imap::SeqSet(imapnum::Set({{1, 3}})), del)->Close());
  std::vector<uint32_t> nums;
  ASSERT_TRUE(c->UIDExpunge(imap::UIDSetNum({4}))->Collect(&nums));
  // Expunges are reported by sequence number, so removing UID 4 yields 3.
  EXPECT_EQ(nums, (std::vector<uint32_t>{3}));
  nums.clear();
  ASSERT_TRUE(c->Expunge()->Collect(&nums));
  // Two removals may be reported as 1, 1 or as 2, 1, because numbers shift down after each one.
  // The count alone is therefore checked.
  EXPECT_EQ(nums.size(), 2u);  // in the server's order
  EXPECT_EQ(c->Mailbox()->NumMessages, 0u);
}

TEST_F(DovecotCommands, SearchSortAndThread) {
  // By the rule in Simple, UIDs 1, 2 and 3 are dated 4, 2 and 3 March. The second refers to m3,
  // the id of the first. The sort and thread results below follow from these values.
  ASSERT_TRUE(shared_->Deliver("search", "INBOX", Simple("apple pie", 3)));
  ASSERT_TRUE(
      shared_->Deliver("search", "INBOX", Simple("banana", 1, "References: <m3@example.org>\r\n")));
  ASSERT_TRUE(shared_->Deliver("search", "INBOX", Simple("Apple tart", 2)));
  auto c = LoggedIn(*shared_, "search");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Select("INBOX")->Wait());

  imap::SearchCriteria apple;
  apple.Header = {{"Subject", "apple"}};
  imap::SearchData data;
  ASSERT_TRUE(c->UIDSearch(apple)->Wait(&data));
  EXPECT_EQ(data.AllUIDs().value(), (std::vector<imap::UID>{1, 3}));
  // The answer to a UID search is kept apart from sequence numbers, so asking for the other kind
  // gives an empty list.
  EXPECT_TRUE(data.AllSeqNums().value().empty());

  imap::SearchCriteria none;
  none.Body = {"no such text"};
  ASSERT_TRUE(c->Search(none)->Wait(&data));
  // No match still sets All, to an empty set, so an empty result can be told from an absent one.
  ASSERT_TRUE(data.All.has_value());
  EXPECT_TRUE(data.AllSeqNums().value().empty());

  // ESEARCH return options; non-ASCII text goes with CHARSET UTF-8.
  imap::SearchOptions ret{
      .ReturnMin = true, .ReturnMax = true, .ReturnAll = true, .ReturnCount = true};
  imap::SearchCriteria all_but_banana;
  imap::SearchCriteria banana;
  banana.Header = {{"subject", "banana"}};
  all_but_banana.Not = {banana};
  all_but_banana.Text = {"bödy"};
  imap::SearchCriteria or_body;
  // Reads as (NOT banana AND text) OR apple. The left side can match at most UIDs 1 and 3, which
  // the right side matches anyway, so the result does not depend on how the server compares the
  // accented text.
  or_body.Or = {{all_but_banana, apple}};
  ASSERT_TRUE(c->UIDSearch(or_body, &ret)->Wait(&data));
  EXPECT_EQ(data.Count, 2u);
  EXPECT_EQ(data.Min, 1u);
  EXPECT_EQ(data.Max, 3u);
  EXPECT_EQ(data.AllUIDs().value(), (std::vector<imap::UID>{1, 3}));

  imap::SearchCriteria everything;
  std::vector<uint32_t> sorted;
  // The true flag reverses the order: 4 March, 3 March, 2 March gives 1, 3, 2. The subject sort
  // ascends and ignores case, so "apple pie" and "Apple tart" come before "banana", with the same
  // outcome.
  ASSERT_TRUE(c->UIDSort({&everything, {{"DATE", true}}})->Wait(&sorted));
  EXPECT_EQ(sorted, (std::vector<uint32_t>{1, 3, 2}));
  ASSERT_TRUE(c->Sort({&everything, {{"SUBJECT", false}}})->Wait(&sorted));
  EXPECT_EQ(sorted, (std::vector<uint32_t>{1, 3, 2}));

  std::vector<ThreadData> threads;
  ASSERT_TRUE(c->UIDThread({"REFERENCES", &everything})->Wait(&threads));
  ASSERT_EQ(threads.size(), 2u);
  int chained = 0;
  for (const auto& t : threads) {
    // Banana hangs under apple pie as 1, 2 while the tart forms its own thread. Counting matches
    // avoids relying on the order in which threads arrive.
    if (t.Chain == std::vector<uint32_t>{1, 2}) chained++;
  }
  EXPECT_EQ(chained, 1);
}

// PLAIN sends an empty authorization id, the user and the password, separated by NULs: 1 + 4 + 1 +
// 6 = 12 bytes, with the length given because of the leading NUL. Next fails on purpose, so the
// tests also show that without SASL-IR the client answers the server's first, empty challenge with
// the response from Begin and does not ask for another.
class PlainSASL : public SASLClient {
 public:
  base::Result<Start> Begin() override { return Start{"PLAIN", std::string("\0auth\0secret", 12)}; }
  base::Result<std::string> Next(const std::string&) override {
    return base::Error::New("unexpected challenge");
  }
};

TEST_F(DovecotCommands, AuthenticatePlainWithAndWithoutSASLIR) {
  std::vector<std::string> lines;
  std::mutex mu;
  Options opts;
  // The hook may run beside the test thread, so both sides take the mutex around lines.
  opts.DebugWriter = [&](std::string_view b) {
    std::lock_guard l(mu);
    lines.emplace_back(b);
  };
  auto c = Dial(*shared_, opts);
  ASSERT_TRUE(c);
  PlainSASL plain;
  base::Status st = c->Authenticate(plain);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(c->State(), imap::ConnState::kAuthenticated);
  {
    std::lock_guard l(mu);
    bool one_line = std::any_of(lines.begin(), lines.end(), [](const std::string& s) {
      // Command and base64 response must appear together in one write, which shows that the
      // initial response was not held back for a challenge.
      return s.find("AUTHENTICATE PLAIN AGF1dGgAc2VjcmV0\r\n") != std::string::npos;
    });
    EXPECT_TRUE(one_line);
  }
  ASSERT_TRUE(c->Select("INBOX")->Wait());

  dovecottest::Options o;
  o.users = {{"auth", "secret"}};
  o.capability = "IMAP4rev1 ID ENABLE IDLE";
  auto plain_server = StartDovecot(o);
  ASSERT_TRUE(plain_server);
  auto c2 = Dial(*plain_server);
  ASSERT_TRUE(c2);
  // Stops the test if the capability override had no effect, since the fallback would then not be
  // exercised.
  ASSERT_FALSE(c2->Caps()->Has("SASL-IR"));
  st = c2->Authenticate(plain);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(c2->State(), imap::ConnState::kAuthenticated);

  // Replaces the first response alone, 1 + 4 + 1 + 4 = 10 bytes. It runs after the good logins
  // because Dovecot delays an address whose login has failed.
  struct BadPassword : PlainSASL {
    base::Result<Start> Begin() override { return Start{"PLAIN", std::string("\0auth\0nope", 10)}; }
  } bad;
  auto c3 = Dial(*plain_server);
  ASSERT_TRUE(c3);
  base::Status refused = c3->Authenticate(bad);
  ASSERT_FALSE(refused);
  ASSERT_NE(base::As<imap::Error>(refused.error()), nullptr);
  EXPECT_EQ(base::As<imap::Error>(refused.error())->Code, "AUTHENTICATIONFAILED");
}

TEST_F(DovecotCommands, IdleReceivesNewMail) {
  std::mutex mu;
  std::condition_variable cv;
  uint32_t exists = 0;
  Options opts;
  opts.UnilateralDataHandler.Mailbox = [&](const UnilateralDataMailbox& m) {
    std::lock_guard l(mu);
    // The count is optional, as a mailbox update can carry other changes; the old value then
    // stays.
    if (m.NumMessages) exists = *m.NumMessages;
    cv.notify_all();
  };
  auto c = LoggedIn(*shared_, "idle", opts);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Select("INBOX")->Wait());
  auto idle = c->Idle();
  ASSERT_TRUE(idle.has_value()) << idle.error().text();
  ASSERT_TRUE(shared_->Deliver("idle", "INBOX", Simple("pushed", 1)));
  {
    std::unique_lock l(mu);
    // The predicate covers a notification that came before the wait and wakeups for other updates.
    // Ten seconds bounds the test if nothing is pushed.
    EXPECT_TRUE(cv.wait_for(l, 10s, [&] { return exists == 1; }));
  }
  // Close ends the IDLE and Wait collects its final status. Closing again must report an error,
  // and the NOOP afterwards shows that the connection accepts normal commands again.
  ASSERT_TRUE((*idle)->Close());
  EXPECT_TRUE((*idle)->Wait());
  EXPECT_EQ((*idle)->Close().error().text(), "imapclient: IDLE already closed");
  ASSERT_TRUE(c->Noop()->Wait());
  EXPECT_EQ(c->Mailbox()->NumMessages, 1u);
}

TEST_F(DovecotCommands, IdAclMetadataAndQuota) {
  auto c = LoggedIn(*shared_, "ext");
  ASSERT_TRUE(c);
  IDData id{.Name = "varlo", .Version = "1.0"};
  IDData server;
  ASSERT_TRUE(c->ID(&id)->Wait(&server));
  EXPECT_EQ(server.Name, "Dovecot");

  MyRightsData mine;
  ASSERT_TRUE(c->MyRights("inbox")->Wait(&mine));
  EXPECT_EQ(mine.Mailbox, "INBOX");
  EXPECT_TRUE(mine.Rights.Equal(RightSet("lrwstipekxacd")));
  ASSERT_TRUE(c->Create("Shared")->Wait());
  // The '+' adds rights to those the user already has instead of replacing them; l is lookup and r
  // is read.
  base::Status set_acl = c->SetACL("Shared", "fetch", '+', RightSet("lr"))->Wait();
  ASSERT_TRUE(set_acl) << set_acl.error().text();
  GetACLData acl;
  ASSERT_TRUE(c->GetACL("Shared")->Wait(&acl));
  EXPECT_EQ(acl.Mailbox, "Shared");
  // The key is checked first because indexing a map with a missing key would insert an empty
  // entry.
  ASSERT_EQ(acl.Rights.count("fetch"), 1u);
  EXPECT_TRUE(acl.Rights["fetch"].Equal(RightSet("lr")));

  std::map<std::string, std::optional<std::string>> set = {{"/private/comment", "a note"}};
  ASSERT_TRUE(c->SetMetadata("INBOX", set)->Wait());
  GetMetadataData md;
  GetMetadataOptions depth{.Depth = GetMetadataDepth::kInfinity};
  base::Status got_md =
      c->GetMetadata("INBOX", {"/private/comment", "/private/none"}, &depth)->Wait(&md);
  ASSERT_TRUE(got_md) << got_md.error().text();
  EXPECT_EQ(md.Mailbox, "INBOX");
  EXPECT_EQ(md.Entries["/private/comment"], std::optional<std::string>("a note"));
  // A null value is sent as NIL, which removes the entry. When it is then asked for by name, the
  // key is present but has no value.
  ASSERT_TRUE(c->SetMetadata("INBOX", {{"/private/comment", std::nullopt}})->Wait());
  ASSERT_TRUE(c->GetMetadata("INBOX", {"/private/comment"})->Wait(&md));
  ASSERT_EQ(md.Entries.count("/private/comment"), 1u);
  EXPECT_FALSE(md.Entries["/private/comment"].has_value());  // NIL

  std::vector<QuotaData> roots;
  ASSERT_TRUE(c->GetQuotaRoot("INBOX")->Wait(&roots));
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].Root, "User quota");
  // STORAGE counts units of 1024 bytes, so 10240 means 10 MiB.
  EXPECT_EQ(roots[0].Resources["STORAGE"].Limit, 10240);
  std::optional<QuotaData> quota;
  ASSERT_TRUE(c->GetQuota("User quota")->Wait(&quota));
  ASSERT_TRUE(quota.has_value());
  EXPECT_EQ(quota->Resources["STORAGE"].Limit, 10240);
  base::Status no_root = c->GetQuota("nonexistent")->Wait(&quota);
  EXPECT_FALSE(no_root);
  // The variable still held the previous quota before this call, so the check shows that a failed
  // Wait clears it.
  EXPECT_FALSE(quota.has_value());
}

}  // namespace
}  // namespace varlo::imapclient
