/*
 * Checks which failures end up carrying a DecodeError. ReadFetch parses a small FETCH response
 * with a real Decoder and passes any failure through ClassifyResponseError, which looks at both
 * the error and what the decoder has stored. The table varies the input and the way the connection
 * ends, then compares the text and the presence of the DecodeError.
 */
#include "internal/imap/internal/imapwire/decode_error.h"

#include <gtest/gtest.h>

#include "internal/base/format.h"

namespace varlo::imapwire {
namespace {

// Hands out its data and then fails with a reset, where StringSource would report a normal end of
// input.
class ResetSource : public ByteSource {
 public:
  explicit ResetSource(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (pos_ == data_.size()) return base::Error::New("read tcp: connection reset by peer");
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Reads "* <n> FETCH (<items>)" roughly as the response readers do, and
// classifies the failure the way the reader task does.
base::Error ReadFetch(Decoder& dec) {
  // The context is added before classification, so a DecodeError holds the full text including "in
  // response-data". The %w keeps the inner error findable.
  auto fail = [&](base::Error inner) {
    return ClassifyResponseError(dec, base::Errorf("in %v: %w", "response-data", inner));
  };
  uint32_t seq;
  std::string type;
  if (!dec.ExpectSpecial('*') || !dec.ExpectSP() || !dec.ExpectNumber(&seq) || !dec.ExpectSP() ||
      !dec.ExpectAtom(&type) || !dec.ExpectSP()) {
    return fail(dec.Failure());
  }
  auto st = dec.ExpectList([&]() -> base::Status {
    std::string name;
    if (!dec.ExpectAtom(&name) || !dec.ExpectSP()) return dec.Failure();
    if (name == "UID") {
      uint32_t uid;
      if (!dec.ExpectNumber(&uid)) return dec.Failure();
    } else if (name == "X-GM-LABELS") {
      return dec.ExpectList([&]() -> base::Status {
        std::string label;
        if (!dec.ExpectMailbox(&label)) return dec.Failure();
        return base::Ok();
      });
    } else if (name == "RFC822") {
      std::string body;
      if (!dec.ExpectNString(&body)) return dec.Failure();
    } else {
      // This refusal comes from the response reader itself; the decoder has met no syntax error.
      return base::Errorf("unsupported msg-att name: %q", name);
    }
    return base::Ok();
  });
  if (!st) return fail(st.error());
  if (!dec.ExpectCRLF()) return fail(dec.Failure());
  return base::Error::New("no failure");
}

// "R&D" is refused by the UTF-7 decoder without an "imapwire:" prefix and still counts as
// malformed, because that error is not marked as coming from input. "(UID 5" fails while the
// number is still being scanned, as more digits could follow, so it is reported as an unexpected
// EOF and gets no DecodeError.
TEST(DecodeErrorTest, Classification) {
  struct Case {
    std::string in;
    bool reset;  // the connection resets instead of ending
    bool decode;
    const char* text;
  } cases[] = {
      {"* 1 FETCH (UID 5 FOO 1)\r\n", false, true,
       "in response-data: unsupported msg-att name: \"FOO\""},
      {"* 1 FETCH (UID x)\r\n", false, true,
       "in response-data: imapwire: expected number, got \"x\""},
      {"* 1 FETCH (UID 5 X-GM-LABELS (R&D))\r\n", false, true,
       "in response-data: utf7: invalid UTF-7"},
      {"* 1 FETCH (UID 5)(\r\n", false, true,
       "in response-data: imapwire: expected CRLF, got \"(\""},
      {"* 1 FETCH (UID 5", false, false, "in response-data: unexpected EOF"},
      {"* 1 FETCH (RFC822 {100}\r\nabc", false, false, "in response-data: unexpected EOF"},
      {"* 1 FETCH (UID 5", true, false, "in response-data: read tcp: connection reset by peer"},
  };
  for (const auto& c : cases) {
    // Declared before the reader and decoder because both use it through plain pointers and must
    // be destroyed first.
    std::unique_ptr<ByteSource> src;
    if (c.reset) {
      src = std::make_unique<ResetSource>(c.in);
    } else {
      src = std::make_unique<StringSource>(c.in);
    }
    BufReader br(src.get());
    Decoder dec(&br, ConnSide::kClient);
    base::Error err = ReadFetch(dec);
    EXPECT_EQ(err.text(), c.text) << c.in;
    const DecodeError* de = base::As<DecodeError>(err);
    EXPECT_EQ(de != nullptr, c.decode) << c.in;
    if (de != nullptr) {
      EXPECT_EQ(de->Err.text(), c.text);
    }
  }
}

TEST(DecodeErrorTest, LimitErrorsAndWrappingAreFindable) {
  StringSource src("(((a)))");
  BufReader br(&src);
  Decoder dec(&br, ConnSide::kClient);
  // So low a limit is passed inside the nested lists, before the value is complete.
  dec.MaxSize = 2;
  EXPECT_FALSE(dec.DiscardValue());
  // The limit error is stored without the input mark, so it is wrapped like a syntax error.
  base::Error err = ClassifyResponseError(dec, *dec.Err());
  ASSERT_NE(base::As<DecodeError>(err), nullptr);
  EXPECT_EQ(err.text(), "imapwire: max size exceeded");
  base::Error wrapped = base::Errorf("imap: fetch: %w", err);
  EXPECT_NE(base::As<DecodeError>(wrapped), nullptr);
  // Two layers of wrapping still lead back to the decoder's own error.
  EXPECT_TRUE(base::Is(wrapped, *dec.Err()));
}

}  // namespace
}  // namespace varlo::imapwire
