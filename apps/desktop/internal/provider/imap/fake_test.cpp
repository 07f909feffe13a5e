// The adapter against a scripted server for what Dovecot will not do: a
// message the client cannot decode, a command left unanswered, a connection
// cut in the middle of change detection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "dovecot/dovecot.h"
#include "imapfake/fake.h"
#include "internal/base/format.h"
#include "internal/provider/imap/adapter.h"

namespace varlo::imapprovider {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Answers: given the connection number, the tag and the command after the
// tag, writes the answer and says whether to go on with this connection.
using Handler =
    std::function<bool(int conn, imapfake::Peer&, const std::string& tag, const std::string& cmd)>;

const char* kGreeting = "* OK [CAPABILITY IMAP4rev1 UIDPLUS] fake ready\r\n";

class FakeServer {
 public:
  void Start(int connections, Handler handler) {
    auto ca = dovecottest::MakeTestCA();
    ASSERT_TRUE(ca) << ca.error().text();
    ca_ = std::move(*ca);
    auto server = imapfake::Server::Start(
        [this, handler](imapfake::Peer& p) {
          int conn = ++conns_;
          p.Send(kGreeting);
          for (;;) {
            std::string line = p.ReadLine();
            size_t sp = line.find(' ');
            if (line.empty() || sp == std::string::npos) return;
            if (!handler(conn, p, line.substr(0, sp), line.substr(sp + 1))) return p.Close();
          }
        },
        imapfake::Server::Certs{ca_->cert_file, ca_->key_file}, /*implicit_tls=*/true, connections);
    ASSERT_TRUE(server) << server.error().text();
    server_ = std::move(*server);
  }

  std::unique_ptr<Adapter> NewAdapter() {
    std::string addr = server_->Address();
    model::IMAPSettings settings;
    settings.IMAP = {.Host = "127.0.0.1",
                     .Port = std::stoi(addr.substr(addr.rfind(':') + 1)),
                     .Security = "tls",
                     .Username = "u"};
    Options opts;
    opts.TLSConfig = netconn::TLSConfig{.ca_file = ca_->ca_file};
    return Adapter::New(settings, {.IMAPPassword = "p"}, "u@example.org", opts);
  }

  int connections() const { return conns_; }

 private:
  std::unique_ptr<dovecottest::TestCA> ca_;
  std::unique_ptr<imapfake::Server> server_;
  std::atomic<int> conns_{0};
};

// The answers every connection needs: LOGIN and an EXAMINE of INBOX.
bool Common(imapfake::Peer& p, const std::string& tag, const std::string& cmd) {
  if (cmd.starts_with("LOGIN ")) {
    p.Send(tag + " OK [CAPABILITY IMAP4rev1 UIDPLUS] in\r\n");
    return true;
  }
  if (cmd.starts_with("EXAMINE INBOX")) {
    p.Send("* 3 EXISTS\r\n* OK [UIDVALIDITY 7] v\r\n* OK [UIDNEXT 4] n\r\n" + tag +
           " OK [READ-ONLY] done\r\n");
    return true;
  }
  return false;
}

std::string Message(int uid) {
  return base::Sprintf("Subject: m%d\r\nMessage-ID: <m%d@x>\r\n\r\nbody\r\n", uid, uid);
}

// The UIDs of a set like "1:3" or "2" or "1,3".
std::vector<int> UIDs(std::string set) {
  std::vector<int> out;
  for (size_t at = 0; at <= set.size();) {
    size_t comma = set.find(',', at);
    std::string item = set.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    size_t colon = item.find(':');
    int a = std::stoi(item.substr(0, colon));
    int b = colon == std::string::npos ? a : std::stoi(item.substr(colon + 1));
    for (int u = a; u <= b; ++u) out.push_back(u);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return out;
}

TEST(Fake, FetchMessagesSkipsAMessageTheClientCannotDecode) {
  FakeServer fake;
  std::mutex mu;
  std::vector<std::string> fetches;
  fake.Start(3, [&](int, imapfake::Peer& p, const std::string& tag, const std::string& cmd) {
    if (Common(p, tag, cmd)) return true;
    if (!cmd.starts_with("UID FETCH ")) return false;
    std::string set = cmd.substr(10, cmd.find(' ', 10) - 10);
    {
      std::lock_guard lock(mu);
      fetches.push_back(set);
    }
    for (int uid : UIDs(set)) {
      if (uid == 2) {  // a date the client cannot read: it closes the connection
        p.Send("* 2 FETCH (UID 2 FLAGS () INTERNALDATE \"yesterday\")\r\n");
        return false;
      }
      std::string msg = Message(uid);
      p.Send(
          base::Sprintf("* %d FETCH (UID %d FLAGS (\\Seen) INTERNALDATE "
                        "\"05-Mar-2024 10:00:00 +0100\" BODY[] {%d}\r\n%s)\r\n",
                        uid, uid, msg.size(), msg));
    }
    p.Send(tag + " OK fetched\r\n");
    return true;
  });
  auto a = fake.NewAdapter();
  auto msgs =
      a->FetchMessages(base::Context::Background(), {"7/INBOX/3", "7/INBOX/1", "7/INBOX/2"});
  ASSERT_TRUE(msgs) << msgs.error().text();
  std::vector<std::string> ids;
  for (const auto& m : *msgs) ids.push_back(m.ProviderID);
  EXPECT_THAT(ids, ElementsAre("7/INBOX/1", "7/INBOX/3"));
  // The batch (its last message, cut short, is not taken), the bad one
  // alone (skipped), then what is left in one command.
  std::lock_guard lock(mu);
  EXPECT_THAT(fetches, ElementsAre("1:3", "2", "3"));
  (void)a->Close();
}

TEST(Fake, ArrivalDateEndsWithItsContext) {
  FakeServer fake;
  std::promise<void> asked;
  fake.Start(2, [&](int conn, imapfake::Peer& p, const std::string& tag, const std::string& cmd) {
    if (Common(p, tag, cmd)) return true;
    if (conn == 1 && cmd.starts_with("UID FETCH")) {
      asked.set_value();  // and never answer
      return true;
    }
    if (cmd.starts_with("LIST")) {
      p.Send("* LIST () \"/\" INBOX\r\n" + tag + " OK listed\r\n");
      return true;
    }
    return false;
  });
  auto a = fake.NewAdapter();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([&, cancel = cancel] {
    asked.get_future().wait();
    cancel();
  });
  auto date = a->ArrivalDate(ctx, "7/INBOX/1");
  canceller.join();
  ASSERT_FALSE(date);
  EXPECT_TRUE(base::Is(date.error(), base::ErrCanceled)) << date.error().text();
  // The connection was closed and forgotten: the next operation connects.
  auto folders = a->ListFolders(base::Context::Background());
  ASSERT_TRUE(folders) << folders.error().text();
  EXPECT_EQ(fake.connections(), 2);
  (void)a->Close();
}

TEST(Fake, ChangedSinceRepeatsOnceAfterTheConnectionBreaks) {
  FakeServer fake;
  std::string state = "{\"folders\":{\"INBOX\":{\"v\":7,\"n\":4,\"m\":0,\"u\":0,\"s\":\"1:3\"}}}";
  fake.Start(2, [&](int conn, imapfake::Peer& p, const std::string& tag, const std::string& cmd) {
    if (Common(p, tag, cmd)) return true;
    if (cmd.starts_with("LIST")) {
      p.Send("* LIST () \"/\" INBOX\r\n" + tag + " OK listed\r\n");
      return true;
    }
    if (cmd.starts_with("STATUS")) {
      if (conn == 1) return false;  // cut
      p.Send("* STATUS INBOX (MESSAGES 3 UIDNEXT 4 UIDVALIDITY 7 UNSEEN 0)\r\n" + tag +
             " OK status\r\n");
      return true;
    }
    return false;
  });
  auto a = fake.NewAdapter();
  auto ch = a->ChangedSince(base::Context::Background(), state);
  ASSERT_TRUE(ch) << ch.error().text();
  EXPECT_THAT(ch->Created, IsEmpty());
  EXPECT_THAT(ch->Destroyed, IsEmpty());
  EXPECT_EQ(ch->NewState, state);
  EXPECT_EQ(fake.connections(), 2);
  (void)a->Close();
}

// An envelope with a header the parser reads and a date to merge by.
std::string Envelope(int uid, int day) {
  std::string header = base::Sprintf(
      "Date: %d Mar 2024 10:00:00 +0000\r\nSubject: m%d\r\nMessage-ID: <m%d@x>\r\n\r\n", day, uid,
      uid);
  return base::Sprintf(
      "* %d FETCH (UID %d FLAGS () INTERNALDATE \"0%d-Mar-2024 10:00:00 +0000\" BODYSTRUCTURE "
      "(\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"7bit\" 4 1 NIL NIL NIL NIL) "
      "BODY[HEADER.FIELDS (DATE FROM TO CC SUBJECT MESSAGE-ID REFERENCES IN-REPLY-TO)] "
      "{%d}\r\n%s)\r\n",
      uid, uid, day, header.size(), header);
}

TEST(Fake, EnvelopeSearchSkipsAMessageTheClientCannotDecode) {
  FakeServer fake;
  std::mutex mu;
  std::vector<std::string> fetches;
  fake.Start(4, [&](int, imapfake::Peer& p, const std::string& tag, const std::string& cmd) {
    if (Common(p, tag, cmd)) return true;
    if (cmd.starts_with("UID SEARCH")) {
      p.Send("* SEARCH 1 2 3\r\n" + tag + " OK searched\r\n");
      return true;
    }
    if (!cmd.starts_with("UID FETCH ")) return false;
    std::string set = cmd.substr(10, cmd.find(' ', 10) - 10);
    if (cmd.find("BODYSTRUCTURE") == std::string::npos) {  // the dates of the hits
      for (int uid : UIDs(set)) {
        p.Send(base::Sprintf("* %d FETCH (UID %d INTERNALDATE \"0%d-Mar-2024 10:00:00 +0000\")\r\n",
                             uid, uid, uid));
      }
      p.Send(tag + " OK dated\r\n");
      return true;
    }
    {
      std::lock_guard lock(mu);
      fetches.push_back(set);
    }
    for (int uid : UIDs(set)) {
      if (uid == 2) {
        p.Send("* 2 FETCH (UID 2 FLAGS () INTERNALDATE \"yesterday\")\r\n");
        return false;
      }
      p.Send(Envelope(uid, uid));
    }
    p.Send(tag + " OK fetched\r\n");
    return true;
  });
  auto a = fake.NewAdapter();
  provider::EnvelopeQuery q{.Query = "m", .FolderProviderIDs = {"INBOX"}};
  auto page = a->SearchEnvelopes(base::Context::Background(), q, nullptr);
  ASSERT_TRUE(page) << page.error().text();
  std::vector<std::string> ids;
  for (const auto& e : page->Page.Envelopes) ids.push_back(e.ProviderID);
  EXPECT_THAT(ids, ElementsAre("7/INBOX/3", "7/INBOX/1"));
  EXPECT_TRUE(page->Page.Done);
  std::lock_guard lock(mu);
  EXPECT_THAT(fetches, ElementsAre("1:3", "2", "3"));
  (void)a->Close();
}

// A server that claims UIDPLUS and answers APPEND without APPENDUID: the
// draft is found by its Message-ID rather than named with UID 0.
TEST(Fake, DraftWithoutAPPENDUIDIsFoundByMessageID) {
  FakeServer fake;
  std::string searched;
  fake.Start(1, [&](int, imapfake::Peer& p, const std::string& tag, const std::string& cmd) {
    if (Common(p, tag, cmd)) return true;
    if (cmd.starts_with("LIST")) {
      p.Send("* LIST () \"/\" INBOX\r\n* LIST (\\Drafts) \"/\" Drafts\r\n" + tag +
             " OK listed\r\n");
      return true;
    }
    if (cmd.starts_with("APPEND \"Drafts\"")) {
      size_t open = cmd.rfind('{');
      size_t n = std::stoul(cmd.substr(open + 1));
      if (cmd.back() != '+' && cmd[cmd.size() - 2] != '+') p.Send("+ go\r\n");
      p.ReadN(n);
      p.ReadLine();
      p.Send(tag + " OK appended\r\n");
      return true;
    }
    if (cmd.starts_with("EXAMINE Drafts") || cmd.starts_with("EXAMINE \"Drafts\"")) {
      p.Send("* 1 EXISTS\r\n* OK [UIDVALIDITY 9] v\r\n" + tag + " OK [READ-ONLY] done\r\n");
      return true;
    }
    if (cmd.starts_with("UID SEARCH")) {
      searched = cmd;
      p.Send("* SEARCH 42\r\n" + tag + " OK searched\r\n");
      return true;
    }
    return false;
  });
  auto a = fake.NewAdapter();
  provider::OutgoingMessage m;
  m.From = {"", "u@example.org"};
  m.To = {{"", "v@example.org"}};
  m.MessageID = "draft-1@example.org";
  m.Text = "x";
  auto saved = a->SaveDraft(base::Context::Background(), m);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->ProviderDraftID, "9/Drafts/42");
  EXPECT_THAT(searched, ::testing::HasSubstr("<draft-1@example.org>"));
  (void)a->Close();
}

// The download connection is refused (one connection per account): the
// download runs on the shared one. A NO to the structure request falls back
// to the whole message.
TEST(Fake, DownloadFallsBackToTheSharedConnection) {
  FakeServer fake;
  const std::string pdf =
      "Subject: pdf\r\nContent-Type: application/pdf; name=\"a.pdf\"\r\n"
      "Content-Disposition: attachment; filename=\"a.pdf\"\r\n\r\n%PDF\r\n";
  fake.Start(2, [&](int conn, imapfake::Peer& p, const std::string& tag, const std::string& cmd) {
    if (conn == 1 && cmd.starts_with("LOGIN")) {
      p.Send(tag + " NO [UNAVAILABLE] Maximum number of connections\r\n");
      return true;
    }
    if (Common(p, tag, cmd)) return true;
    if (cmd.starts_with("UID FETCH 1 (UID BODY)")) {
      p.Send(tag + " NO no structure today\r\n");
      return true;
    }
    if (cmd.starts_with("UID FETCH 1 (UID BODY.PEEK[])")) {
      p.Send(base::Sprintf("* 1 FETCH (UID 1 BODY[] {%d}\r\n%s)\r\n", pdf.size(), pdf) + tag +
             " OK fetched\r\n");
      return true;
    }
    return false;
  });
  auto a = fake.NewAdapter();
  auto got = a->DownloadAttachment(base::Context::Background(), "7/INBOX/1", "1");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Part.Filename, "a.pdf");
  EXPECT_EQ(fake.connections(), 2);
  (void)a->Close();
}

TEST(Fake, DownloadCancelledWhileConnectingTriesNoSharedConnection) {
  FakeServer fake;
  std::promise<void> asked;
  fake.Start(1, [&](int, imapfake::Peer& p, const std::string& tag, const std::string& cmd) {
    if (!cmd.starts_with("LOGIN")) return false;
    asked.set_value();
    p.ReadLine();  // never answers; waits for the client to go
    return false;
  });
  auto a = fake.NewAdapter();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([&, cancel = cancel] {
    asked.get_future().wait();
    cancel();
  });
  auto got = a->DownloadAttachment(ctx, "7/INBOX/1", "1");
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled)) << got.error().text();
  EXPECT_EQ(fake.connections(), 1);
  (void)a->Close();
}

// Runs fn on a thread of its own; false when it has not ended within
// `limit` (the thread is then left to finish on its own).
template <class F>
bool EndsWithin(std::chrono::milliseconds limit, F fn) {
  auto done = std::make_shared<std::promise<void>>();
  std::thread([fn = std::move(fn), done]() mutable {
    fn();
    done->set_value();
  }).detach();
  return done->get_future().wait_for(limit) == std::future_status::ready;
}

// Where the server stops answering; it still holds the connection open.
enum class Stall { kAfterLogin, kOnFetch, kInBody };

// A server that answers until the stall, then reads on without answering.
Handler Stalling(Stall stall, std::shared_ptr<std::promise<void>> stalled) {
  return [stall, stalled](int, imapfake::Peer& p, const std::string& tag, const std::string& cmd) {
    auto hang = [&] {
      stalled->set_value();
      std::string line;
      while (p.NextLine(&line)) {
      }
      return false;
    };
    if (cmd.starts_with("LOGIN ")) {
      p.Send(tag + " OK [CAPABILITY IMAP4rev1 UIDPLUS] in\r\n");
      return stall == Stall::kAfterLogin ? hang() : true;
    }
    if (Common(p, tag, cmd)) return true;
    if (cmd.starts_with("LIST")) {
      p.Send("* LIST () \"/\" INBOX\r\n" + tag + " OK listed\r\n");
      return true;
    }
    if (cmd.starts_with("UID FETCH")) {
      if (stall == Stall::kInBody) p.Send("* 1 FETCH (UID 1 BODY[] {100}\r\nSubject: half");
      return hang();
    }
    return false;
  };
}

// A server that stops answering holds nothing: an operation ends with its
// context's deadline, Close from another thread ends a stalled operation at
// once, and the account check ends with its deadline.
TEST(Fake, SilentServerEndsWithTheDeadlineOrClose) {
  struct Case {
    const char* name;
    Stall stall;
  } cases[] = {
      {"after LOGIN", Stall::kAfterLogin},
      {"on a FETCH", Stall::kOnFetch},
      {"in the middle of a body", Stall::kInBody},
  };
  auto fetch = [](Adapter& a, const base::Context& ctx) -> base::Status {
    auto got = a.FetchMessages(ctx, {"7/INBOX/1"});
    if (!got) return got.error();
    return base::Ok();
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    {
      auto stalled = std::make_shared<std::promise<void>>();
      FakeServer fake;
      fake.Start(1, Stalling(tc.stall, stalled));
      auto a = fake.NewAdapter();
      auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 300ms);
      base::Status st = base::Ok();
      EXPECT_TRUE(EndsWithin(5s, [&, ctx = ctx] { st = fetch(*a, ctx); }));
      ASSERT_FALSE(st);
      EXPECT_TRUE(base::Is(st.error(), base::ErrDeadlineExceeded)) << st.error().text();
      cancel();
      (void)a->Close();
    }
    {
      auto stalled = std::make_shared<std::promise<void>>();
      FakeServer fake;
      fake.Start(1, Stalling(tc.stall, stalled));
      auto a = fake.NewAdapter();
      base::Status st = base::Ok();
      std::thread op([&] { st = fetch(*a, base::Context::Background()); });
      stalled->get_future().wait();
      EXPECT_TRUE(EndsWithin(5s, [&] { (void)a->Close(); }));
      op.join();
      EXPECT_FALSE(st);
      EXPECT_TRUE(a->Close());  // a second Close does nothing
    }
  }
  // The account check: LOGIN itself is never answered.
  FakeServer fake;
  fake.Start(1, [](int, imapfake::Peer& p, const std::string&, const std::string&) {
    std::string line;
    while (p.NextLine(&line)) {
    }
    return false;
  });
  auto a = fake.NewAdapter();
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 300ms);
  base::Status st = base::Ok();
  EXPECT_TRUE(EndsWithin(5s, [&, ctx = ctx] { st = a->Verify(ctx); }));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrDeadlineExceeded)) << st.error().text();
  EXPECT_FALSE(base::Is(st.error(), provider::ErrAuthenticationFailed));
  cancel();
}

// A server that takes the connection and never says a word, not even its
// half of the TLS handshake: Close ends the dial at once instead of waiting
// out its 30 seconds, and the operation fails.
TEST(Fake, CloseEndsADialToASilentServer) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  model::IMAPSettings settings;
  settings.IMAP = {
      .Host = "127.0.0.1", .Port = ntohs(addr.sin_port), .Security = "tls", .Username = "u"};
  auto a = Adapter::New(settings, {.IMAPPassword = "p"}, "u@example.org", {});

  base::Status st = base::Ok();
  std::thread op([&] {
    auto got = a->FetchMessages(base::Context::Background(), {"7/INBOX/1"});
    if (!got) st = got.error();
  });
  int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(conn, 0);
  EXPECT_TRUE(EndsWithin(3s, [&] { (void)a->Close(); }));
  op.join();
  EXPECT_FALSE(st);
  ::close(conn);
  ::close(listener);
}

// A FETCH cut by the server's BYE is made again on a new connection, once;
// any other malformed answer fails the fetch with an error that names it,
// and the next fetch starts afresh.
TEST(Fake, FetchCutShortByTheServer) {
  struct Case {
    const char* name;
    const char* answer;  // sent after the first message of the first FETCH
    bool bye;
    const char* want;  // in the error, when the fetch fails
  } cases[] = {
      {"BYE", "* BYE shutting down\r\n", true, ""},
      {"unknown tag", "X9 OK who\r\n", false, "unknown tag \"X9\""},
      {"EXISTS out of range", "* 4294967296 EXISTS\r\n", false, "invalid number \"4294967296\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeServer fake;
    std::atomic<int> fetches{0};
    fake.Start(2, [&](int, imapfake::Peer& p, const std::string& tag, const std::string& cmd) {
      if (Common(p, tag, cmd)) return true;
      if (!cmd.starts_with("UID FETCH ")) return false;
      for (int uid : {1, 2}) {
        std::string msg = Message(uid);
        p.Send(base::Sprintf("* %d FETCH (UID %d FLAGS () BODY[] {%d}\r\n%s)\r\n", uid, uid,
                             msg.size(), msg));
        if (fetches.fetch_add(1) == 0) {
          p.Send(tc.answer);
          return false;
        }
      }
      p.Send(tag + " OK fetched\r\n");
      return true;
    });
    auto a = fake.NewAdapter();
    auto got = a->FetchMessages(base::Context::Background(), {"7/INBOX/1", "7/INBOX/2"});
    if (tc.bye) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->size(), 2u);
      EXPECT_EQ(fake.connections(), 2);
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().text(), ::testing::StartsWith("imap: fetch INBOX: "));
      EXPECT_THAT(got.error().text(), ::testing::HasSubstr(tc.want));
      EXPECT_EQ(fake.connections(), 1);
      auto again = a->FetchMessages(base::Context::Background(), {"7/INBOX/1", "7/INBOX/2"});
      ASSERT_TRUE(again) << again.error().text();
      EXPECT_EQ(again->size(), 2u);
    }
    (void)a->Close();
  }
}

// Flags without bodies: one UID FETCH of FLAGS and the thread fields per
// mailbox, the UIDs as ranges; a message of another UIDVALIDITY or gone has
// no state.
TEST(Fake, FetchStatesReadsFlagsOnly) {
  FakeServer fake;
  std::vector<std::string> fetched;
  fake.Start(1, [&](int, imapfake::Peer& p, const std::string& tag, const std::string& cmd) {
    if (Common(p, tag, cmd)) return true;
    if (!cmd.starts_with("UID FETCH ")) return false;
    fetched.push_back(cmd);
    std::string refs = "References: <root@x>\r\n\r\n";
    p.Send(base::Sprintf(
        "* 1 FETCH (UID 1 FLAGS (\\Seen) BODY[HEADER.FIELDS (MESSAGE-ID REFERENCES "
        "IN-REPLY-TO)] {%d}\r\n%s)\r\n* 2 FETCH (UID 2 FLAGS (\\Flagged) BODY[HEADER.FIELDS "
        "(MESSAGE-ID REFERENCES IN-REPLY-TO)] {2}\r\n\r\n)\r\n",
        refs.size(), refs));
    p.Send(tag + " OK fetched\r\n");
    return true;
  });
  auto a = fake.NewAdapter();
  auto states = a->FetchStates(base::Context::Background(),
                               {"7/INBOX/2", "7/INBOX/1", "6/INBOX/3", "7/INBOX/3"});
  ASSERT_TRUE(states) << states.error().text();
  ASSERT_EQ(states->size(), 2u);
  EXPECT_EQ((*states)[0], (provider::MessageState{.ProviderID = "7/INBOX/1",
                                                  .ThreadProviderID = "root@x",
                                                  .FolderProviderIDs = {"INBOX"},
                                                  .Unread = false,
                                                  .Flagged = false}));
  EXPECT_EQ((*states)[1], (provider::MessageState{.ProviderID = "7/INBOX/2",
                                                  .ThreadProviderID = "7/INBOX/2",
                                                  .FolderProviderIDs = {"INBOX"},
                                                  .Unread = true,
                                                  .Flagged = true}));
  EXPECT_THAT(fetched, ElementsAre("UID FETCH 1:3 (UID FLAGS BODY.PEEK[HEADER.FIELDS "
                                   "(\"Message-ID\" \"References\" \"In-Reply-To\")])"));
  (void)a->Close();
}

}  // namespace
}  // namespace varlo::imapprovider
