// Test helper: a real Dovecot on loopback (tests/dovecot) for the client
// tests, skipped where Dovecot is not installed.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "dovecot/dovecot.h"
#include "internal/imap/imapclient/client.h"

namespace varlo::imapclient::testing {

// A started server; nullptr (with no failure) when Dovecot is not installed.
inline std::unique_ptr<dovecottest::Server> StartDovecot(const dovecottest::Options& options = {}) {
  auto server = dovecottest::Server::Start(options);
  if (!server && base::Is(server.error(), dovecottest::ErrNotInstalled)) return nullptr;
  EXPECT_TRUE(server.has_value()) << server.error().text();
  return server ? std::move(*server) : nullptr;
}

// Client options that trust the server's test CA.
inline Options TLSOptions(const dovecottest::Server& s) {
  Options o;
  o.TLSConfig = netconn::TLSConfig{.ca_file = s.ca_file()};
  return o;
}

// One server started for a whole suite, as `Config::Options()` configures
// it; each test skips when there is none.
template <class Config>
class SharedDovecot : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { shared_ = StartDovecot(Config::Options()).release(); }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }
  void SetUp() override {
    if (!shared_) GTEST_SKIP() << "dovecot is not installed";
  }
  static inline dovecottest::Server* shared_ = nullptr;
};

}  // namespace varlo::imapclient::testing
