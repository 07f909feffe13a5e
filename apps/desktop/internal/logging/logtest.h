// Test helper: what the logger writes to standard error during a test.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace varlo::logging::testing {

// Captures what the logger writes while it lives.
class LogCapture {
 public:
  LogCapture() { ::testing::internal::CaptureStderr(); }
  ~LogCapture() {
    if (!taken_) (void)::testing::internal::GetCapturedStderr();
  }
  std::string Take() {
    taken_ = true;
    return ::testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};

}  // namespace varlo::logging::testing
