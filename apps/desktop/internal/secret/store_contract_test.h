// Behaviour every Store must show, instantiated once per implementation.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "internal/base/format.h"
#include "internal/secret/store.h"

namespace varlo::secret {

using StoreFactory = std::function<std::unique_ptr<Store>()>;

// Each test gets a new fixture and store, but a store over a shared keyring can still hold what
// other tests left, so the tests write under keys of their own.
class StoreContract : public ::testing::TestWithParam<StoreFactory> {
 protected:
  // The first call fetches the factory from the test parameter, the second runs it.
  std::unique_ptr<Store> store_ = GetParam()();
};

TEST_P(StoreContract, SetTwiceKeepsTheSecondValue) {
  ASSERT_TRUE(store_->Set("a_twice", "first"));
  ASSERT_TRUE(store_->Set("a_twice", "second"));
  auto got = store_->Get("a_twice");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "second");
}

TEST_P(StoreContract, MissingKeyIsErrNotFoundThroughWrapping) {
  auto got = store_->Get("a_never_set");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "secret: not found");
  // %w must keep the original error reachable, because callers test wrapped errors with base::Is.
  base::Error wrapped = base::Errorf("load credential: %w", got.error());
  EXPECT_TRUE(base::Is(wrapped, ErrNotFound));
}

TEST_P(StoreContract, DeleteRemovesAndIsRepeatable) {
  ASSERT_TRUE(store_->Set("a_delete", "v"));
  ASSERT_TRUE(store_->Delete("a_delete"));
  EXPECT_TRUE(base::Is(store_->Get("a_delete").error(), ErrNotFound));
  // Once for a key just removed, once for one that never existed: both must succeed.
  EXPECT_TRUE(store_->Delete("a_delete"));
  EXPECT_TRUE(store_->Delete("a_never_set"));
}

TEST_P(StoreContract, ValuesComeBackByteForByte) {
  // The explicit length 10 counts the NUL inside "nul\0inside"; without it the string would end
  // after three characters.
  const std::string values[] = {
      "line one\nline two\r\nthree",
      R"({"username":"me@example.com","password":"p\"a's\\s"})",
      "Grüße – 日本語 – 🔑",
      std::string("nul\0inside", 10),
      "",
  };
  for (size_t i = 0; i < std::size(values); ++i) {
    std::string key = base::Sprintf("a_value_%d", i);
    ASSERT_TRUE(store_->Set(key, values[i]));
    auto got = store_->Get(key);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, values[i]) << "value " << i;
  }
}

TEST_P(StoreContract, KeysAreIndependent) {
  ASSERT_TRUE(store_->Set("a_one", "1"));
  ASSERT_TRUE(store_->Set("a_two", "2"));
  ASSERT_TRUE(store_->Delete("a_one"));
  // value_or turns a failed Get into "?", so losing "a_two" fails the comparison.
  EXPECT_EQ(store_->Get("a_two").value_or("?"), "2");
}

}  // namespace varlo::secret
