/*
 * Checks that errors keep their identity, causes and typed payloads through wrapping and joining,
 * and that TRY leaves a function at the first failure. Half, Quarter and Check form a small call
 * chain that passes an error from an int result up to a plain status.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

#include "internal/base/format.h"

namespace varlo::base {
namespace {

const Error kSentinel = Error::New("provider: thread not found");

struct StatusErr {
  int status;
};

Result<int> Half(int v) {
  if (v % 2) return Errorf("half %d: %w", v, kSentinel);
  return v / 2;
}

Result<int> Quarter(int v) {
  // For 6 the first step gives 3 and the second fails, so the error reads "half 3" and not "half
  // 6".
  int h = TRY(Half(v));
  int q = TRY(Half(h));
  return q;
}

Status Check(int v) {
  TRY(Quarter(v));
  return Ok();
}

TEST(Error, SentinelsAreRecognisedThroughLayersOfWrapping) {
  Error e = Errorf("sync: %w", Errorf("imap: fetch %s: %w", "INBOX", kSentinel));
  EXPECT_EQ(e.text(), "sync: imap: fetch INBOX: provider: thread not found");
  EXPECT_TRUE(Is(e, kSentinel));
  // Same text, different identity.
  EXPECT_FALSE(Is(e, Error::New("provider: thread not found")));
  // %v records no cause.
  EXPECT_FALSE(Is(Errorf("x: %v", kSentinel), kSentinel));
}

TEST(Error, JoinsAndMultipleWrapsKeepEveryCause) {
  Error other = Error::New("other");
  Error two = Errorf("%w: %w", kSentinel, other);
  EXPECT_TRUE(Is(two, kSentinel));
  EXPECT_TRUE(Is(two, other));
  Error joined = Join({Error::New("a"), Errorf("b: %w", other)});
  EXPECT_EQ(joined.text(), "a\nb: other");
  EXPECT_TRUE(Is(joined, other));
}

TEST(Error, TypedErrorsAreFoundThroughWraps) {
  Error typed = Error::Typed("http status 404", StatusErr{404});
  Error wrapped = Join({Error::New("x"), Errorf("graph: list: %w", typed)});
  // The search has to pass the join, skip its first cause and go through the wrap before it
  // reaches the payload.
  const StatusErr* found = As<StatusErr>(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->status, 404);
  EXPECT_EQ(As<StatusErr>(Error::New("plain")), nullptr);
}

TEST(Error, TryReturnsEarly) {
  EXPECT_EQ(*Quarter(8), 2);
  auto bad = Quarter(6);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "half 3: provider: thread not found");
  EXPECT_TRUE(Check(4).has_value());
  // 2 halves to 1, which is odd, so the error crosses from Result<int> to Status.
  EXPECT_TRUE(Is(Check(2).error(), kSentinel));
}

}  // namespace
}  // namespace varlo::base
