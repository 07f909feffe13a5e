#include "cmd/varlo-cli/cli.h"

#include <gtest/gtest.h>

#include "cmd/varlo-cli/clitest.h"
#include "cmd/varlo-cli/commands.h"

namespace varlo::cli {
namespace {

using testing::runCLI;

TEST(RunTest, NoArgumentsPrintsHelp) {
  auto r = runCLI({});
  EXPECT_EQ(r.status, exitOK);
  EXPECT_TRUE(r.out.starts_with("varlo uses the mail accounts in the running Varlo app.\n"));
}

}  // namespace
}  // namespace varlo::cli
