/*
 * Runs the reader and writer against in-memory sources and sinks with very small buffers, so that
 * refills, bypasses and flushes happen within a few bytes. Failing stubs show that errors keep
 * their text and that a writer's failure persists.
 */
#include "internal/imap/internal/imapwire/bufio.h"

#include <gtest/gtest.h>

namespace varlo::imapwire {
namespace {

class FailingSource : public ByteSource {
 public:
  base::Result<size_t> Read(std::span<char>) override { return base::Error::New("i/o timeout"); }
};

class FailingSink : public ByteSink {
 public:
  base::Status Write(std::string_view) override { return base::Error::New("broken pipe"); }
};

TEST(BufReaderTest, UnreadWorksAcrossRefills) {
  // One byte per read forces a refill for each byte, so the push-back must survive every one.
  StringSource src("abcdef", 1);
  BufReader br(&src, 1);  // raised to the two bytes a refill needs
  std::string got;
  while (true) {
    auto b = br.ReadByte();
    if (!b) {
      EXPECT_TRUE(base::Is(b.error(), ErrEOF));
      break;
    }
    ASSERT_TRUE(br.UnreadByte());
    EXPECT_FALSE(br.UnreadByte());  // only the byte just read
    auto again = br.ReadByte();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *b);
    got += static_cast<char>(*b);
  }
  EXPECT_EQ(got, "abcdef");
}

TEST(BufReaderTest, BulkReadsBypassTheBufferForLargeRequests) {
  std::string data(10000, 'z');
  StringSource src("ab" + data);
  BufReader br(&src, 16);
  ASSERT_EQ(*br.ReadByte(), 'a');
  std::string out(20000, '\0');
  auto n = br.Read(std::span<char>(out.data(), out.size()));
  ASSERT_TRUE(n.has_value());
  // The first ReadByte filled all 16 slots and took one, leaving 15. Later requests exceed the
  // buffer size and go directly to the source.
  EXPECT_EQ(*n, 15u);  // the rest of the buffer first
  size_t total = *n;
  while (true) {
    auto m = br.Read(std::span<char>(out.data() + total, out.size() - total));
    ASSERT_TRUE(m.has_value());
    if (*m == 0) break;
    total += *m;
  }
  EXPECT_EQ(out.substr(0, total), "b" + data);
}

TEST(BufReaderTest, SourceErrorsPassThrough) {
  FailingSource src;
  BufReader br(&src);
  auto b = br.ReadByte();
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().text(), "i/o timeout");
  char buf[8];
  EXPECT_FALSE(br.Read(buf).has_value());
}

TEST(BufWriterTest, BuffersUntilFlushAndKeepsTheFirstFailure) {
  StringSink sink;
  BufWriter bw(&sink, 8);
  ASSERT_TRUE(bw.Write("abc").has_value());
  EXPECT_EQ(sink.data(), "");
  // 3 + 13 bytes exceed the buffer of 8, so "abc" is flushed first and the 13 bytes then go
  // straight to the sink.
  ASSERT_TRUE(bw.Write("defghijklmnop").has_value());
  ASSERT_TRUE(bw.Flush().has_value());
  EXPECT_EQ(sink.data(), "abcdefghijklmnop");

  FailingSink bad;
  BufWriter fw(&bad, 8);
  ASSERT_TRUE(fw.Write("abc").has_value());
  EXPECT_FALSE(fw.Flush().has_value());
  // One byte would fit in the buffer, yet the stored flush error is reported.
  auto again = fw.Write("x");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "broken pipe");
}

}  // namespace
}  // namespace varlo::imapwire
