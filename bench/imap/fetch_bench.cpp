// FETCH answers carrying message bodies, read through the whole client:
// the connection's reader thread parses each answer and streams its body
// section to the caller, who reads it (BM_FetchBodiesStreamed) or collects
// every message into memory (BM_FetchBodiesCollected). A loopback peer
// replays a transcript of 2,000 messages with 4 KiB to 64 KiB bodies.
// Reports bytes/s and messages/s.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>

#include "internal/base/format.h"
#include "internal/imap/imapclient/client.h"
#include "internal/imap/imapclient/fetch.h"

namespace {

using varlo::base::Sprintf;

// The fixed seed gives both benchmarks the same sizes. body_bytes sums the BODY[] literals alone,
// without the header literals, so that Run can check what it received.
std::string Transcript(int messages, size_t* body_bytes) {
  std::mt19937 rng(7);
  std::string out;
  *body_bytes = 0;
  for (int i = 1; i <= messages; ++i) {
    size_t size = 4096 + rng() % (60 * 1024);
    std::string body;
    body.reserve(size);
    // Whole 78-byte lines are added while one still fits, so a body ends at or just under its
    // drawn size: 4096 gives 52 lines, 4056 bytes. The literal's length is therefore taken from
    // the body, not from size.
    while (body.size() + 78 <= size)
      body += std::string(76, static_cast<char>('a' + i % 26)) + "\r\n";
    *body_bytes += body.size();
    // The header literal's fixed {56} holds because the number is padded to six digits: 29 bytes
    // of From, 25 of Subject and 2 for the blank line. Changing either header means recounting it.
    out += Sprintf(
        "* %d FETCH (UID %d FLAGS (\\Seen) RFC822.SIZE %d BODY[HEADER.FIELDS (FROM SUBJECT)] "
        "{56}\r\n"
        "From: Ann <ann@example.org>\r\nSubject: message %06d\r\n\r\n BODY[] {%d}\r\n%s)\r\n",
        i, 1000 + i, body.size(), i, body.size(), body);
  }
  return out;
}

// Serves one connection: the greeting, then the transcript for the FETCH.
class Peer {
 public:
  // Port 0 lets the kernel choose a free port, which getsockname reads back. Listening starts
  // before the thread does, so a client can connect before accept runs. The transcript is borrowed
  // and must outlive the peer.
  explicit Peer(const std::string* transcript) : transcript_(transcript) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    (void)::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    (void)::listen(listener_, 1);
    (void)::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Peer() {
    thread_.join();
    ::close(listener_);
  }
  std::string Address() const { return Sprintf("127.0.0.1:%d", port_); }

 private:
  void Write(int fd, std::string_view s) {
    while (!s.empty()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed
      // connection into an error here instead of a SIGPIPE that would end the benchmark.
      ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }
  void ReadLine(int fd) {
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') {
    }
  }
  // The dialogue is fixed: the first line received, whatever it says, is answered with the
  // transcript and a completion tagged T1. The client's first command must therefore be the FETCH
  // and carry that tag.
  void Serve() {
    int fd = ::accept(listener_, nullptr, nullptr);
    Write(fd, "* OK [CAPABILITY IMAP4rev1 LITERAL+] ready\r\n");
    ReadLine(fd);
    Write(fd, *transcript_);
    Write(fd, "T1 OK done\r\n");
    ReadLine(fd);  // the client closes
    ::close(fd);
  }
  const std::string* transcript_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

constexpr int kMessages = 2000;

void Run(benchmark::State& state, bool collect) {
  size_t body_bytes = 0;
  // Built once outside the loop, so generating the mail is not timed; connecting is.
  const std::string transcript = Transcript(kMessages, &body_bytes);
  std::vector<char> buf(64 * 1024);
  for (auto _ : state) {
    Peer peer(&transcript);
    auto client =
        varlo::imapclient::DialInsecure(varlo::base::Context::Background(), peer.Address());
    if (!client) {
      state.SkipWithError(client.error().text().c_str());
      return;
    }
    varlo::imap::FetchOptions opts;
    opts.UID = opts.Flags = opts.RFC822Size = true;
    opts.BodySection = {{.Specifier = "HEADER", .HeaderFields = {"From", "Subject"}, .Peek = true},
                        {.Peek = true}};
    // The range 1 to 0 means 1:*, every UID.
    auto cmd = (*client)->Fetch(varlo::imap::UIDSet(varlo::imapnum::Set({{1, 0}})), &opts);
    size_t got = 0;
    int n = 0;
    if (collect) {
      std::vector<varlo::imapclient::FetchMessageBuffer> msgs;
      if (!cmd->Collect(&msgs)) state.SkipWithError("collect failed");
      n = static_cast<int>(msgs.size());
      // Relies on BODY[] coming after the header section in each answer.
      for (const auto& m : msgs) got += m.BodySection.back().Bytes.size();
    } else {
      while (auto msg = cmd->Next()) {
        ++n;
        while (auto* item = msg->Next()) {
          auto* sec = std::get_if<varlo::imapclient::FetchItemDataBodySection>(item);
          // A section with HeaderFields is the header one; skipping it keeps got comparable with
          // body_bytes.
          if (!sec || !sec->Literal || !sec->Section.HeaderFields.empty()) continue;
          for (;;) {
            auto r = sec->Literal->Read(buf);
            if (!r || *r == 0) break;
            got += *r;
          }
        }
      }
      if (!cmd->Close()) state.SkipWithError("fetch failed");
    }
    (void)(*client)->Logout();
    (*client).reset();
    // A read error above merely ends its loop, so this comparison is what exposes missing bytes.
    if (n != kMessages || got != body_bytes) state.SkipWithError("short fetch");
  }
  // Counts the whole transcript, protocol text and headers included.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * transcript.size());
  state.counters["messages/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kMessages, benchmark::Counter::kIsRate);
  state.counters["transcript_MB"] = transcript.size() / 1e6;
}

void BM_FetchBodiesStreamed(benchmark::State& state) { Run(state, false); }
void BM_FetchBodiesCollected(benchmark::State& state) { Run(state, true); }
// Wall time is used because parsing runs on the reader thread, which the calling thread's CPU time
// would miss.
BENCHMARK(BM_FetchBodiesStreamed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FetchBodiesCollected)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
