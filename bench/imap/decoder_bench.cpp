// Throughput of the wire decoder on what a mailbox sync reads most: FETCH
// answers carrying FLAGS, INTERNALDATE, RFC822.SIZE, ENVELOPE and
// BODYSTRUCTURE for 20,000 messages, fed from memory; and one large literal
// streamed through a LiteralReader. Reports bytes/s, responses/s and heap
// allocations per response.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/format.h"
#include "internal/imap/internal/imapwire/decoder.h"
#include "internal/imap/internal/readers.h"

// The counting allocator below pairs malloc with free; GCC cannot see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Counts calls to the replaced operator new from every thread of the process. Relaxed order is
// enough because the number guards no other data.
std::atomic<uint64_t> g_allocs{0};

}  // namespace

// Replaces the allocator for the whole program, which is why it stands at global scope between the
// two unnamed namespaces. A request for 0 bytes asks malloc for 1, since malloc(0) may return null
// and would then be taken for a failure.
void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Goes through the scalar form, so an array counts as one allocation and its memory also comes
// from malloc.
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

using varlo::base::Ok;
using varlo::base::Status;
using varlo::imapwire::Decoder;

// Serves a string it does not own, so iterations copy nothing up front.
class ViewSource : public varlo::imapwire::ByteSource {
 public:
  // Only a view is kept, so the string must outlive the source.
  explicit ViewSource(std::string_view data) : data_(data) {}
  varlo::base::Result<size_t> Read(std::span<char> buf) override {
    // Hands out at most what is left, and 0 once the string is used up, the same value read()
    // gives FdSource at the end of a stream.
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

std::string Address(std::mt19937& rng, int i) {
  static const char* names[] = {"Alice Example", "Bob Builder", "Carol Danvers",
                                "=?UTF-8?Q?J=C3=BCrgen_M=C3=BCller?=", "Eve"};
  static const char* hosts[] = {"example.com", "mail.example.org", "lists.example.net"};
  // The parts are display name, route, mailbox and host, in IMAP's order, with NIL for the unused
  // route.
  return varlo::base::Sprintf("(\"%s\" NIL \"user%d\" \"%s\")", names[rng() % 5], i % 997,
                              hosts[rng() % 3]);
}

std::string Transcript(int messages) {
  std::mt19937 rng(42);
  std::string out;
  static const char* flags[] = {"", "\\Seen", "\\Seen \\Answered", "\\Seen $Forwarded \\Flagged",
                                "$Junk"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 1; i <= messages; ++i) {
    // Days run from 1 to 28, so each one exists in every month. The date format pads a single
    // digit with a space, as IMAP's fixed-width day requires.
    int day = 1 + rng() % 28;
    const char* mon = months[rng() % 12];
    std::string subject =
        varlo::base::Sprintf("Re: Quarterly planning for project %d and the follow-up items", i);
    // Every 50th subject goes out as a literal with its length in front, the others as quoted
    // strings. For 20,000 messages that is 400 literals, so both ways of reading a string are
    // exercised.
    std::string subject_wire = (i % 50 == 0)
                                   ? varlo::base::Sprintf("{%d}\r\n%s", subject.size(), subject)
                                   : varlo::base::Sprintf("\"%s\"", subject);
    std::string to = varlo::base::Sprintf("(%s", Address(rng, i + 1));
    // The limit is drawn anew at each test, so zero, one or two addresses are added: the second
    // test passes only on a draw of 2, and the third cannot pass. Addresses follow one another
    // without a space, as IMAP writes them.
    for (unsigned k = 0; k < rng() % 3; ++k) to += Address(rng, i + 2 + k);
    to += ")";
    std::string body;
    // Three body shapes take turns by message number: a two-part alternative, a mixed message with
    // a PDF, and a single text part.
    if (i % 3 == 0) {
      body =
          "((\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"quoted-printable\" 2345 60 NIL "
          "NIL NIL NIL)(\"text\" \"html\" (\"charset\" \"utf-8\") NIL NIL \"quoted-printable\" "
          "12345 200 NIL NIL NIL NIL) \"alternative\" (\"boundary\" \"b1_abcdef\") NIL NIL NIL)";
    } else if (i % 3 == 1) {
      body =
          "((\"text\" \"plain\" (\"charset\" \"us-ascii\" \"format\" \"flowed\") NIL NIL \"7bit\" "
          "812 20 NIL NIL NIL NIL)(\"application\" \"pdf\" (\"name\" \"report.pdf\") NIL NIL "
          "\"base64\" 183422 NIL (\"attachment\" (\"filename\" \"report.pdf\")) NIL NIL) "
          "\"mixed\" (\"boundary\" \"----=_Part_1\") NIL NIL NIL)";
    } else {
      body =
          "(\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"8bit\" 1534 41 NIL NIL NIL NIL)";
    }
    // The format itself puts parentheses around the single from, sender and reply-to addresses,
    // while the recipient list brings its own. The two NILs after it are the empty cc and bcc
    // lists.
    out += varlo::base::Sprintf(
        "* %d FETCH (UID %d FLAGS (%s) INTERNALDATE \"%2d-%s-2024 %02d:%02d:%02d +0200\" "
        "RFC822.SIZE %d ENVELOPE (\"Wed, %d %s 2024 09:12:40 +0200\" %s (%s) (%s) (%s) %s NIL "
        "NIL \"<prev-%d@example.com>\" \"<msg-%d@example.com>\") BODYSTRUCTURE %s)\r\n",
        i, 1000 + i, flags[rng() % 5], day, mon, rng() % 24, rng() % 60, rng() % 60,
        2000 + rng() % 200000, day, mon, subject_wire, Address(rng, i), Address(rng, i),
        Address(rng, i), to, i - 1, i, body);
  }
  return out;
}

// Reads values as the body-structure reader does: strings, numbers, NIL
// and nested lists, keeping the strings.
Status ReadAny(Decoder& dec, std::vector<std::string>& keep) {
  std::string s;
  uint32_t n;
  // Number and List are attempts that fall through when the value is of another kind.
  // ExpectNString comes last because its failure means that nothing fitted.
  if (dec.Number(&n)) return Ok();
  // The callback runs once per element and calls this function again, so nested parts are followed
  // to any depth the input has. The result holds an error if an element failed, otherwise whether
  // there was a list at all.
  auto is_list = dec.List([&] { return ReadAny(dec, keep); });
  if (!is_list) return is_list.error();
  if (*is_list) return Ok();
  if (!dec.ExpectNString(&s)) return dec.Failure();
  keep.push_back(std::move(s));
  return Ok();
}

Status ReadAddressList(Decoder& dec, std::vector<std::string>& keep) {
  // The outer call accepts NIL in place of the whole list, as cc and bcc have it. Otherwise its
  // callback runs once per address and the inner one once per string, so an address adds four
  // entries, its NIL route included.
  return dec.ExpectNList([&]() -> Status {
    return dec.ExpectList([&]() -> Status {
      std::string s;
      if (!dec.ExpectNString(&s)) return dec.Failure();
      keep.push_back(std::move(s));
      return Ok();
    });
  });
}

Status ReadEnvelope(Decoder& dec, std::vector<std::string>& keep) {
  // The list calls back without an index, so the position is counted here, outside the callback.
  int field = 0;
  return dec.ExpectList([&]() -> Status {
    int f = field++;
    // Counted from zero, fields 2 to 7 are from, sender, reply-to, to, cc and bcc. Date, subject,
    // in-reply-to and message id are plain strings.
    if (f >= 2 && f <= 7) return ReadAddressList(dec, keep);
    std::string s;
    if (!dec.ExpectNString(&s)) return dec.Failure();
    keep.push_back(std::move(s));
    return Ok();
  });
}

Status ReadFetch(Decoder& dec, std::vector<std::string>& keep) {
  uint32_t seq;
  std::string type;
  // The chain stops at the first part that does not fit, so nothing after it is read before the
  // failure is returned.
  if (!dec.ExpectSpecial('*') || !dec.ExpectSP() || !dec.ExpectNumber(&seq) || !dec.ExpectSP() ||
      !dec.ExpectAtom(&type) || !dec.ExpectSP()) {
    return dec.Failure();
  }
  // Each callback reads one name and its value. The branch is chosen by name, so the items may
  // come in any order.
  Status st = dec.ExpectList([&]() -> Status {
    std::string name;
    if (!dec.ExpectAtom(&name) || !dec.ExpectSP()) return dec.Failure();
    if (name == "UID") {
      uint32_t uid;
      if (!dec.ExpectNumber(&uid)) return dec.Failure();
    } else if (name == "FLAGS") {
      TRY(varlo::imap::internal::ExpectFlagList(dec));
    } else if (name == "INTERNALDATE") {
      TRY(varlo::imap::internal::ExpectDateTime(dec));
    } else if (name == "RFC822.SIZE") {
      int64_t size;
      if (!dec.ExpectNumber64(&size)) return dec.Failure();
    } else if (name == "ENVELOPE") {
      return ReadEnvelope(dec, keep);
    } else if (name == "BODYSTRUCTURE") {
      return ReadAny(dec, keep);
    } else {
      // Without knowing the name there is no telling what shape its value has, so it cannot be
      // skipped; the error ends the list and comes back through st.
      return varlo::base::Errorf("unsupported msg-att name: %q", name);
    }
    return Ok();
  });
  if (!st) return st;
  if (!dec.ExpectCRLF()) return dec.Failure();
  return Ok();
}

void BM_FetchTranscript(benchmark::State& state) {
  const int messages = static_cast<int>(state.range(0));
  const std::string transcript = Transcript(messages);
  uint64_t allocs = 0;
  for (auto _ : state) {
    // Source, buffer and decoder are made anew so that each iteration starts at the transcript's
    // first byte. They are built before the allocation count is read and stay out of the figure.
    ViewSource src(transcript);
    varlo::imapwire::BufReader br(&src);
    Decoder dec(&br, varlo::imapwire::ConnSide::kClient);
    std::vector<std::string> keep;
    // The largest message keeps 28 envelope strings and 32 body strings, 60 in all, so the vector
    // never grows during the count. Raise this if Transcript gets richer, or the vector's own
    // growth will show up in the allocation figure.
    keep.reserve(64);
    uint64_t before = g_allocs.load(std::memory_order_relaxed);
    int n = 0;
    while (!dec.IsEOF()) {
      // Clearing keeps the vector's capacity but frees the strings, so strings too long to be
      // stored inline are allocated again for each response.
      keep.clear();
      Status st = ReadFetch(dec, keep);
      if (!st) {
        // After a failure the decoder may stand in the middle of a response, so the run is given
        // up rather than continued from there.
        state.SkipWithError(st.error().text().c_str());
        return;
      }
      ++n;
    }
    allocs += g_allocs.load(std::memory_order_relaxed) - before;
    // Guards the figures: a decoder that reached the end early would otherwise look fast.
    if (n != messages) state.SkipWithError("short transcript");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * transcript.size());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * messages);
  state.counters["responses/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * messages, benchmark::Counter::kIsRate);
  state.counters["allocs/response"] =
      static_cast<double>(allocs) / (static_cast<double>(state.iterations()) * messages);
  state.counters["transcript_MB"] = transcript.size() / 1e6;
}
BENCHMARK(BM_FetchTranscript)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_StreamLiteral(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  // The length in braces tells the decoder how many bytes belong to the literal; the parenthesis
  // and line end appended after them are not part of it.
  std::string wire = varlo::base::Sprintf("{%d}\r\n", size);
  wire.append(size, 'm');
  wire += ")\r\n";
  std::vector<char> buf(64 * 1024);
  for (auto _ : state) {
    ViewSource src(wire);
    varlo::imapwire::BufReader br(&src);
    Decoder dec(&br, varlo::imapwire::ConnSide::kClient);
    auto lit = dec.ExpectLiteralReader();
    if (!lit) {
      state.SkipWithError("no literal");
      return;
    }
    size_t total = 0;
    while (true) {
      auto n = (*lit)->Read(buf);
      // A read of 0 bytes marks the end of the literal, not of the source, which still holds the
      // closing bytes.
      if (!n || *n == 0) break;
      total += *n;
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_StreamLiteral)->Arg(100 << 20)->Unit(benchmark::kMillisecond);

// A socket's read end as a byte source (what the connection layer offers,
// without its deadlines).
class FdSource : public varlo::imapwire::ByteSource {
 public:
  // The descriptor is borrowed: whoever opened it closes it, after the last read.
  explicit FdSource(int fd) : fd_(fd) {}
  varlo::base::Result<size_t> Read(std::span<char> buf) override {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) return varlo::base::Error::New("read failed");
    // A 0 from read(), when the peer has closed, is passed on as the end of the stream.
    return static_cast<size_t>(n);
  }

 private:
  int fd_;
};

// The same literal sent by another thread over loopback TCP.
void BM_StreamLiteralLoopback(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at 0, so bind lets the kernel choose a free one, and getsockname writes it
  // back into addr for the connect below.
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 4) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    state.SkipWithError("no loopback listener");
    return;
  }
  const std::string chunk(256 * 1024, 'm');
  std::vector<char> buf(256 * 1024);
  for (auto _ : state) {
    // The socket is already listening, so the client may connect before this thread reaches
    // accept.
    std::thread server([&] {
      int c = ::accept(listener, nullptr, nullptr);
      std::string header = varlo::base::Sprintf("{%d}\r\n", size);
      (void)!::write(c, header.data(), header.size());
      // A write may take less than it was offered, so the count moves by what was really sent, and
      // the last chunk is cut to the bytes left. At 100 MiB that is 400 chunks of 256 KiB if each
      // goes out whole.
      for (size_t sent = 0; sent < size;) {
        ssize_t n = ::write(c, chunk.data(), std::min(chunk.size(), size - sent));
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::close(c);
    });
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      state.SkipWithError("connect failed");
      server.join();
      break;
    }
    FdSource src(fd);
    varlo::imapwire::BufReader br(&src);
    Decoder dec(&br, varlo::imapwire::ConnSide::kClient);
    auto lit = dec.ExpectLiteralReader();
    size_t total = 0;
    // If no literal was found the loop does not run, total stays 0 and the size check below
    // reports it.
    while (lit) {
      auto n = (*lit)->Read(buf);
      if (!n || *n == 0) break;
      total += *n;
    }
    ::close(fd);
    // The thread uses this function's variables by reference and must be joined before its object
    // is destroyed at the end of the iteration.
    server.join();
    if (total != size) state.SkipWithError("short literal");
  }
  ::close(listener);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}
// Wall-clock time is used because the sender works in another thread and the reader may wait for
// it, neither of which shows in this thread's CPU time.
BENCHMARK(BM_StreamLiteralLoopback)->Arg(100 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
