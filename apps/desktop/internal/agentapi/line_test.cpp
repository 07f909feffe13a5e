#include "internal/agentapi/line.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace varlo::agentapi {
namespace {

// A stream over `data` that hands out at most `step` bytes per read and
// counts what was consumed; `fail` replaces the end of the stream.
struct Source {
  std::string data;
  size_t step = 1 << 20;
  std::optional<base::Error> fail;
  size_t pos = 0;

  BufferedReader::ReadFunc Func() {
    return [this](std::span<char> buf) -> base::Result<size_t> {
      if (pos == data.size() && fail) return *fail;
      size_t n = std::min({buf.size(), step, data.size() - pos});
      std::memcpy(buf.data(), data.data() + pos, n);
      pos += n;
      return n;
    };
  }
};

std::vector<std::string> ReadAll(Source& src, size_t buffer, std::optional<base::Error>* end) {
  BufferedReader reader(src.Func(), buffer);
  std::vector<std::string> lines;
  for (;;) {
    auto line = readLine(reader);
    if (!line) {
      *end = line.error();
      return lines;
    }
    lines.push_back(*line);
  }
}

TEST(LineTest, Framing) {
  struct Case {
    std::string name;
    std::string data;
    size_t buffer;
    size_t step;
    std::vector<std::string> lines;
  };
  const std::string big(200'000, 'x');
  const Case cases[] = {
      {"lf and crlf read the same", "a\nb\r\nc", 64, 100, {"a", "b", "c"}},
      {"empty lines", "\n\r\n", 64, 100, {"", ""}},
      {"a lone cr stays", "a\rb\n", 64, 100, {"a\rb"}},
      {"line longer than the buffer, one byte per read",
       "0123456789abcdefghij\r\nz\n",
       16,
       1,
       {"0123456789abcdefghij", "z"}},
      // The CR is the buffer's last byte: held back, so the pair is removed.
      {"crlf across pieces",
       std::string(15, 'q') + "\r\nnext\n",
       16,
       100,
       {std::string(15, 'q'), "next"}},
      {"a line exactly as long as the buffer, then the end",
       std::string(16, 'e'),
       16,
       100,
       {std::string(16, 'e')}},
      {"many 64 KiB pieces", big + "\n" + big, kReaderBufferBytes, 7000, {big, big}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Source src{c.data, c.step};
    std::optional<base::Error> end;
    EXPECT_EQ(ReadAll(src, c.buffer, &end), c.lines);
    ASSERT_TRUE(end);
    EXPECT_TRUE(base::Is(*end, ErrEndOfStream)) << end->text();
  }
}

TEST(LineTest, ReadFailuresComeBackUnchanged) {
  base::Error boom = base::Error::New("read unix: connection reset by peer");
  // Before any byte, and in the middle of a line: a partial line is not a
  // line.
  for (std::string data : {"", "half a li"}) {
    Source src{data, 4, boom};
    BufferedReader reader(src.Func(), 16);
    auto line = readLine(reader);
    ASSERT_FALSE(line);
    EXPECT_TRUE(base::Is(line.error(), boom));
  }
}

TEST(LineTest, LengthBound) {
  const std::string at_bound(MaxMessageBytes, 'a');
  {
    Source src{at_bound + "\r\n{}\n"};
    BufferedReader reader(src.Func());
    auto line = readLine(reader);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->size(), MaxMessageBytes);
    EXPECT_EQ(*readLine(reader), "{}");
  }
  {
    // One byte more, followed by far more that must never be read.
    Source src{at_bound + "b" + std::string(4 * kReaderBufferBytes, 'c') + "\n"};
    BufferedReader reader(src.Func());
    auto line = readLine(reader);
    ASSERT_FALSE(line);
    const Error* err = AsError(line.error());
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(*err, (Error{"invalid_input", "message is larger than 50331648 bytes", 0}));
    EXPECT_LE(src.pos, MaxMessageBytes + kReaderBufferBytes);
  }
}

}  // namespace
}  // namespace varlo::agentapi
